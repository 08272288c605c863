#!/usr/bin/env bash
# Writes the session fuzzer's seeds (see the packing at the top of
# session_fuzzer.cpp): the sample sessions of both versions and a few
# damaged ones.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
examples=$here/../examples
seeds=$here/session-seeds
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$seeds"

# pack SEED BOX0 BOX1 BOX2 BOX3 BOX4 INDEX; a box file given as - is absent.
pack() {
    local seed=$seeds/$1 size file
    shift
    : >"$seed"
    for file in "${@:1:5}"; do
        if [ "$file" = - ]; then size=65535; else size=$(stat -c %s "$file"); fi
        printf "\\x$(printf %02x $((size & 255)))\\x$(printf %02x $((size >> 8)))" >>"$seed"
    done
    for file in "${@:1:5}"; do
        [ "$file" = - ] || cat "$file" >>"$seed"
    done
    cat "$6" >>"$seed"
}

v1=$examples/version-1
pack sample "$examples/box0.bin" "$examples/box1.bin" - - "$examples/box4.bin" "$examples/session.idx"
pack sample_version1 "$v1/box0.bin" "$v1/box1.bin" - - "$v1/box4.bin" "$v1/session.idx"

# Cut short by a crash: the last records gone, the raw files complete.
head -c -9 "$examples/session.idx" >"$work/cut.idx"
pack cut_short "$examples/box0.bin" "$examples/box1.bin" - - "$examples/box4.bin" "$work/cut.idx"

# A raw file shorter than its records, another absent.
head -c 7 "$examples/box0.bin" >"$work/short.bin"
pack short_raw_file "$work/short.bin" - - - "$examples/box4.bin" "$examples/session.idx"

# Times at the edges: a start far in the future (version 1), the last
# microsecond of 9999 and a sum past it.
printf 'kqmon session index 1\nstart 99999999999999\nbox 0 x\nend\n\x00\x00\x05' >"$work/future.idx"
printf '\xe8\x01\0\0\0' >"$work/frame.bin"
pack far_future "$work/frame.bin" - - - - "$work/future.idx"
printf 'kqmon session index 2\nstart 253402300799999999\nbox 2 x\nend\n\xa4\x00\x00\x20\xfe\xff\xff\xff\xff\xff\xff\xff\xff\x01\x05' >"$work/edge.idx"
pack last_microsecond - - "$work/frame.bin" - - "$work/edge.idx"

# Typed records: a source gone and back, a kind this kqmon does not know,
# an end record, and a record after it.
printf 'kqmon session index 2\nstart 0\nbox 3 x\nend\n\x31\x0f\x02device hung up\x32\x02\x02\x00\x37\x03\x00\xab\xcd\xb4\x10\x00\x0f\x01\x00\x80\x00\x00' >"$work/typed.idx"
pack typed_records - - - "$work/frame.bin" - "$work/typed.idx"

# A cut session: box 3's state at its start (a time stamp, its start notice
# given, two bytes of a frame begun), then its bytes.
printf 'kqmon session index 2\nstart 0\nbox 3 x\ncut 0 - x\nend\n\x33\x07\x00\x03\x90\x4e\x02\xe8\x01\xb4\x10\x00\x0f\x01\x00' >"$work/state.idx"
pack box_state - - - "$work/frame.bin" - "$work/state.idx"
