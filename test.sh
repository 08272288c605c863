#!/usr/bin/env bash
# Builds and runs every test: the native library and kqmon, the 32- and
# 64-bit Windows DLLs (their programs run under 32- and 64-bit Wine; the
# 32-bit DLL's code also runs on a CPU emulator in the native suite), the
# sanitizer build with a
# bounded fuzzing run, the Python package (with Debian's /usr/bin/python3,
# which may not be the first python3 on PATH), a brief run of the
# benchmarks with the check of the library's instruction counts against
# their ceilings, the C# declarations under mono, and the release packages
# (built and checked).
# Installs what it needs from Debian's packages when run as root.
# `./test.sh --quick` is the everyday tier (see --help).
set -euo pipefail
cd "$(dirname "$0")"
. tools/require-packages.sh

quick=false
case "${1-}" in
    '') ;;
    --quick) quick=true ;;
    -h | --help)
        cat <<'EOF'
Usage: ./test.sh [--quick]

With no option, every test: the benchmarks briefly with the instruction
ceilings, the win32 and win64 presets (their tests under Wine) with their
zips, the asan preset with 60 s of each fuzzer, the Debian packages built,
checked and installed, then the default preset's whole suite. Warnings are
errors in every build. About 15 minutes.

--quick  the everyday tier, under two minutes: the default preset's build
         and its tests run in parallel (ctest --preset quick), less those
         labelled `slow' (the soak, ./run.sh's own build, the installs and
         virtual environments) and `windows' (those that need the Windows
         builds). No Wine, sanitizers, fuzzing, benchmarks or packages.
EOF
        exit 0
        ;;
    *)
        echo "usage: ./test.sh [--quick]  (./test.sh --help says more)" >&2
        exit 2
        ;;
esac

require_set release test
if $quick; then
    cmake --preset default
    cmake --build --preset default
    ctest --preset quick -j "$(nproc)"
    exit 0
fi
# 32-bit Wine, for the win32 preset's programs, where the kernel runs i386
# code at all (some boot with IA-32 emulation off): Debian's i386
# architecture first, once another apt run lets go of dpkg's lock.
. tools/kernel-runs-i386.sh
wine32_reason=
if kernel_runs_i386; then
    if [ ! -x /usr/lib/wine/wine ] && [ "$(id -u)" -eq 0 ]; then
        for _ in $(seq 120); do
            dpkg --print-foreign-architectures | grep -qx i386 && break
            dpkg --add-architecture i386 || sleep 5
        done
    fi
    require_packages /usr/lib/wine/wine:wine32:i386
else
    wine32_reason="the kernel executes no i386 code: a 96-byte i386 program cannot run, so 32-bit Wine is not installed"
fi
# libFuzzer's runtime, wherever this clang keeps it.
require_packages "$(clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a):libclang-rt-$(clang++ -dumpversion | cut -d. -f1)-dev"

# The benchmarks are built optimised and run once, briefly, to prove they work;
# their times are not checked. The instruction counts are exact, and are (the
# library's, and kqmon's printing against a printf host).
echo "== bench"
cmake --preset bench
cmake --build --preset bench
build/bench/kqlib_bench --benchmark_min_time=0.01 >/dev/null
bench/instructions.sh
# kqmon's printing against a host that printfs the same fields.
bench/output.sh

# The Windows workflows build the DLLs, their tests and their zips. The
# native suite below runs the 32-bit build/win32/kqlib.dll built here on the
# emulator (without it those tests fail), and compares both DLLs' answers
# with the native library's.
#
# 32-bit Wine needs a kernel that executes i386 code. Where a tiny 32-bit
# program cannot run, the tests labelled wine32 are skipped, and said so
# loudly here and at the end; the rest of both suites runs.
wine32_skip=()
wine32_skipped() {
    printf '%s\n' "" "!!!!!!!! SKIPPED: 32-bit Windows programs cannot run on this machine ($1)." \
        "!!!!!!!! Not run: the win32 preset's tests under 32-bit Wine (ctest -L wine32: $2) and" \
        "!!!!!!!! table_host_hash_win32 of preset default. The 32-bit kqlib.dll is proven on the CPU" \
        "!!!!!!!! emulator and by reading its files only, never by a real Windows loader." "" >&2
}
echo "== win32"
cmake --workflow --preset win32
probe_log=build/win32/wine32-probe.log
if [ -z "$wine32_reason" ] &&
    (cd build/win32/tests && ../../../cmake/wine32-run.sh ../exit_status.exe 0) >"$probe_log" 2>&1; then
    cmake/wine32-run.sh --stop
    ctest --preset win32
else
    : "${wine32_reason:=exit_status.exe fails under 32-bit Wine; see $probe_log}"
    wine32_tests=$(ctest --preset win32 -N -L wine32 | sed -nE 's/^ *Test +#[0-9]+: //p' | paste -sd' ')
    wine32_skip=(-LE wine32)
    wine32_skipped "$wine32_reason" "$wine32_tests"
    ctest --preset win32 "${wine32_skip[@]}"
fi
echo "== win64"
cmake --workflow --preset win64
ctest --preset win64

echo "== asan"
cmake --preset asan
cmake --build --preset asan
ctest --preset asan

echo "== packages"
# The deb preset leaves warnings as warnings for those who make packages
# with another compiler; here, as in the other presets, they fail the build.
cmake --preset deb -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
cmake --build --preset deb
cpack --preset deb
bash tests/packages/check_packages.sh build/packages build
bash tests/packages/install_packages.sh build/packages build

# Native last, so the run ends in the summary of the main suite.
echo "== default"
cmake --preset default
cmake --build --preset default
if [ ${#wine32_skip[@]} -gt 0 ]; then
    wine32_skipped "$wine32_reason" "$wine32_tests"
fi
ctest --preset default "${wine32_skip[@]}"
