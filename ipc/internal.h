// Private helpers of libqsipc.  Not a public header.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "../util/internal.h"
#include "qsipc.h"

// A parsed grammar: a singly linked list of elements in the order of the text; an element of
// type 19 (group) holds the group's own elements in `members`.
struct IpcGrammarEl {
  IpcGrammarEl *next;
  T_INT4 type;
  IpcGrammarEl *members;
};

// A registered message type.
struct T_IPC_MT_STRUCT {
  T_STR name;
  T_INT4 num;
  T_INT2 priority;
  T_INT2 priority_known;
  T_INT4 delivery_mode;
  T_INT4 lb_mode;
  T_REAL8 delivery_timeout;
  T_INT4 user_prop;
  T_UCHAR header_encode;
  IpcGrammarEl *grammar;
  T_STR grammar_str;
  T_INT4 encryption;
};

namespace qs::ipc {

// The steps subject matching has taken in this thread since it began: characters compared,
// pairs of components visited and components a name was taken apart into.  Tests bound the cost of hostile names with it.
uint64_t subject_match_steps();
// TipcSubjectMatch by the rule over every pair of suffixes of the two names, whatever they hold
// (the cost the product of their numbers of components): what the faster paths must agree with.
bool subject_match_by_pairs(const char *name1, const char *name2);
// Whether `name`, taken as a plain name (its "*" and "..." are characters like the others),
// matches `pattern` as subjects match: what a check of a sender against a name that may hold
// wildcards asks, since a sender's own wildcards must not make it a pattern.
bool subject_match_name(const char *pattern, const char *name);
// One name matched against many others: the name is taken apart once, on the first match, so
// that each match costs what the other name and the ends of this one hold (a long wildcard
// destination against thousands of subscriptions, a long new subject against the others).
class SubjectMatcher {
 public:
  explicit SubjectMatcher(const char *name);
  ~SubjectMatcher();
  SubjectMatcher(const SubjectMatcher &) = delete;
  SubjectMatcher &operator=(const SubjectMatcher &) = delete;
  // TipcSubjectMatch(name, other), or TipcSubjectMatch(other, name) with other_first.
  bool matches(const char *other, bool other_first = false) const;

 private:
  struct Parts;
  const char *name_;
  mutable std::unique_ptr<Parts> parts_;
};
// The process's unique subject as TipcSubjectGetUnique gives it, or nullptr; the caller's error
// number stays as it is.  Every send of a server session stamps it.
const char *unique_subject_text();

// The library's thread-support flag, set once by TipcInitThreads.
extern std::atomic<bool> g_threads_on;
inline bool threads_on() { return g_threads_on.load(std::memory_order_acquire); }

// Holds the process mutex for a scope while the library's thread support is on.
class MsgLock {
 public:
  MsgLock() : locked_(threads_on()) {
    if (locked_) TutProcessMutexLock();
  }
  ~MsgLock() {
    if (locked_) TutProcessMutexUnlock();
  }
  MsgLock(const MsgLock &) = delete;
  MsgLock &operator=(const MsgLock &) = delete;

