/* libkqsession: kqmon's reading and recording of sessions, a bulk decoder
 * and decoders of live boxes, behind a small C interface for other languages (the Python package loads
 * it with ctypes). It carries a private copy of kqlib's boxes, so using it
 * never disturbs the boxes of a libkqlib loaded into the same process, and
 * it replays a session exactly as `kqmon --replay DIR` does.
 *
 * Not thread-safe: like kqlib, the boxes are once per process (per loaded
 * copy of this library); a caller serialises its calls. */
#ifndef KQSESSION_H
#define KQSESSION_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define KQS_API __attribute__((visibility("default")))
#else
#define KQS_API
#endif

typedef struct kqs_session kqs_session;

/* Replays the session folder DIR to its end, as kqmon --replay DIR does,
 * keeping its events, time stamps, gaps, slips and summary. `box_clocks`
 * (may be NULL) gives each box's clock in ticks per second, 0 where not
 * known (kqmon's --box-clock). Returns NULL only when out of memory; a
 * session that cannot be read is returned with kqs_error() set. */
KQS_API kqs_session *kqs_open(const char *dir, const double *box_clocks);
KQS_API void kqs_close(kqs_session *session);

/* Why the replay ended early (kqmon's message), or NULL when it read
 * through. What came before a fault is kept. */
KQS_API const char *kqs_error(const kqs_session *session);

/* A session read in stretches of time, for sessions larger than memory or
 * a part of one: each kqs_read goes on from where the last ended, the
 * boxes, their framing and last time stamps carrying on. Returns NULL only
 * when out of memory; a folder that cannot be read is returned with
 * kqs_reader_error() set (and each kqs_read's session has it too). */
typedef struct kqs_reader kqs_reader;
KQS_API kqs_reader *kqs_reader_open(const char *dir, const double *box_clocks);
KQS_API const char *kqs_reader_error(const kqs_reader *reader);
/* The session header's start, UTC, microseconds since 1970. */
KQS_API int64_t kqs_reader_start_us(const kqs_reader *reader);
/* The records from the first at or after `from_us` up to the first at or
 * after `to_us` (left for the next call), in the index's order, as a
 * session: events, stamps, slips, gaps and the summary of that stretch.
 * On the first call the records before `from_us` are passed over, their
 * bytes unread: each box's state at `from_us` (its framing, last time
 * stamp, start notice) is found from its last bytes before it, so the
 * stretch's events and stamps are those of the whole replay. NULL only
 * when out of memory. */
KQS_API kqs_session *kqs_read(kqs_reader *reader, int64_t from_us, int64_t to_us);
/* Before the first kqs_read: the events, stamps and gaps alone, without
 * the summary, the clock fits (host times are NaN) or the slips, whose work
 * costs a replay about as much again as the events. */
KQS_API void kqs_reader_events_only(kqs_reader *reader);
/* 1 when the session has no records left (or cannot be read), else 0. */
KQS_API int kqs_reader_done(kqs_reader *reader);
KQS_API void kqs_reader_close(kqs_reader *reader);

/* Rows of a table: "events", "stamps", "gaps", "slips" (those the summary
 * counts, each with its first trace and its number of traces), "traces"
 * (every trace of a slip), "notes", "summary" (a row per box and field),
 * "header" (a row per key), "markers" (the markers an experiment sent:
 * marker_arrival_us, marker_time_s, marker_sent_us (INT64_MIN where the
 * sender gave no clock), marker_events_before, and the texts marker_label
 * and marker_fields). */
KQS_API size_t kqs_rows(const kqs_session *session, const char *table);

/* Copies rows first .. first+count-1 of a numeric column into `out`, which
 * holds `count` values of the column's type. Returns 0, or -1 for an
 * unknown column or rows beyond the table. The columns and their types are
 * listed in kqsession.cpp. */
KQS_API int kqs_column(const kqs_session *session, const char *column, size_t first, size_t count, void *out);

/* Hands a numeric column's memory to the caller, who frees it with
 * kqs_free(values, *bytes) (`bytes`: the memory's size, at least the rows
 * times the column's type): the values are never copied. NULL for an
 * unknown column, one taken or released already, or out of memory. */
KQS_API void *kqs_take(kqs_session *session, const char *column, size_t *bytes);
KQS_API void kqs_free(void *values, size_t bytes);

/* Frees a numeric column the caller has copied: a session's columns are
 * then held once, not twice. kqs_column fails for it afterwards. */
KQS_API void kqs_release(kqs_session *session, const char *column);

