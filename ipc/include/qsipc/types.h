/* Types shared by every module of the messaging library: the message record, its field
 * descriptors and byte buffers, message types, field types, delivery and load-balancing modes.
 *
 * The message record's field order and kinds are part of the library's interface: other
 * subsystems read `type`, `num_fields`, `app`, `sender`, `dest`, the destination lists and
 * `fingerprint` directly.  The record was laid out for a 32-bit host; on this LP64 host every
 * pointer (the deque links, the buffers' `data`, the strings, the lists and `conn_ack`) is 8
 * bytes wide instead of 4, and the compiler aligns the fields that follow them accordingly.
 * The order and the kinds of the fields are unchanged. */
#ifndef QSIPC_TYPES_H
#define QSIPC_TYPES_H

#include "qsutil.h"

T_EXTERN_C_BEGIN

/* The validity tag of a live message; 0 once it has been destroyed. */
#define T_MSG_FINGERPRINT 0xDEADBEEFu

/* A delivery timeout of this value on a message or a message type means that none is set. */
#define T_IPC_DELIVERY_TIMEOUT_UNSET (-666.0)

/* Field types (1 to 18) and the grammar and message-file keywords (19 to 31) that share their
 * name table. */
typedef enum {
  T_IPC_FT_INVALID = 0,
  T_IPC_FT_CHAR = 1,
  T_IPC_FT_BINARY = 2,
  T_IPC_FT_STR = 3,
  T_IPC_FT_STR_ARRAY = 4,
  T_IPC_FT_INT2 = 5,
  T_IPC_FT_INT2_ARRAY = 6,
  T_IPC_FT_INT4 = 7,
  T_IPC_FT_INT4_ARRAY = 8,
  T_IPC_FT_INT8 = 9,
  T_IPC_FT_INT8_ARRAY = 10,
  T_IPC_FT_REAL4 = 11,
  T_IPC_FT_REAL4_ARRAY = 12,
  T_IPC_FT_REAL8 = 13,
  T_IPC_FT_REAL8_ARRAY = 14,
  T_IPC_FT_REAL16 = 15,
  T_IPC_FT_REAL16_ARRAY = 16,
  T_IPC_FT_MSG = 17,
  T_IPC_FT_MSG_ARRAY = 18,
  T_IPC_FT_GROUP = 19,
  T_IPC_FT_BOOL = 20,
  T_IPC_FT_ID = 21,
  T_IPC_FT_VERBOSE = 22,
  T_IPC_FT_DELIVERY_MODE = 23,
  T_IPC_FT_DEST = 24,
  T_IPC_FT_PRIORITY = 25,
  T_IPC_FT_SENDER = 26,
  T_IPC_FT_TYPE = 27,
  T_IPC_FT_USER_PROP = 28,
  T_IPC_FT_DEST_SERVER = 29,
  T_IPC_FT_SCOPE = 30,
  T_IPC_FT_DELIVERY_TIMEOUT = 31
} T_IPC_FT;

/* The tags of TipcMsgWrite and TipcMsgRead beyond the field types and keywords. */
#define T_IPC_MSG_TAG_LB_MODE 32
#define T_IPC_MSG_TAG_HEADER_STR_ENCODE 33

typedef enum {
  T_IPC_DELIVERY_BEST_EFFORT = 0,
  T_IPC_DELIVERY_SOME = 1,
  T_IPC_DELIVERY_ALL = 2
} T_IPC_DELIVERY_MODE;

typedef enum {
  T_IPC_LB_NONE = 0,
  T_IPC_LB_ROUND_ROBIN = 1,
  T_IPC_LB_FIFO = 2,
  T_IPC_LB_SORTED = 3
} T_IPC_LB_MODE;

/* A registered message type (opaque; read and changed through the TipcMt calls). */
typedef struct T_IPC_MT_STRUCT *T_IPC_MT;

/* A connection (opaque here; the connection layer owns the record). */
typedef struct T_IPC_CONN_STRUCT *T_IPC_CONN;

typedef struct T_IPC_MSG_STRUCT T_IPC_MSG_STRUCT, *T_IPC_MSG;

/* A growable byte buffer: the bytes, the read cursor, the bytes in use, the bytes allocated,
 * and whether the bytes belong to someone else (never freed, never grown). */