 private:
  bool locked_;
};

// A node of a connection's message queue with the identifier its entry got when the message
// entered the queue (from one per-process counter): what monitoring reports of a queued message
// instead of an address.
struct QueueNode {
  T_PQ_NODE_STRUCT node;
  uint64_t id;
};
// Each message record holds a queue node of its own, right after the public record, for the
// queue it is in: a message joins a connection's queue without an allocation (one in more than
// one queue at a time takes allocated nodes for the others).
struct RecordQueueNode {
  QueueNode q;
  bool busy;  // in a queue now
};
inline RecordQueueNode *msg_queue_node(T_IPC_MSG msg) {
  return reinterpret_cast<RecordQueueNode *>(reinterpret_cast<char *>(msg) + sizeof(T_IPC_MSG_STRUCT));
}

// Common entry checks of the message calls; each sets the error number when it fails.
inline bool msg_valid(T_IPC_MSG msg) {
  if (msg == nullptr) {
    TutErrNumSet(T_ERR_NULL_PTR);
    return false;
  }
  if (msg->fingerprint != T_MSG_FINGERPRINT) {
    TutErrNumSet(T_ERR_MSG_INVALID);
    return false;
  }
  return true;
}
inline bool msg_writable(T_IPC_MSG msg) {
  if (!msg_valid(msg)) return false;
  if (msg->read_only) {
    TutErrNumSet(T_ERR_READ_ONLY);
    return false;
  }
  return true;
}

inline T_IPC_MSG_FIELD msg_fields(T_IPC_MSG msg) { return static_cast<T_IPC_MSG_FIELD>(msg->field_data_buf.data); }
inline char *msg_vdata(T_IPC_MSG msg) { return static_cast<char *>(msg->variable_data_buf.data); }
inline T_INT4 field_form(T_IPC_MSG_FIELD f) { return f->flags & T_MSG_FIELD_FORM_MASK; }
inline bool field_owned_ptr(T_IPC_MSG_FIELD f) { return field_form(f) == 0; }

// Where a field's data is: in the descriptor, in the variable data, or behind the pointer.
inline void *field_data(T_IPC_MSG msg, T_IPC_MSG_FIELD f) {
  if (f->flags & T_MSG_FIELD_INLINE) return f->value.inline_data;
  if (f->flags & T_MSG_FIELD_OFFSET) return msg_vdata(msg) + f->value.offset;
  return f->value.fragmented_value;
}

// Runs fn on a copy of an argument list that fn's helpers advance by reference (a va_list
// parameter cannot be bound to a reference).
template <typename Fn>
T_BOOL with_va_copy(va_list args, Fn fn) {
  va_list list;
  va_copy(list, args);
  T_BOOL ok = fn(list);
  va_end(list);
  return ok;
}

// The conversion of one real of `width` bytes (4 or 8) between two real formats, which also
// puts it from one integer format into the other; NULL when the real formats are the same.
using RealSwap = T_BOOL (*)(T_PTR, T_INT_FORMAT, T_INT_FORMAT);
RealSwap real_swap(T_INT4 width, T_INT4 from_real, T_INT4 to_real);

// A read-only copy of the nested packet at `offset` in a message's variable data, written in
// the given formats (converted there first); *end receives the offset after it.  NULL with the
// error number set when the packet is corrupt.
// The message of the packet at a connection's read buffer cursor, as TipcBufMsgNext(buf,
// T_FALSE, conn, T_FALSE) reads it (the read path calls it for every packet).
T_IPC_MSG unpack_received(T_IPC_BUF buf, T_IPC_CONN conn);

T_IPC_MSG unpack_nested(T_IPC_MSG outer, T_INT4 offset, T_INT4 int_format, T_INT4 real_format, T_INT2 char_format,
                        T_INT4 *end);

// Packing alignment of a field type's data in a data area.
constexpr T_INT4 field_alignment(T_INT4 type) {
  switch (type) {
    case T_IPC_FT_CHAR:
    case T_IPC_FT_STR:
      return 1;
    case T_IPC_FT_INT2:
    case T_IPC_FT_INT2_ARRAY:
      return 2;
    case T_IPC_FT_INT4:
    case T_IPC_FT_INT4_ARRAY:
    case T_IPC_FT_REAL4:
    case T_IPC_FT_REAL4_ARRAY:
      return 4;
    default:
      return 8;
  }
}

// Grows a buffer by doubling its capacity (from 1 when it is 0) until `need` bytes fit; false
// with error 5 when that is more than an int4 can count.
bool buf_grow(T_IPC_BUF_STRUCT *buf, int64_t need);
// Reserves `bytes` of variable data at the next multiple of `alignment` (a power of two) and
// returns their offset, or -1 (error 5) when the data would outgrow an int4.
T_INT4 vdata_reserve(T_IPC_MSG msg, T_INT4 bytes, T_INT4 alignment);
// Appends a binary field of `size` bytes as TipcMsgAppendBinary would and returns where its
// bytes go, for the caller to write them there at once (before anything else changes the
// message); nullptr when the message cannot take it.
char *msg_append_binary_room(T_IPC_MSG msg, T_INT4 size);
// A read-only copy of a message, as nested messages are held.
T_IPC_MSG nested_copy(T_IPC_MSG msg);

// Sets one of a message's four header strings (a slot: &msg->sender, &msg->sender_server,
// &msg->dest or &msg->app) to an owned copy of the text, NULL for NULL or "".  The copy goes
// into the string's own block when it fits, else into the block the record kept from its last
// use, so a message made again from the free list takes no new memory.  The text may be the
// old string itself or a part of it.  Every slot holds a block of the checked allocator (or
// NULL).  The record trusts the size it kept of a block it put in a slot: code outside never
// frees a slot's block (it releases it here, or sets the text through these setters); a block
// of its own put in an empty slot becomes the record's, measured once.
void header_str_set(T_IPC_MSG msg, T_STR *slot, T_CONST_STR text);
// The same for a text known to end (its NUL) within the `within` bytes at text, all readable and
// none of them inside the slot's string (a string record of a packet): a short text is copied
// without a second pass over it to find its length.
void header_str_set(T_IPC_MSG msg, T_STR *slot, T_CONST_STR text, size_t within);
// Empties a header string slot, keeping its block for the record's next use.
void header_str_release(T_IPC_MSG msg, T_STR *slot);
// Points the message's field-data and variable-data buffers at bytes of someone else's (static
// views); the record keeps its own buffers and takes them back when it is made again.
void msg_view_bytes(T_IPC_MSG msg, T_IPC_BUF_STRUCT fields, T_IPC_BUF_STRUCT data);

// Frees a list of strings from the checked allocator and the array itself.
void free_str_list(T_STR *list, T_INT4 count);

// The message's project (the header's app, NULL when it has none).  It has no public accessor:
// the server reads it and sets it to the requesting client's project before monitoring
// requests travel on.  The setter keeps a copy; NULL or "" clears it.
inline const char *msg_app(T_IPC_MSG msg) { return msg->app; }
void msg_set_app(T_IPC_MSG msg, const char *app);
// Clears what a client may not choose about a request's way through the server group: its
// server sequence number and its destination server list.  Also on a read-only message.
void msg_clear_server_route(T_IPC_MSG msg);
// Set once any message type was given the sealing flag: until then no send or receive looks
// up its type to see whether it is sealed.
extern std::atomic<bool> g_sealed_types;

// Builds the message-type registry on first use.
void mt_init();
// Whether a type or message of that type number may take that delivery mode (errors 7, 14).
bool delivery_mode_settable(T_INT4 type_num, T_INT4 mode);

// The server session's logs (data, status, internal): pointer arrays of message types, NULL
// until the first type is added.
T_PTR_ARY srv_log_mts(T_INT4 log_type);
// Takes a type that is being destroyed out of every log, so that no log keeps its address.
void srv_log_forget(T_IPC_MT mt);

// The server session's connection status (none, warm, full), which the server session keeps.
enum SrvConnStatus : T_INT4 { kSrvConnNone = 0, kSrvConnWarm = 1, kSrvConnFull = 2 };
extern std::atomic<T_INT4> g_srv_conn_status;
// The server session's read/write lock, made when thread support is switched on.
extern T_RW_MUTEX g_srv_rw_lock;

// What the message layer needs of a connection: its write mutex, its list of received
// guaranteed messages not yet acknowledged (a deque of T_IPC_CONN_ACK records), recording a
// sequence number in its highest-sequence-number table, and sending one message.  The
// connection layer installs them before it hands out its first connection.
struct ConnServices {
  T_MUTEX (*write_mutex)(T_IPC_CONN conn);
  T_DEQUE (*ack_list)(T_IPC_CONN conn);
  T_BOOL (*hsn_update)(T_IPC_CONN conn, T_IPC_MSG msg, T_STR sender);
  T_BOOL (*msg_send)(T_IPC_CONN conn, T_IPC_MSG msg);
};
// Frees a message's pending acknowledgement, unlinking it from its connection's list.
void conn_ack_free(T_IPC_MSG msg);
void set_conn_services(const ConnServices *services);
const ConnServices *conn_services();

}  // namespace qs::ipc
