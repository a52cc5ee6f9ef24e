/* Ring buffers: the history of one time-stamped value kept at several time resolutions at once.
 *
 * A buffer holds headers in ascending order of their increment.  The zero-increment header keeps
 * every change; a header with an increment of one second keeps about one value per second, and
 * so on.  Each header is a ring of entries that grows (unless it is fixed) until it covers its
 * required span, capped at T_RING_MAX_SIZE slots, and then overwrites its oldest entries, running
 * the buffer's ring_overwrite callbacks first.  Values that arrive late go into a separate
 * history header kept in time order; the value known before any time-stamped data is the
 * buffer's initial value.  Times are compared with the current time of the time module.
 *
 * A value is always passed by pointer: to the 4-byte value, to the 8-byte real, to the text, or
 * (void buffers) the pointer to store itself.  A void value held by several headers, the history
 * and the initial value is handed to the buffer's free function once, when the last of them lets
 * it go (a NULL value is never handed over).
 *
 * Ring buffers take no locks: a buffer is used by one thread at a time, and the anchor time and
 * the entry iterator of TutRingNextEntry are process-wide and unguarded. */
#ifndef QSUTIL_RING_H
#define QSUTIL_RING_H

#include "qsutil/types.h"
#include "qsutil/list.h"
#include "qsutil/callback.h"
#include "qsutil/timeutil.h"

T_EXTERN_C_BEGIN

/* Value types: the value-type mask bits of the type names. */
#define T_RING_TYPE_VOID 0
#define T_RING_TYPE_BOOLEAN 1
#define T_RING_TYPE_ENUM 2
#define T_RING_TYPE_NUMERIC 4
#define T_RING_TYPE_STRING 8
#define T_RING_TYPE_FLOAT 4096
#define T_RING_TYPE_INTEGER 8192

/* Most slots a header (or the history) holds: its size is a signed 16-bit value. */
#define T_RING_MAX_SIZE 32767
/* String values grow in blocks of this many bytes. */
#define T_RING_STRING_BLOCK 32

/* Status of an entry: 0 marks an empty slot; bit 1 marks a value of the running history. */
#define T_RING_STATUS_EMPTY 0
#define T_RING_STATUS_RUNTIME 2

/* Bits of a header's flag byte. */
#define T_RING_FLAG_FIXED 0x80
#define T_RING_FLAG_TIME_REPEAT 0x40
#define T_RING_FLAG_VALUE_REPEAT 0x20
#define T_RING_FLAG_INDIRECT 0x10 /* stored for callers, read by nothing in the library */

/* Bits of a traversal context's flag byte. */
#define T_RING_CTX_CHANGE 0x80  /* step entry by entry */
#define T_RING_CTX_NO_DATA 0x40
#define T_RING_CTX_DONE 0x20

/* The holder of a string value: the text and the number of 32-byte blocks allocated for it. */
typedef struct T_RING_STRING_STRUCT {
  char *text;
  T_INT4 blocks;
} T_RING_STRING_STRUCT, *T_RING_STRING;

/* The value word of an entry, by the buffer's type:
 *   void                          ptr: the caller's pointer
 *   boolean, enumerated, integer  int4: the value itself
 *   float                         real4: the value itself
 *   numeric                       ptr: the entry's own 8-byte real (a header's reals live in one
 *                                 block, slot i's real at index i)
 *   string                        ptr: the entry's T_RING_STRING holder, NULL until needed */
typedef union T_RING_VALUE_UNION {
  T_PTR ptr;
  T_INT4 int4;
  T_REAL4 real4;
} T_RING_VALUE;

/* One entry.  The fields are those of the 16-byte record of 32-bit platforms in their order; with
 * 8-byte pointers the value word takes 8 bytes and the record 24. */
typedef struct T_RING_ENTRY_STRUCT {
  T_TIME_STRUCT time;
  T_RING_VALUE value;
  T_INT2 status; /* 0: empty slot */
  T_INT2 aux;    /* stored and returned, never interpreted */
} T_RING_ENTRY_STRUCT, *T_RING_ENTRY;

struct T_RING_BUFFER_STRUCT;

/* One resolution of a buffer.  Its slots form a ring: the entries run from the oldest to
 * `newest`, wrapping from the last slot to the first.  It is empty while `newest` has status 0
 * (`newest` is then its last slot) and full once its last slot holds an entry.  The history
 * header is no ring: its entries run from the first slot in time order. */
typedef struct T_RING_HEADER_STRUCT {
  struct T_RING_HEADER_STRUCT *prev; /* links of the buffer's deque of headers */
  struct T_RING_HEADER_STRUCT *next;
  T_TIME_STRUCT required_span; /* the span covered before growth stops (growing headers) */
  T_TIME_STRUCT increment;
  T_TIME_STRUCT next_time;     /* the next increment boundary */
  T_RING_ENTRY start;          /* the array of slots */
  T_RING_ENTRY newest;
  struct T_RING_BUFFER_STRUCT *buffer;
  T_INT2 size;                 /* number of slots, at most T_RING_MAX_SIZE */
  T_UCHAR flags;               /* T_RING_FLAG_... */
} T_RING_HEADER_STRUCT, *T_RING_HEADER;

