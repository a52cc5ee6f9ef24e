/* The wire packet: one message as it travels on connections, in spool and message files, nested
 * inside other packets, and to and from caller memory.
 *
 * Layout (offsets from the packet's first byte, numbers in the writer's integer format):
 *    0 int32 total size, a multiple of 8      4 int32 0xDEADBEEF
 *    8 int16 protocol version (69)           10 int16 reserved (0)
 *   12 int32 message type number             16 int32 number of fields
 *   20 int32 sequence number                 24 int32 server sequence number
 *   28 int16 priority                        30 int8 delivery mode, 31 int8 resend mode
 *   32 int32 user property                   36 int32 size of the header-extension area
 *   40 the header-extension records (qsipc/msgext.h), then one 16-byte field descriptor per
 *   field (inline values, or offsets into the data area), then the data area, each value
 *   aligned from the packet's first byte to its type's packing alignment, nested messages as
 *   complete packets at multiples of 8; zero padding up to a multiple of 8.
 * The writer writes its own formats; the reader learns them from the connection or the message
 * file and converts a foreign packet with TipcBufPacketSwap before unpacking it.  Padding,
 * alignment gaps and the pointer slots of string arrays are written as zeros.
 *
 * Unpacking checks everything before using it and refuses a packet that does not hold
 * together with error 505: a size below 40 or not a multiple of 8, a missing 0xDEADBEEF,
 * extensions and descriptors running past the packet, unknown field types or forms, values
 * outside the data area or out of alignment, strings not ended inside their field, string
 * arrays or nested packets that do not fit, nesting deeper than 32 levels, and header
 * extensions that do not hold together. */
#ifndef QSIPC_PACKET_H
#define QSIPC_PACKET_H

#include "qsipc/types.h"

T_EXTERN_C_BEGIN

/* Appends the message to the buffer as one packet (at the buffer's size, without alignment).
 * conn (may be NULL) decides how header properties are encoded; the optional results receive
 * the packet's address and size.  Errors 3, 507 (also for an invalid nested message), 7 (a
 * static buffer too small: nothing is written beyond its capacity).  A failed insert leaves
 * the buffer's size as it was. */
T_BOOL TipcBufMsgInsertRecursive(T_IPC_BUF buf, T_IPC_MSG msg, T_IPC_CONN conn, T_PTR *packet_return,
                                 T_INT4 *packet_size_return);
T_BOOL TipcBufMsgInsert(T_IPC_BUF buf, T_IPC_MSG msg, T_IPC_CONN conn);

/* Builds a message from the packet at the buffer's cursor rounded up to a multiple of 8 and
 * moves the cursor past it.  in_place T_FALSE copies descriptors and data into the message;
 * T_TRUE makes a read-only message over the packet's bytes, which must outlive it.  own tells
 * which subject-number table of conn applies: T_FALSE for a packet received from the peer,
 * T_TRUE for one this process wrote on that connection.  Errors 3, 7 (in_place or own not 0 or
 * 1; a packet to read in place at an address not a multiple of 8), 4 (only part of a packet),
 * 505 (see above). */
T_IPC_MSG TipcBufMsgNext(T_IPC_BUF buf, T_BOOL in_place, T_IPC_CONN conn, T_BOOL own);
T_BOOL TipcBufPacketToMsg(T_IPC_BUF buf, T_IPC_MSG *msg_return, T_BOOL in_place, T_IPC_CONN conn, T_BOOL own);

/* Converts the packet at the cursor (rounded up to a multiple of 8; the cursor does not move)
 * in place from the writer's formats to this process's: the header, the extension records and
 * the descriptors; field data waits until it is read.  Errors 3 (NULL or empty buffer), 4 (only
 * part of a packet), 505 (a packet that does not hold together, or an extension record of a
 * type without a conversion, with a warning).  On failure nothing is converted. */
T_BOOL TipcBufPacketSwap(T_IPC_BUF buf, T_INT4 int_format, T_INT4 real_format, T_INT2 char_format);

/* Reverses the byte order of the header's numbers in place and returns the header. */
T_PTR TipcWireSwapFields(T_PTR header);

/* The size of the message's packet written without a connection. */
T_BOOL TipcMsgGetPacketSize(T_IPC_MSG msg, T_INT4 *size_return);
/* Packs the message without a connection into caller memory (error 7 when it does not fit;
 * nothing is written beyond it).  The size is the packet's first four bytes. */
T_BOOL TipcMsgToPacket(T_IPC_MSG msg, T_PTR memory, T_INT4 bytes);
/* A copy of the message in the packet at caller memory in this process's formats, the packet's
 * size taken from its first four bytes (error 4 when not positive). */
T_BOOL TipcPacketToMsg(T_PTR packet, T_IPC_MSG *msg_return);

T_EXTERN_C_END

#endif
