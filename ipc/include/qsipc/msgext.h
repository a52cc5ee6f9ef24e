/* Header extensions: typed records with a one-byte key that carry a message's header strings
 * and lists in its wire packet, and the extension properties that applications attach to a
 * message; the subject numbers that replace subject names per connection in the compressed
 * form.
 *
 * A record is a whole number of 8-byte units: bytes 0-1 its length in units (int16), byte 2
 * its field type (1 to 14), byte 3 its key (signed), bytes 4-7 a 4-byte value, an element
 * count or the start of a string, then 8-byte values, array elements or strings, then zero
 * padding.  A str_array record keeps 8 bytes per string before its strings, where the reader
 * builds the array of string pointers it hands out.
 *
 * Keys of the standard properties in a packet: -127 (int4_array, the subject numbers of
 * sender, sender server, destination and project) with -126 (str_array, the texts of the new
 * names among them); -125/-124, -123/-122 and -121/-120 the destination servers, scopes and
 * destination clients likewise; -119 (int4) the load-balancing mode; -117, -116, -115, -114
 * (str) sender, sender server, destination and project in plain form; -113, -112, -111
 * (str_array) the three lists in plain form; 31 (real8) the delivery timeout, only in packets
 * made without a connection.
 *
 * Subject numbers, per connection: 0 no name; k > 0 the name announced under k; -k a name newly
 * numbered k, its text the next one of the companion record; -2147483648 a name without a
 * number, its text likewise. */
#ifndef QSIPC_MSGEXT_H
#define QSIPC_MSGEXT_H

#include "qsipc/types.h"

T_EXTERN_C_BEGIN

/* The number that stands for "a name sent without a number". */
#define T_IPC_SUBJECT_NUM_NONE ((T_INT4)0x80000000)

/* Application extension properties.  value points to the char, int2, int4, real4, int8 or
 * real8 for the single types, is the text for str, the data for binary (count bytes) and the
 * numeric arrays (count elements), and an array of count strings for str_array.  A record with
 * the key is replaced.  Errors 3, 507, 7 (a standard key: -128 to -111 or 31, or a key outside
 * -128 to 127), 4, 509 (a type outside 1 to 14, with a warning). */
T_BOOL TipcMsgSetExtProp(T_IPC_MSG msg, T_INT4 key, T_IPC_FT type, T_PTR value, T_INT4 count);
/* The first record of the key: its type, and its value as TipcMsgGetExtPropInternal gives it.
 * Errors 3, 507, 8 (no such record). */
T_BOOL TipcMsgGetExtProp(T_IPC_MSG msg, T_INT4 key, T_IPC_FT *type_return, T_PTR value_return,
                         T_INT4 *count_return);
T_BOOL TipcMsgDeleteExtProp(T_IPC_MSG msg, T_INT4 key);

/* Appends one record to the buffer (growing it by doubling).  Errors 3, 4 (count below 0),
 * 509 (type outside 1 to 14, with a warning), 7 (a static buffer too small), 5 (a record longer
 * than 32767 units). */
T_BOOL TipcMsgSetExtPropInternal(T_IPC_BUF buf, T_INT4 key, T_IPC_FT type, T_PTR value, T_INT4 count);
/* Reads the record at the buffer's cursor and moves the cursor past it.  Single values are
 * copied to value_return; str stores a T_STR to the text inside the buffer; binary and the
 * numeric arrays store a pointer to the data inside the buffer and the count (count_return
 * required, error 3); str_array stores a T_STR * built in the record and the count.  Error 505
 * for a record that does not fit the buffer or does not hold together. */
T_BOOL TipcMsgGetExtPropInternal(T_IPC_BUF buf, T_PTR value_return, T_INT4 *count_return);

/* One subject name as an int4 record of its number under key, followed by a str record of its
 * text under key + 1 when the number is negative. */
T_BOOL TipcMsgSetExtPropStr(T_IPC_BUF buf, T_INT4 key, T_IPC_CONN conn, T_CONST_STR name);
/* Reads such records at the cursor into a new copy of the name (or NULL); T_FALSE with NULL when
 * the record at the cursor is not an int4 record. */
T_BOOL TipcMsgGetExtPropStr(T_IPC_BUF buf, T_INT4 key, T_IPC_CONN conn, T_BOOL own, T_STR *name_return);
/* count subject names (NULL counts as empty) as an int4_array record of their numbers under
 * key, followed by a str_array record under key + 1 of the texts that travel.  Error 4 for a
 * count not above 0. */
T_BOOL TipcMsgSetExtPropSubjectNames(T_IPC_BUF buf, T_INT4 key, T_IPC_CONN conn, T_STR *names, T_INT4 count);
/* Reads such records at the cursor into a new zeroed array of count + 1 names, which the caller
 * frees (the names point into the connection's tables or the buffer); T_FALSE with NULL and 0
 * when the record at the cursor is not an int4_array record. */
T_BOOL TipcMsgGetExtPropSubjectNames(T_IPC_BUF buf, T_INT4 key, T_IPC_CONN conn, T_BOOL own, T_STR **names_return,
                                     T_INT4 *count_return);

/* Subject numbers.  own is T_FALSE for a packet received from the peer, T_TRUE for one this
 * process wrote for that connection.  NameToNum numbers a new name on the connection (0 for an
 * empty name; without a connection every non-empty name travels without a number).  NumToName
 * takes in *name_return the text that came with the number (or NULL) and replaces it by a new
 * copy of the resulting name, or NULL.  Error 505 for a number that needs a text and has none,
 * one announced again under another name, or one more than a connection's table holds. */
T_BOOL TipcMsgSubjectNameToNum(T_INT4 *num_return, T_CONST_STR name, T_IPC_CONN conn);
T_BOOL TipcMsgSubjectNumToName(T_STR *name_return, T_INT4 num, T_IPC_CONN conn, T_BOOL own);
/* Fills nums with the numbers of the count names and keeps in names, in order, only the texts
 * that travel; *count_in_out becomes their number. */
T_BOOL TipcMsgSubjectNamesToNums(T_INT4 *nums, T_STR *names, T_INT4 *count_in_out, T_IPC_CONN conn);
/* names holds the travelling texts in order and receives the count resulting names. */
T_BOOL TipcMsgSubjectNumsToNames(T_STR *names, T_INT4 *nums, T_INT4 count, T_IPC_CONN conn, T_BOOL own);

/* The standard properties and then the message's own records, appended to a packet buffer, in
 * the compressed form when the message's header_encode flag is set or the connection's peer
 * speaks a protocol below 69, else in the plain form. */
T_BOOL TipcMsgSetPropsInternal(T_IPC_MSG msg, T_IPC_BUF buf, T_IPC_CONN conn);
/* Consumes size bytes of records at the buffer's cursor into the message.  Error 505 for an
 * area that does not hold together or a standard key whose record has another type. */
T_BOOL TipcMsgGetPropsInternal(T_IPC_MSG msg, T_IPC_BUF buf, T_INT4 size, T_IPC_CONN conn, T_BOOL own);

/* Prints the message's own records through a printf-style function. */
T_BOOL TipcMsgPrintExtProps(T_IPC_MSG msg, T_OUT_FUNC func);

T_EXTERN_C_END

#endif