/* Frees a void buffer's value. */
typedef void (*T_RING_FREE_FUNC)(T_PTR value);

typedef struct T_RING_BUFFER_STRUCT {
  T_DEQUE headers;             /* T_RING_HEADER, ascending increment */
  T_RING_HEADER hist_buff;     /* the history, NULL until the first late value */
  T_RING_ENTRY initial_value;  /* NULL until used */
  T_INT4 type;                 /* T_RING_TYPE_... */
  T_RING_FREE_FUNC free_func;  /* void buffers only */
  char *name;                  /* the library's copy, may be NULL ("Unnamed" in messages) */
  T_CB_LIST overwrite_cb_list; /* ring_overwrite callbacks, NULL until the first */
  T_PTR held_values;           /* private to the library */
} T_RING_BUFFER_STRUCT, *T_RING_BUFFER;

/* The data of a ring_overwrite callback (type -108, per-buffer lists only); the object of the
 * call is the buffer, the entry the one about to be overwritten. */
typedef struct T_RING_OVERWRITE_CB_DATA_STRUCT {
  T_CB cb;
  T_RING_HEADER header;
  T_RING_ENTRY entry;
} T_RING_OVERWRITE_CB_DATA_STRUCT, *T_RING_OVERWRITE_CB_DATA;

/* A caller's traversal state. */
typedef struct T_RING_CONTEXT_STRUCT {
  T_TIME_STRUCT step_time;
  T_TIME_STRUCT end_time; /* in change mode its sec word is the remaining count */
  T_TIME_STRUCT increment;
  T_RING_BUFFER buffer;
  T_RING_HEADER header;
  T_RING_ENTRY entry;
  T_UCHAR flags;          /* T_RING_CTX_... */
} T_RING_CONTEXT_STRUCT, *T_RING_CONTEXT;

/* Called per entry of TutRingTraverse; a non-zero result ends the traversal. */
typedef int (*T_RING_TRAV_FUNC)(T_RING_ENTRY entry, T_PTR arg);

/* ---- buffers and headers ---- */
/* NULL (error 7, with a warning) for a type not listed above. */
T_RING_BUFFER TutRingCreate(T_INT4 type, const char *name);
/* The anchor time fixes where every increment grid begins; {-1, -1} (unset) at start. */
T_BOOL TutRingSetStartTime(const T_TIME_STRUCT *start);
T_BOOL TutRingGetStartTime(T_TIME_STRUCT *start_return);
/* Adds a growing header, or widens the one of that increment.  NULL with error 4 for a negative
 * increment, error 20 when the increment's header is fixed.  Sizes are raised to 2 and capped at
 * T_RING_MAX_SIZE. */
T_RING_HEADER TutRingAddBuffer(T_RING_BUFFER buffer, const T_TIME_STRUCT *required_span,
                               const T_TIME_STRUCT *increment, T_INT4 size);
/* Adds a fixed header, or grows the fixed one of that increment (error 20 when it grows). */
T_RING_HEADER TutRingAddFixedBuffer(T_RING_BUFFER buffer, T_INT4 size, const T_TIME_STRUCT *increment);
T_RING_HEADER TutRingGetIncrement(T_RING_BUFFER buffer, const T_TIME_STRUCT *increment);
/* Set their flag bit from the lowest bit of flag and return the old one. */
T_BOOL TutRingSetTimeRepeat(T_RING_HEADER header, T_BOOL flag);
T_BOOL TutRingSetValueRepeat(T_RING_HEADER header, T_BOOL flag);
T_BOOL TutRingSetIndirect(T_RING_HEADER header, T_BOOL flag);
/* For a header without an array: count zeroed slots with their storage. */
T_RING_HEADER TutRingAllocateArray(T_RING_HEADER header, T_INT4 count);
/* Moves the entries, oldest first, into a new array of count slots (capped at T_RING_MAX_SIZE);
 * FALSE when count is below the size. */
T_BOOL TutRingReallocArray(T_RING_HEADER header, T_INT4 count);
void TutRingSetFreeFunc(T_RING_BUFFER buffer, T_RING_FREE_FUNC func);
/* The record itself stays: the caller frees it with T_FREE. */
T_RING_BUFFER TutRingDestroy(T_RING_BUFFER buffer);

/* ---- storing ---- */
T_RING_ENTRY TutRingArchiveValue(T_RING_BUFFER buffer, const T_TIME_STRUCT *time, T_PTR value,
                                 T_INT2 status, T_INT2 aux);
