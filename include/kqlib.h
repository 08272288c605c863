/*
 * kqlib: turns the bytes received from up to five serial boxes into events
 * and time stamps.
 *
 * The host does all input and output. It hands every received byte to
 * RX_data together with the number of the box it came from, polls events
 * with Get_Event and reads a box's last time stamp with Get_TStamp. The
 * library keeps five boxes (0 to 4) in static storage; they exist as soon
 * as the library is loaded. No function blocks, allocates, calls back,
 * logs or raises anything; call them one at a time (there are no locks).
 *
 * Threads: the boxes are not independent. One word, shared by all five,
 * marks which boxes hold events: RX_data of any box sets its bit, Get_Event
 * (which takes from whichever box is first) and OpenBox clear bits. Two
 * threads that each call only for their own box therefore still race, and
 * a box's events can be stranded unseen. Safe: one thread makes every call;
 * or every call, whatever its box, is made holding one lock (the same lock
 * for all boxes and all nine functions).
 *
 * Box numbers: only the low 16 bits of a box argument count, so 0x10001
 * addresses box 1. A box number above 4 is ignored: the call touches no
 * box and returns 0.
 *
 * Event codes (Code of a KQEvent):
 *   bits 0-1  line: low two bits of the frame's start byte (0 in a start notice)
 *   bits 2-3  box:  low two bits of the number the box was opened with
 *   bits 8-10 kind: 2 or 3 (event frames), 4 (start notice; Data = time stamp)
 *
 * Received frames are five bytes: a start byte, then a 32-bit value, least
 * significant byte first. Start byte 0xFF: time stamp. 0xE8-0xEB: event of
 * kind 2, 0xEC-0xEF: event of kind 3, line = start byte & 3. Between frames
 * any byte that is not a start byte is skipped.
 */
#ifndef KQLIB_H
#define KQLIB_H

#include <stdint.h>

/* The release, as a string and as numbers for #if. This is the one place
 * the version is written: the build reads it from here for the library's
 * soname and file version, the packages and kqmon. */
#define KQLIB_VERSION       "1.0.0"
#define KQLIB_VERSION_MAJOR 1
#define KQLIB_VERSION_MINOR 0
#define KQLIB_VERSION_PATCH 0

/* Calling convention: stdcall on 32-bit Windows, as the original drop-in
 * DLL; the platform's C convention everywhere else. */
#if defined(_WIN32) && (defined(__i386__) || defined(_M_IX86))
#  define KQ_CALL __stdcall
#else
#  define KQ_CALL
#endif

/* Export/import: on Windows the DLL's export table comes from its
 * module-definition file alone; on other platforms the library is built
 * with hidden visibility and only these nine functions are made visible. */
#if defined(KQLIB_BUILDING)
#  if defined(_WIN32)
#    define KQ_API
#  else
#    define KQ_API __attribute__((visibility("default")))
#  endif
#elif defined(_WIN32)
#  define KQ_API __declspec(dllimport)
#else
#  define KQ_API
#endif

/* The exported symbol of a function, for hosts that resolve it at run time
 * (GetProcAddress, dlsym). argbytes is the size of its arguments: 0, 4 or 8.
 * Windows: "_Get_Event@4", which the 32- and 64-bit DLLs both export (the
 * 64-bit one also as "Get_Event"); elsewhere "Get_Event". */
#if defined(_WIN32)
#  define KQ_EXPORT_NAME(name, argbytes) "_" #name "@" #argbytes
#else
#  define KQ_EXPORT_NAME(name, argbytes) #name
#endif

#define KQ_BOX_COUNT    5      /* boxes 0 to 4 */
#define KQ_POLLED_BOXES 4      /* Get_Event hands out events of boxes 0 to 3 only */
#define KQ_QUEUE_CAPACITY 32767 /* events a box queues; further ones are dropped until polled */

#define KQ_RX_NONE      0      /* RX_data: nothing completed */
#define KQ_RX_EVENT     2      /* RX_data: the byte completed an event frame */
#define KQ_EVENT_OK     0      /* Get_Event: an event was written */
#define KQ_NO_EVENT     0x8004 /* Get_Event: nothing pending, record zeroed */
#define KQ_INIT_BOXES   0x0100 /* InitBoxes' fixed result */