typedef struct T_IPC_BUF_STRUCT {
  T_PTR data;
  T_INT4 current;
  T_INT4 size;
  T_INT4 max;
  T_INT4 static_flag;
} T_IPC_BUF_STRUCT, *T_IPC_BUF;

/* Flags of a field descriptor (byte 1).  Exactly one of the first three, or none for a value
 * the message owns through a pointer; then the integer and real format of the field's data. */
#define T_MSG_FIELD_INLINE 0x01
#define T_MSG_FIELD_OFFSET 0x02
#define T_MSG_FIELD_USER_PTR 0x04
#define T_MSG_FIELD_INT_BIG_ENDIAN 0x08
#define T_MSG_FIELD_REAL_FORMAT_MASK 0x30
#define T_MSG_FIELD_REAL_FORMAT_SHIFT 4
#define T_MSG_FIELD_FORM_MASK (T_MSG_FIELD_INLINE | T_MSG_FIELD_OFFSET | T_MSG_FIELD_USER_PTR)

/* A field descriptor, 16 bytes.  Byte 0 the field type, byte 1 the flags, bytes 2-3 the
 * character format of the data, bytes 4-7 the size (data bytes; the element count of a
 * str_array or msg_array held by pointer; 0 for a msg held by pointer), bytes 8-15 the value:
 * the inline bytes, an offset into the message's variable data (bytes 8-11), or a pointer (on
 * this LP64 host the pointer fills bytes 8-15): `str_ptr` for a string array, `msg_ptr` for a
 * nested message (a T_IPC_MSG) or a message array (a T_IPC_MSG *), `fragmented_value` for any
 * other data. */
typedef struct T_IPC_MSG_FIELD_STRUCT {
  T_UCHAR type;
  T_UCHAR flags;
  T_INT2 char_format;
  T_INT4 size;
  union {
    T_UCHAR inline_data[8];
    T_INT4 offset;
    T_STR *str_ptr;
    T_PTR msg_ptr;
    T_PTR fragmented_value;
  } value;
} T_IPC_MSG_FIELD_STRUCT, *T_IPC_MSG_FIELD;

/* The pending acknowledgement of a received guaranteed message: links on the receiving
 * connection's list of unacknowledged messages, the connection, the message, an owned copy of
 * the message's sender (or NULL) and its sequence number. */
typedef struct T_IPC_CONN_ACK_STRUCT {
  struct T_IPC_CONN_ACK_STRUCT *prev;
  struct T_IPC_CONN_ACK_STRUCT *next;
  T_IPC_CONN conn;
  T_IPC_MSG msg;
  T_STR sender;
  T_INT4 seq_num;
} T_IPC_CONN_ACK_STRUCT, *T_IPC_CONN_ACK;

/* The message record.  See the note at the top of this file about widths on LP64. */
struct T_IPC_MSG_STRUCT {
  T_IPC_MSG_STRUCT *prev; /* links while the record waits on the free list */
  T_IPC_MSG_STRUCT *next;
  uint32_t fingerprint; /* T_MSG_FINGERPRINT while valid, 0 once destroyed */
  T_INT2 protocol_version;
  T_INT2 reserved;
  T_INT4 type; /* message type number */
  T_INT4 num_fields;
  T_INT4 seq_num;
  T_INT4 server_seq_num;
  T_INT2 priority;
  int8_t delivery_mode; /* T_IPC_DELIVERY_MODE */
  int8_t resend_mode;
  T_INT4 user_prop;
  T_IPC_BUF_STRUCT header_ext_buf;
  T_IPC_BUF_STRUCT field_data_buf; /* descriptors; current = offset of the next field to read */
  T_IPC_BUF_STRUCT variable_data_buf;
  T_STR sender;
  T_STR sender_server;
  T_STR dest;
  T_STR app;
  T_STR *dest_server_list;
  T_STR *dest_client_list;
  T_STR *scope_list;
  T_INT4 num_dest_servers;
  T_INT4 num_dest_clients;
  T_INT4 num_scopes;
  T_IPC_CONN_ACK conn_ack;
  T_REAL8 delivery_timeout; /* seconds; T_IPC_DELIVERY_TIMEOUT_UNSET when none */
  T_INT4 lb_mode;           /* T_IPC_LB_MODE */
  T_INT2 ref_count;
  int8_t read_only;
  int8_t fragmented;
  int8_t header_encode;
  int8_t int_format;
  int8_t real_format;
  T_INT2 char_format;
};

T_EXTERN_C_END

#endif