/* A text cell: NULL when the row has no value (or there is no such cell).
 * Valid until kqs_close. */
KQS_API const char *kqs_text(const kqs_session *session, const char *column, size_t row);

/* Writes what `kqmon --replay DIR --format bids` prints into `tsv_path` and
 * the sidecar kqmon writes beside a recording into `json_path`. Returns 0,
 * or -1 with the reason in `error` (at most `error_size` bytes, ended). */
KQS_API int kqs_write_bids(const char *dir, const double *box_clocks, const char *tsv_path, const char *json_path,
                           char *error, size_t error_size);
/* The same with kqmon's --label and --zero: `labels` (may be NULL) holds
 * 60 names, NULL or empty where none, the one of box B, kind K (2 to 4)
 * and line L at (B * 3 + K - 2) * 4 + L; `zero_us` (may be NULL) a UTC
 * time, `zero_event` (may be NULL) a box, kind and line whose first event
 * is the zero. Names and keys as kqmon accepts them: the caller checks. */
KQS_API int kqs_write_bids_as(const char *dir, const double *box_clocks, const char *const *labels,
                              const int64_t *zero_us, const unsigned *zero_event, const char *tsv_path,
                              const char *json_path, char *error, size_t error_size);

/* Decodes a whole buffer of one box's bytes in one call: a new run of the
 * box (as kqmon starts one on a capture file), every byte handed to the
 * library in order. Writes the events into the arrays, which hold
 * `capacity` values each (at least size / 5 + 1): box, kind and line taken
 * from the code, code and value as the library hands them out, and the
 * box's last time-stamp frame before the event (-1 before any). Returns the number of events, or (size_t)-1
 * for a box outside 0 to 4 or too small a capacity. Box 4's events are
 * never handed out. */
KQS_API size_t kqs_decode(unsigned box, const uint8_t *data, size_t size, size_t capacity, uint8_t *boxes,
                          uint8_t *kinds, uint8_t *lines, uint32_t *codes, uint32_t *values, int64_t *stamps);

/* A box decoded as its bytes arrive, chunk after chunk: a frame may be
 * split across chunks. Each decoder has boxes of its own (a new run of box
 * `box`: a start notice first), so decoders never disturb each other, the
 * replays or kqs_decode; calls on one decoder are serialised by the caller.
 * kqs_decoder_open returns NULL for a box outside 0 to 4 or out of memory. */
typedef struct kqs_decoder kqs_decoder;
KQS_API kqs_decoder *kqs_decoder_open(unsigned box);

/* Records every chunk fed from now on into the new session folder DIR, as
 * `kqmon --record DIR` does (`source`: the box's source as the header
 * names it; `baud`: the line's speed), so that `kqmon --replay DIR` hands
 * out the same events with the same arrival times. Returns 0, or -1 with
 * the reason in `error` (at most `error_size` bytes, ended): DIR holds a
 * recording already, cannot be written, or the box is recorded already. */
KQS_API int kqs_decoder_record(kqs_decoder *decoder, const char *dir, const char *source, unsigned baud,
                               char *error, size_t error_size);

/* Decodes the next chunk, which arrived at `arrival_us` (UTC, µs since
 * 1970), into the arrays as kqs_decode does, which hold `capacity` values
 * each (at least size / 5 + 2: a frame begun in an earlier chunk may end
 * in this one). `stamps`: the box's last time-stamp frame before the
 * event, in this or an earlier chunk (-1 before any). Returns the number
 * of events, or (size_t)-1 for too small a capacity. */
KQS_API size_t kqs_decoder_feed(kqs_decoder *decoder, int64_t arrival_us, const uint8_t *data, size_t size,
                                size_t capacity, uint8_t *boxes, uint8_t *kinds, uint8_t *lines, uint32_t *codes,
                                uint32_t *values, int64_t *stamps);

/* The box's source went away at `time_us`, for `reason`: said in the
 * recording, as kqmon says a source that is gone. */
KQS_API void kqs_decoder_lost(kqs_decoder *decoder, int64_t time_us, const char *reason);

/* The box's source is back at `time_us` after kqs_decoder_lost: said in the
 * recording, which ends the gap there. */
KQS_API void kqs_decoder_back(kqs_decoder *decoder, int64_t time_us);

/* Ends the recording (its end record) and frees the decoder. Returns 0, or
 * -1 when writing the recording failed at any time, with why in `error`. */
KQS_API int kqs_decoder_close(kqs_decoder *decoder, char *error, size_t error_size);

#ifdef __cplusplus
}
#endif

#endif