T_RING_ENTRY TutRingInsertValue(T_RING_HEADER header, const T_TIME_STRUCT *time, T_PTR value,
                                T_INT2 status, T_INT2 aux);
T_BOOL TutRingArchiveHistoryData(T_RING_BUFFER buffer, const T_TIME_STRUCT *time, T_PTR value,
                                 T_INT2 status, T_INT2 aux);
T_BOOL TutRingDeleteEntry(T_RING_HEADER header, T_RING_ENTRY entry);
T_BOOL TutRingClearBuffer(T_RING_HEADER header);
T_BOOL TutRingClear(T_RING_BUFFER buffer);
T_CB TutRingOverwriteCbCreate(T_RING_BUFFER buffer, T_CB_FUNC func, T_PTR arg);
T_CB TutRingOverwriteCbLookup(T_RING_BUFFER buffer, T_CB_FUNC func, T_PTR arg);

/* ---- queries (they change nothing; empty buffers and headers give FALSE, NULL or 0) ---- */
T_BOOL TutRingBuffHasData(T_RING_BUFFER buffer);
T_RING_ENTRY TutRingCurrentEntry(T_RING_BUFFER buffer);
/* The finest header whose oldest entry is not after time. */
T_RING_HEADER TutRingFindBuffer(T_RING_BUFFER buffer, const T_TIME_STRUCT *time);
/* The entry in effect at time: the last one not after it; the initial value before the first. */
T_RING_ENTRY TutRingFindTime(T_RING_HEADER header, const T_TIME_STRUCT *time);
T_RING_ENTRY TutRingFindTimeEntry(T_RING_BUFFER buffer, const T_TIME_STRUCT *time);
T_BOOL TutRingBufferSpan(T_RING_HEADER header, T_TIME_STRUCT *span_return);
T_BOOL TutRingMaxSpan(T_RING_BUFFER buffer, T_TIME_STRUCT *span_return);
int TutRingZeroSpan(T_RING_BUFFER buffer);
int TutRingNumChanges(T_RING_HEADER header);
T_RING_ENTRY TutRingGetChanges(T_RING_HEADER header, int n);
/* Iterates a header oldest first (NULL continues); one iteration at a time in the process. */
T_RING_ENTRY TutRingNextEntry(T_RING_HEADER header);

/* ---- traversals ---- */
T_RING_ENTRY TutRingZeroTravInit(T_RING_BUFFER buffer, int first_change, int nchanges, T_RING_CONTEXT context);
T_RING_ENTRY TutRingTravInit(T_RING_BUFFER buffer, const T_TIME_STRUCT *start, const T_TIME_STRUCT *increment,
                             const T_TIME_STRUCT *span, T_RING_CONTEXT context);
T_RING_ENTRY TutRingHistTravInit(T_RING_BUFFER buffer, const T_TIME_STRUCT *start, const T_TIME_STRUCT *increment,
                                 const T_TIME_STRUCT *span, T_RING_CONTEXT context);
/* One entry per step (the same again while nothing changed), NULL once the traversal is over
 * (error 3 for a NULL context). */
T_RING_ENTRY TutRingTravNext(T_RING_CONTEXT context);
T_BOOL TutRingContextGetDone(T_RING_CONTEXT context, T_BOOL *done_return);
int TutRingTraverse(T_RING_BUFFER buffer, const T_TIME_STRUCT *start, const T_TIME_STRUCT *increment,
                    const T_TIME_STRUCT *span, T_RING_TRAV_FUNC func, T_PTR arg);
T_BOOL TutRingGetMaxMin(T_RING_BUFFER buffer, const T_TIME_STRUCT *start, const T_TIME_STRUCT *span,
                        const T_TIME_STRUCT *increment, T_RING_ENTRY *emin, T_RING_ENTRY *emax);
T_BOOL TutRingGetHistMaxMin(T_RING_BUFFER buffer, const T_TIME_STRUCT *start, const T_TIME_STRUCT *span,
                            const T_TIME_STRUCT *increment, T_RING_ENTRY *emin, T_RING_ENTRY *emax);

/* ---- values and printing ---- */
T_PTR TutRingValuePtr(T_RING_ENTRY entry, T_INT4 type);
T_BOOL TutRingEntriesEqual(T_RING_HEADER header, T_RING_ENTRY entry1, T_RING_ENTRY entry2);
/* Returns the buffer's name, or "Unnamed". */
const char *TutRingDumpBuffer(T_OUT_FUNC print, T_RING_HEADER header);
void TutRingPrintRbe(T_OUT_FUNC print, T_RING_ENTRY entry, T_INT4 type);
void TutRingPrintTraversal(T_OUT_FUNC print, T_RING_BUFFER buffer, const T_TIME_STRUCT *start,
                           const T_TIME_STRUCT *increment, const T_TIME_STRUCT *span);

T_EXTERN_C_END

#endif
