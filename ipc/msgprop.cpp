// The header properties of a message and their checks.
#include <cstring>

#include "internal.h"

namespace {

using qs::ipc::msg_valid;
using qs::ipc::msg_writable;

// Entry checks of a getter: the message, then the result pointer.
bool get_ok(T_IPC_MSG msg, const void *result) {
  // A bad message ends the call before the result pointer is looked at, so T_ERR_NULL_PTR is set
  // here only for a valid message with a null result.
  if (!msg_valid(msg)) return false;
  if (result == nullptr) return qs::fail(T_ERR_NULL_PTR, false);
  return true;
}

// Replaces one of the address strings (a member of the message) by a copy of the value.
T_BOOL set_header_str(T_IPC_MSG msg, T_STR T_IPC_MSG_STRUCT::*slot, T_CONST_STR value) {
  if (!msg_writable(msg)) return T_FALSE;
  if (value == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // An empty string is refused as well as null, so the setters built on this can replace an
  // address but cannot clear it.
  if (*value == '\0') return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  // The member pointer lets one function serve sender, sender_server and dest, and it is applied
  // to msg only now that msg has passed its check.
  qs::ipc::header_str_set(msg, &(msg->*slot), value);
  return T_TRUE;
}

// A getter: the common checks, then the value.
template <typename T, typename Read>
T_BOOL get_value(T_IPC_MSG msg, T *result, Read read) {
  // The value comes in as a callable, not as an argument, so that msg is dereferenced only after
  // this check has passed.
  if (!get_ok(msg, result)) return T_FALSE;
  *result = static_cast<T>(read());
  return T_TRUE;
}

// A setter that takes any value: the common checks, then the change.
template <typename Write>
T_BOOL set_value(T_IPC_MSG msg, Write write) {
  if (!msg_writable(msg)) return T_FALSE;
  // The change is delayed in the same way as the read in get_value: nothing in the message is
  // touched when the check fails.
  write();
  return T_TRUE;
}

// Hands out the message's own string, not a copy, so the caller must not free it. The slot is
// passed by value, which means the callers have to check msg before they read the member.
T_BOOL get_header_str(T_IPC_MSG msg, T_STR slot, T_STR *result) {
  if (!get_ok(msg, result)) return T_FALSE;
  *result = slot;
  return T_TRUE;
}

// Replaces a string list (freeing the one it replaces) by an array the message then owns.  The
// message's own array given back keeps its first n strings.
void replace_list(T_STR **list, T_INT4 *count, T_STR *array, T_INT4 n) {
  // When the caller passes back the array the message already holds, only the tail is dropped.
  // With a count of 3 and n of 1, entries 1 and 2 are freed while entry 0 and the array block stay
  // in use. Freeing the whole list here would leave the stored pointer dangling.
  if (array != nullptr && array == *list) {
    for (T_INT4 i = n; i < *count; ++i) T_FREE(array[i], "string list entry");
    // With no strings kept, the block itself goes too, because the list pointer is set to null
    // below.
    if (n == 0) T_FREE(array, "string list");
  } else {
    qs::ipc::free_str_list(*list, *count);
  }
  *list = n > 0 ? array : nullptr;
  *count = n > 0 ? n : 0;
}

// All checks come before replace_list, so on a failure the message is unchanged and the array
// still belongs to the caller. On success with n above 0 the message owns both the array and its
// strings. With n of 0 the list becomes empty and a new array is not taken over.
T_BOOL set_owned_list(T_IPC_MSG msg, T_STR **list, T_INT4 *count, T_STR *array, T_INT4 n) {
  if (!msg_writable(msg)) return T_FALSE;
  if (n < 0) return qs::fail(T_ERR_VAL_TOO_SMALL, T_FALSE);
  if (n > 0 && array == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  replace_list(list, count, array, n);
  return T_TRUE;
}

// Returns the stored array and count as they are. The caller shares them with the message, and a
// later call that replaces the list makes them stale.
T_BOOL get_list(T_IPC_MSG msg, T_STR *list, T_INT4 count, T_STR **list_return, T_INT4 *count_return) {
  if (!msg_valid(msg)) return T_FALSE;
  if (list_return == nullptr || count_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *list_return = list;
  *count_return = count;
  return T_TRUE;
}

// Wraps a string in the heap array form that replace_list stores. The entry is not copied, so the
// list takes over the pointer it is given.
T_STR *one_entry_list(T_STR entry) {
  auto *list = static_cast<T_STR *>(T_MALLOC(sizeof(T_STR), "string list"));
  list[0] = entry;
  return list;
}

// Used by setters to reject numbers other than the two T_BOOL values before they are stored or
// acted on.
bool is_bool(T_BOOL value) { return value == T_FALSE || value == T_TRUE; }

}  // namespace

namespace qs::ipc {

// Goes straight to header_str_set without the checks the public setters make, so the caller must
// already hold a usable message.
void msg_set_app(T_IPC_MSG msg, const char *app) {
  header_str_set(msg, &msg->app, app);
}

// Drops the server sequence number and the server list together. The pointer and count are reset
// after the free so that no later reader or free sees the old array.
void msg_clear_server_route(T_IPC_MSG msg) {
  msg->server_seq_num = 0;
  free_str_list(msg->dest_server_list, msg->num_dest_servers);
  msg->dest_server_list = nullptr;
  msg->num_dest_servers = 0;
}

}  // namespace qs::ipc

extern "C" {

T_BOOL TipcMsgGetType(T_IPC_MSG msg, T_IPC_MT *mt_return) {
  if (!get_ok(msg, mt_return)) return T_FALSE;
  // The message holds only the type number, so the type object is looked up on each call. A number
  // with no type behind it gives T_ERR_DOESNT_EXIST and leaves the result unwritten.
  T_IPC_MT mt = TipcMtLookupByNum(msg->type);
  if (mt == nullptr) return qs::fail(T_ERR_DOESNT_EXIST, T_FALSE);
  *mt_return = mt;
  return T_TRUE;
}

T_BOOL TipcMsgGetTypeNum(T_IPC_MSG msg, T_INT4 *num_return) {
  return get_value(msg, num_return, [&] { return msg->type; });
}

T_BOOL TipcMsgSetType(T_IPC_MSG msg, T_IPC_MT mt) {
  if (!msg_writable(msg)) return T_FALSE;
  if (mt == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // Only the number is kept, not the pointer. The delivery mode already in the message is not
  // checked again against the new type.
  msg->type = mt->num;
  return T_TRUE;
}

T_BOOL TipcMsgGetPriority(T_IPC_MSG msg, T_INT2 *priority_return) {
  return get_value(msg, priority_return, [&] { return msg->priority; });
}

T_BOOL TipcMsgSetPriority(T_IPC_MSG msg, T_INT2 priority) {
  return set_value(msg, [&] { msg->priority = priority; });
}

T_BOOL TipcMsgGetSender(T_IPC_MSG msg, T_STR *sender_return) {
  // The check has to come first because msg->sender is evaluated as an argument, before
  // get_header_str can make its own check. The other address getters do the same.
  return msg_valid(msg) ? get_header_str(msg, msg->sender, sender_return) : T_FALSE;
}
T_BOOL TipcMsgSetSender(T_IPC_MSG msg, T_CONST_STR sender) {
  return set_header_str(msg, &T_IPC_MSG_STRUCT::sender, sender);
}
T_BOOL TipcMsgGetSenderServer(T_IPC_MSG msg, T_STR *sender_server_return) {
  return msg_valid(msg) ? get_header_str(msg, msg->sender_server, sender_server_return) : T_FALSE;
}
T_BOOL TipcMsgSetSenderServer(T_IPC_MSG msg, T_CONST_STR sender_server) {
  return set_header_str(msg, &T_IPC_MSG_STRUCT::sender_server, sender_server);
}
T_BOOL TipcMsgGetDest(T_IPC_MSG msg, T_STR *dest_return) {
  return msg_valid(msg) ? get_header_str(msg, msg->dest, dest_return) : T_FALSE;
}
T_BOOL TipcMsgSetDest(T_IPC_MSG msg, T_CONST_STR dest) {
  return set_header_str(msg, &T_IPC_MSG_STRUCT::dest, dest);
}

T_BOOL TipcMsgGetDestClientList(T_IPC_MSG msg, T_STR **list_return, T_INT4 *count_return) {
  // Guards the member reads in the argument list of the next line.
  if (!msg_valid(msg)) return T_FALSE;
  return get_list(msg, msg->dest_client_list, msg->num_dest_clients, list_return, count_return);
}

T_BOOL TipcMsgSetDestClientList(T_IPC_MSG msg, T_STR *list, T_INT4 count) {
  // Checked before the addresses of the members are formed from msg. Whether the message may be
  // changed is decided afterwards in set_owned_list.
  if (!msg_valid(msg)) return T_FALSE;
  return set_owned_list(msg, &msg->dest_client_list, &msg->num_dest_clients, list, count);
}

T_BOOL TipcMsgGetDestServerList(T_IPC_MSG msg, T_PTR_ARY names) {
  if (!msg_valid(msg)) return T_FALSE;
  if (names == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // Appends to whatever names already holds, without emptying it. The items are the message's own
  // strings, so the array must not free them or outlive them.
  for (T_INT4 i = 0; i < msg->num_dest_servers; ++i) TutPtrAryAppend(names, msg->dest_server_list[i], nullptr);
  return T_TRUE;
}

T_BOOL TipcMsgSetDestServerList(T_IPC_MSG msg, T_PTR_ARY names, T_BOOL copy) {
  if (!msg_writable(msg)) return T_FALSE;
  if (names == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (!is_bool(copy)) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  T_INT4 n = T_GPA_COUNT(names);
  for (T_INT4 i = 0; i < n; ++i) {
    // Every item is checked before anything is allocated, so a null in the middle leaves nothing
    // to clean up and the message keeps its old list.
    if (T_GPA_ITEM(names, i) == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  }
  T_STR *list = nullptr;
  if (n > 0) {
    list = static_cast<T_STR *>(T_MALLOC(sizeof(T_STR) * n, "string list"));
    for (T_INT4 i = 0; i < n; ++i) {
      auto name = static_cast<T_STR>(T_GPA_ITEM(names, i));
      // With copy false the message takes over the caller's strings and will free them with the
      // list. The array around them is new in both cases, so names itself stays with the caller.
      list[i] = copy ? TutStrDup(name) : name;
    }
  }
  // The old strings are freed only now, after the copies exist. That allows an array filled by
  // TipcMsgGetDestServerList to be given back with copy set to true.
  replace_list(&msg->dest_server_list, &msg->num_dest_servers, list, n);
  return T_TRUE;
}

T_BOOL TipcMsgSetDestServer(T_IPC_MSG msg, T_STR name, T_BOOL copy) {
  if (!msg_writable(msg)) return T_FALSE;
  if (name == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (!is_bool(copy)) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  // The arguments are evaluated before the call, so a copy of name is complete before the old list
  // is freed. With copy false the message becomes the owner of name.
  replace_list(&msg->dest_server_list, &msg->num_dest_servers, one_entry_list(copy ? TutStrDup(name) : name),
               1);
  return T_TRUE;
}

T_BOOL TipcMsgGetScopeList(T_IPC_MSG msg, T_STR **list_return, T_INT4 *count_return) {
  if (!msg_valid(msg)) return T_FALSE;
  return get_list(msg, msg->scope_list, msg->num_scopes, list_return, count_return);
}

T_BOOL TipcMsgSetScopeList(T_IPC_MSG msg, T_STR *list, T_INT4 count) {
  if (!msg_valid(msg)) return T_FALSE;
  return set_owned_list(msg, &msg->scope_list, &msg->num_scopes, list, count);
}

T_BOOL TipcMsgSetScope(T_IPC_MSG msg, T_CONST_STR scope) {
  if (!msg_writable(msg)) return T_FALSE;
  if (scope == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // Replaces the whole list with one scope. The string is duplicated first, so scope may point
  // into the list being replaced.
  replace_list(&msg->scope_list, &msg->num_scopes, one_entry_list(TutStrDup(scope)), 1);
  return T_TRUE;
}

T_BOOL TipcMsgGetReadOnly(T_IPC_MSG msg, T_BOOL *read_only_return) {
  return get_value(msg, read_only_return, [&] { return msg->read_only ? T_TRUE : T_FALSE; });
}

T_BOOL TipcMsgGetIntFormat(T_IPC_MSG msg, T_INT4 *int_format_return) {
  return get_value(msg, int_format_return, [&] { return msg->int_format; });
}

T_BOOL TipcMsgGetRealFormat(T_IPC_MSG msg, T_INT4 *real_format_return) {
  return get_value(msg, real_format_return, [&] { return msg->real_format; });
}

T_BOOL TipcMsgGetCharFormat(T_IPC_MSG msg, T_INT2 *char_format_return) {
  return get_value(msg, char_format_return, [&] { return msg->char_format; });
}

// Asks only that the message is valid, not that it is writable. This value is the target format
// for reads: string and character fields are converted to it when they are read.
T_BOOL TipcMsgSetCharFormat(T_IPC_MSG msg, T_INT2 char_format) {
  if (!msg_valid(msg)) return T_FALSE;
  msg->char_format = char_format;
  return T_TRUE;
}

T_BOOL TipcMsgGetCurrent(T_IPC_MSG msg, T_INT4 *index_return) {
  if (!get_ok(msg, index_return)) return T_FALSE;
  // The position is kept as a byte offset into the descriptors, so dividing by the descriptor size
  // gives the field index. An offset of two descriptors gives index 2, the third field.
  T_INT4 index = msg->field_data_buf.current / static_cast<T_INT4>(sizeof(T_IPC_MSG_FIELD_STRUCT));
  // After the last field has been read the index equals num_fields. The caller then gets 0
  // together with the end-of-message error.
  if (index >= msg->num_fields) {
    *index_return = 0;
    return qs::fail(T_ERR_MSG_EOM, T_FALSE);
  }
  *index_return = index;
  return T_TRUE;
}

T_BOOL TipcMsgSetCurrent(T_IPC_MSG msg, T_INT4 index) {
  if (!msg_valid(msg)) return T_FALSE;
  // The index must name an existing field. An empty message therefore refuses even index 0, and
  // the end position cannot be set this way.
  if (index < 0 || index >= msg->num_fields) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  msg->field_data_buf.current = index * static_cast<T_INT4>(sizeof(T_IPC_MSG_FIELD_STRUCT));
  return T_TRUE;
}

T_BOOL TipcMsgGetNumFields(T_IPC_MSG msg, T_INT4 *num_return) {
  return get_value(msg, num_return, [&] { return msg->num_fields; });
}

T_BOOL TipcMsgSetNumFields(T_IPC_MSG msg, T_INT4 num) {
  if (!msg_writable(msg)) return T_FALSE;
  if (num < 0) return qs::fail(T_ERR_VAL_TOO_SMALL, T_FALSE);
  if (num == msg->num_fields) return T_TRUE;
  // The count can only shrink, since a larger one would expose descriptors that were never filled.
  if (num > msg->num_fields) return qs::fail(T_ERR_VAL_TOO_LARGE, T_FALSE);
  // The dropped fields are released while num_fields still has the old value, because it is the
  // end of the range to destroy.
  if (msg->fragmented) TipcMsgDestroyFragRangeInternal(msg, num, msg->num_fields);
  if (num == 0) {
    msg->field_data_buf.size = 0;
    msg->variable_data_buf.size = 0;
  } else {
    msg->field_data_buf.size = num * static_cast<T_INT4>(sizeof(T_IPC_MSG_FIELD_STRUCT));
    T_IPC_MSG_FIELD fields = qs::ipc::msg_fields(msg);
    for (T_INT4 i = num; i < msg->num_fields; ++i) {
      // The first dropped field stored at an offset marks where the kept variable data ends. If
      // fields 1 and 2 are dropped and only field 2 has an offset, say 24, the size becomes 24. If
      // none has one, the size stays as it was. The dropped descriptors can still be read here
      // because only the buffer's size was lowered.
      if (fields[i].flags & T_MSG_FIELD_OFFSET) {
        msg->variable_data_buf.size = fields[i].value.offset;
        break;
      }
    }
  }
  msg->num_fields = num;
  return T_TRUE;
}

T_BOOL TipcMsgGetDeliveryMode(T_IPC_MSG msg, T_IPC_DELIVERY_MODE *mode_return) {
  return get_value(msg, mode_return, [&] { return static_cast<T_IPC_DELIVERY_MODE>(msg->delivery_mode); });
}

T_BOOL TipcMsgSetDeliveryMode(T_IPC_MSG msg, T_IPC_DELIVERY_MODE mode) {
  if (!msg_writable(msg)) return T_FALSE;
  // The mode is judged against the type the message has now, so the type should be set before the
  // mode.
  if (!qs::ipc::delivery_mode_settable(msg->type, mode)) return T_FALSE;
  msg->delivery_mode = static_cast<int8_t>(mode);
  return T_TRUE;
}

T_BOOL TipcMsgGetLbMode(T_IPC_MSG msg, T_IPC_LB_MODE *mode_return) {
  return get_value(msg, mode_return, [&] { return static_cast<T_IPC_LB_MODE>(msg->lb_mode); });
}

T_BOOL TipcMsgSetLbMode(T_IPC_MSG msg, T_IPC_LB_MODE mode) {
  if (!msg_writable(msg)) return T_FALSE;
  // The range test relies on T_IPC_LB_NONE and T_IPC_LB_SORTED being the first and last modes.
  if (mode < T_IPC_LB_NONE || mode > T_IPC_LB_SORTED) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  msg->lb_mode = mode;
  return T_TRUE;
}

T_BOOL TipcMsgGetHeaderStrEncode(T_IPC_MSG msg, T_BOOL *flag_return) {
  return get_value(msg, flag_return, [&] { return msg->header_encode ? T_TRUE : T_FALSE; });
}

T_BOOL TipcMsgSetHeaderStrEncode(T_IPC_MSG msg, T_BOOL flag) {
  if (msg == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (!is_bool(flag)) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  if (!msg_writable(msg)) return T_FALSE;
  msg->header_encode = static_cast<int8_t>(flag);
  return T_TRUE;
}

T_BOOL TipcMsgGetResendMode(T_IPC_MSG msg, T_BOOL *resend_return) {
  return get_value(msg, resend_return, [&] { return msg->resend_mode; });
}

T_BOOL TipcMsgSetResendMode(T_IPC_MSG msg, T_BOOL resend) {
  if (!msg_writable(msg)) return T_FALSE;
  if (!is_bool(resend)) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  msg->resend_mode = static_cast<int8_t>(resend);
  return T_TRUE;
}

T_BOOL TipcMsgGetUserProp(T_IPC_MSG msg, T_INT4 *user_prop_return) {
  return get_value(msg, user_prop_return, [&] { return msg->user_prop; });
}

T_BOOL TipcMsgSetUserProp(T_IPC_MSG msg, T_INT4 user_prop) {
  return set_value(msg, [&] { msg->user_prop = user_prop; });
}

T_BOOL TipcMsgGetRecvConn(T_IPC_MSG msg, T_IPC_CONN *conn_return) {
  // A message without an acknowledgement record yields a null connection, and the call still
  // succeeds.
  return get_value(msg, conn_return, [&] { return msg->conn_ack != nullptr ? msg->conn_ack->conn : nullptr; });
}

T_BOOL TipcMsgSetRecvConn(T_IPC_MSG msg, T_IPC_CONN conn) {
  if (!msg_writable(msg)) return T_FALSE;
  const qs::ipc::ConnServices *svc = qs::ipc::conn_services();
  // Without the connection layer no connection exists that could be given here.
  if (conn != nullptr && svc == nullptr) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  // The old record goes first in all cases, so passing a null connection is the way to detach the
  // message.
  if (msg->conn_ack != nullptr) qs::ipc::conn_ack_free(msg);
  if (conn == nullptr) return T_TRUE;
  auto *ack = static_cast<T_IPC_CONN_ACK>(T_CALLOC(sizeof(T_IPC_CONN_ACK_STRUCT), "conn ack"));
  ack->conn = conn;
  ack->msg = msg;
  // The record gets its own copy of the sender and of the sequence number. Changing the number in
  // the message later does not change the one in the record.
  ack->sender = msg->sender != nullptr ? TutStrDup(msg->sender) : nullptr;
  ack->seq_num = msg->seq_num;
  T_DEQUE list = svc->ack_list(conn);
  T_PTR last = TutDqLast(list);
  // New records go to the end of the connection's list. In an empty list there is no last element,
  // so the list head serves as the left neighbour.
  TutDqRightInsert(ack, last != nullptr ? last : list);
  msg->conn_ack = ack;
  return T_TRUE;
}

T_BOOL TipcMsgGetSeqNum(T_IPC_MSG msg, T_INT4 *seq_num_return) {
  return get_value(msg, seq_num_return, [&] { return msg->seq_num; });
}

T_BOOL TipcMsgSetSeqNum(T_IPC_MSG msg, T_INT4 seq_num) {
  return set_value(msg, [&] { msg->seq_num = seq_num; });
}

T_BOOL TipcMsgGetSrvSeqNum(T_IPC_MSG msg, T_INT4 *seq_num_return) {
  return get_value(msg, seq_num_return, [&] { return msg->server_seq_num; });
}

T_BOOL TipcMsgSetSrvSeqNum(T_IPC_MSG msg, T_INT4 seq_num) {
  return set_value(msg, [&] { msg->server_seq_num = seq_num; });
}

T_BOOL TipcMsgGetDeliveryTimeout(T_IPC_MSG msg, T_REAL8 *timeout_return) {
  if (msg == nullptr || timeout_return == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  *timeout_return = msg->delivery_timeout;
  return T_TRUE;
}

T_BOOL TipcMsgSetDeliveryTimeout(T_IPC_MSG msg, T_REAL8 timeout) {
  if (msg == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // Written as a negated comparison so that a NaN, for which every ordered comparison is false, is
  // refused along with negative values.
  if (!(timeout >= 0.0)) return qs::fail(T_ERR_VAL_TOO_SMALL, T_FALSE);
  msg->delivery_timeout = timeout;
  return T_TRUE;
}

T_BOOL TipcMsgGetDataSize(T_IPC_MSG msg, T_INT4 *size_return) {
  return get_value(msg, size_return, [&] { return msg->field_data_buf.size; });
}

T_BOOL TipcMsgGetDataPtr(T_IPC_MSG msg, T_PTR *data_return) {
  return get_value(msg, data_return, [&] { return msg->field_data_buf.data; });
}

T_BOOL TipcMsgGetDataMax(T_IPC_MSG msg, T_INT4 *max_return) {
  return get_value(msg, max_return, [&] { return msg->field_data_buf.max; });
}

T_BOOL TipcMsgSetDataMax(T_IPC_MSG msg, T_INT4 max) {
  if (!msg_writable(msg)) return T_FALSE;
  T_IPC_BUF_STRUCT *fb = &msg->field_data_buf;
  // The buffer can only grow; asking for less than the present capacity is an error, not a shrink.
  if (max < 0 || max < fb->max) return qs::fail(T_ERR_VAL_TOO_SMALL, T_FALSE);
  if (max == fb->max) return T_TRUE;
  T_INT4 rounded = TutRoundUpToPowerOf2(max);
  // Past the largest power of two an int4 holds the rounding wraps; keep the request then.
  if (rounded < max) rounded = max;
  // The block may move, so a pointer obtained earlier from TipcMsgGetDataPtr must be fetched
  // again. Only the capacity changes, not the size in use.
  fb->data = T_REALLOC(fb->data, rounded, "message buffer");
  fb->max = rounded;
  return T_TRUE;
}

}  // extern "C"