#define KQ_KIND_EVENT2  2      /* event frame, start byte 0xE8-0xEB */
#define KQ_KIND_EVENT3  3      /* event frame, start byte 0xEC-0xEF */
#define KQ_KIND_START   4      /* start notice: first event after OpenBox */

/* The 8-byte event record Get_Event fills: code at offset 0, value at 4. */
typedef struct KQEvent {
    uint32_t Code;
    uint32_t Data;
} KQEvent;

/* C89 has no inline; gcc, clang and Microsoft's C compilers all know
 * __inline, so older C hosts keep the helpers as functions. */
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#  define KQ_INLINE static inline
#else
#  define KQ_INLINE static __inline
#endif

KQ_INLINE unsigned kq_event_kind(uint32_t code) { return (code >> 8) & 7u; }
KQ_INLINE unsigned kq_event_box(uint32_t code)  { return (code >> 2) & 3u; }
KQ_INLINE unsigned kq_event_line(uint32_t code) { return code & 3u; }

#ifdef __cplusplus
extern "C" {
#endif

/* Hands out the oldest pending event of the first of boxes 0 to 3 that has
 * one. Returns KQ_EVENT_OK, or KQ_NO_EVENT with the record set to (0, 0).
 * A null record returns KQ_NO_EVENT and removes nothing. Box 4's events
 * are never handed out. */
KQ_API uint16_t KQ_CALL Get_Event(KQEvent *record);

/* The box's last time stamp: 0 before any, 1000 right after OpenBox,
 * else the value of its latest time-stamp frame. */
KQ_API uint32_t KQ_CALL Get_TStamp(uint32_t box);

/* Transmit data: always 0; the argument is ignored. */
KQ_API uint32_t KQ_CALL Get_TXDat(uint32_t ignored);

/* Always KQ_INIT_BOXES; changes nothing (the boxes exist from load time). */
KQ_API uint16_t KQ_CALL InitBoxes(void);

/* a + b and a - b, wrapping modulo 2^32; no overflow is signalled. */
KQ_API int32_t KQ_CALL KQLongAdd(int32_t a, int32_t b);
KQ_API int32_t KQ_CALL KQLongSub(int32_t a, int32_t b);

/* Starts a new run on a box: discards its pending events, sets its time
 * stamp to 1000 and its box number to the low 8 bits of `box`, and makes
 * its next event frame be preceded by a start notice. A partly received
 * frame is kept. Always returns 0. */
KQ_API uint32_t KQ_CALL OpenBox(uint32_t box, uint32_t ignored);

/* Hands one received byte (low 8 bits of `byte`) to a box. Returns
 * KQ_RX_EVENT when it completed an event frame, else KQ_RX_NONE. */
KQ_API uint16_t KQ_CALL RX_data(uint32_t box, uint32_t byte);

/* Time-out check: always 0. */
KQ_API uint32_t KQ_CALL Timeout_Check(void);

/* Pointer types for hosts that load the library at run time. */
typedef uint16_t (KQ_CALL *KQ_Get_Event_fn)(KQEvent *);
typedef uint32_t (KQ_CALL *KQ_Get_TStamp_fn)(uint32_t);
typedef uint32_t (KQ_CALL *KQ_Get_TXDat_fn)(uint32_t);
typedef uint16_t (KQ_CALL *KQ_InitBoxes_fn)(void);
typedef int32_t  (KQ_CALL *KQ_KQLongAdd_fn)(int32_t, int32_t);
typedef int32_t  (KQ_CALL *KQ_KQLongSub_fn)(int32_t, int32_t);
typedef uint32_t (KQ_CALL *KQ_OpenBox_fn)(uint32_t, uint32_t);
typedef uint16_t (KQ_CALL *KQ_RX_data_fn)(uint32_t, uint32_t);
typedef uint32_t (KQ_CALL *KQ_Timeout_Check_fn)(void);

#ifdef __cplusplus
}
#endif

#endif /* KQLIB_H */
