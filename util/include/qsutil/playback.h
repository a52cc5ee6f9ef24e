/* Playback data-source arguments: a short text that names what recorded data to play back, read
 * into a time range, a step and the cursor declaration for the recorded-data store.
 *
 * The argument is a start time, then keywords with their operands (keywords in any case):
 *   start                 a number (seconds since the epoch; a negative one counts back from now)
 *                         or a quoted time text for the current time converter
 *   end _now | end WORD | end NUMBER | end "TIME"
 *                         the end: the wall time now, the caller's value, a number or a time text
 *   inc NUMBER            the step in seconds, not negative (default: the option frame_interval)
 *   msg_type T, T, ...    message types
 *   dg | datagroup | subject S, S, ...   subjects (default: the option subjects)
 *   var | variable | slot V, V, ...      slots or aliases (not with subjects or message types)
 *   pb NAME               the playback file
 * A list keyword given again adds to its list.
 *
 * The declaration appended to the caller's safe string has this form (one line, words separated
 * by single blanks, lists joined by ", "):
 *   DECLARE cur CURSOR FOR SELECT FROM MESSAGES WHERE SUBJECT IN (s1, s2) AND MSG_TYPE IN (t1)
 *     AND TIME = start INTO cur [INCREMENT step] USE CHECKPOINTS
 *   DECLARE cur CURSOR FOR SELECT FROM DATA WHERE [SLOT IN (v1, v2) AND] TIME = start INTO cur
 *     [INCREMENT step]
 * The MESSAGES form is used when there are subjects or message types (each IN condition only
 * for a list that is not empty); INCREMENT comes only when an end was given.  Numbers are
 * written with "%.17g".  The cursor name must be an identifier, and every subject, message-type
 * and slot name must be made only of letters, digits and the characters _ . / * % - (without
 * "--"), so that it stands in the declaration as one value. */
#ifndef QSUTIL_PLAYBACK_H
#define QSUTIL_PLAYBACK_H

#include "qsutil/types.h"

T_EXTERN_C_BEGIN

/* Returns 0 on failure (with a warning), 1 when the argument gave an end, 2 when it did not.
 * pb_name (pb_name_size bytes, may be NULL) is set to the empty string first and receives the
 * playback file name, cut to fit.  On failure the outputs may hold what was read so far; the
 * declaration is appended only on success. */
int TutPlaybackDsArgParse(const char *dsarg, T_SAFE_STRING *ssp, T_REAL8 *incrp, const char *cursor_name,
                          char *pb_name, T_INT4 pb_name_size, T_REAL8 *startp, T_REAL8 *endp);

T_EXTERN_C_END

#endif
