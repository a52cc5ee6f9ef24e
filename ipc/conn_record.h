// The connection record as far as the message layer reads and changes it.  The connection
// layer owns the record and completes it with its sockets, queues, callbacks and timers behind
// these fields.  Not a public header.
#pragma once

#include "internal.h"

// A highest-sequence-number table: per sender name, the highest sequence number of the
// guaranteed messages received from it.
struct T_IPC_HSN_STRUCT {
  T_HASH_TABLE by_sender;  // owned name copy -> T_MALLOC'd T_INT4
};

struct T_IPC_CONN_STRUCT {
  T_STR name;                      // first: printed in a message's "ack to" line
  T_MUTEX write_mutex;             // recursive; held while a packet is packed into write_buf
  T_IPC_HSN hsn;                   // received guaranteed messages; NULL until used
  T_DEQUE ack_list;                // T_IPC_CONN_ACK records not yet acknowledged
  T_INT4 peer_int_format;          // the peer's formats and protocol version (69 at creation)
  T_INT4 peer_real_format;
  T_INT2 peer_char_format;
  T_INT2 peer_protocol_version;
  T_HASH_TABLE out_subject_by_name;  // outgoing subject numbers: name (no case) -> number
  T_HASH_TABLE out_subject_by_num;   // number -> the same owned name
  T_INT4 out_subject_last;           // last outgoing number assigned, 0 at creation
  T_HASH_TABLE in_subject_by_num;    // incoming: number -> owned name
  T_IPC_BUF_STRUCT write_buf;        // packed messages waiting to be written
  T_INT4 auto_flush_size;            // flush once write_buf holds more; -1 never
  T_BOOL (*flush)(T_IPC_CONN conn);  // writes write_buf out and empties it; NULL keeps the bytes
};

namespace qs::ipc {

// Each subject-number table of a connection holds at most this many names.  Beyond it names
// go out without a number, and a peer announcing more is refused.
constexpr T_INT4 kMaxSubjectNumbers = 65536;

// Creates and destroys a connection record with the fields above (the connection layer builds
// its connections on them); the first creation installs the services the message layer calls.
T_IPC_CONN conn_create(T_CONST_STR name);
void conn_destroy(T_IPC_CONN conn);
// A highest-sequence-number table kept in memory.
T_IPC_HSN hsn_create();
void hsn_destroy(T_IPC_HSN hsn);

}  // namespace qs::ipc
