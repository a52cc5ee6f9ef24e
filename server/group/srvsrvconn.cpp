// Server connections: the read loop of a direct server, sending to one server over its first
// hop or to every direct server, flushing with one write-readiness wait, the handlers of the
// group's acknowledgements, topology announcements and control, and the announcements this
// server sends when servers and connections come and go.
#include <string>
#include <vector>

#include "group.h"
#include "../srvfwd.h"

namespace {

using qs::srv::group::bad_msg;
using qs::srv::group::Fields;
using qs::srv::group::read_fields;
using qs::srv::group::is_self;
using qs::srv::group::self_name;

// Callers check the result for null before appending fields, and they own the message: each
// destroys it once it has been handed to the send.
T_IPC_MSG new_msg(T_INT4 type) { return TipcMsgCreate(TipcMtLookupByNum(type)); }

// The link name of this server's connection to a direct server.
std::string conn_name_of(T_SRV_SERVER server) { return qs::srv::group::conn_link_name(server->conn); }

// The bytes a message adds to a connection's waiting output, at most (its data and a header).
constexpr uint64_t kPacketOverhead = 168;

// A server link whose waiting output would pass _server_server_max_buffer (0: no limit) is
// dropped as a client is past client_max_buffer: its server is marked, and the end of the pass
// closes the link (and reconnects where server_names say so).
// A message's descriptors and data count by the bytes its two buffers hold.
bool link_over_max_buffer(T_SRV_SERVER server, uint64_t field_bytes) {
  static qs::OptionNumMemo max_buffer("_server_server_max_buffer", 10000000.0);
  const T_REAL8 limit = max_buffer.get();
  if (!(limit > 0.0)) return false;
  // With the default limit of 10000000, a link that has 9999000 bytes waiting and gets a message
  // of 900 field bytes is estimated at 9999000 + 900 + 168 = 10000068, so the message is refused.
  // An estimate equal to the limit still passes.
  const uint64_t estimate =
      static_cast<uint64_t>(qs::ipc::conn_write_pending(server->first_hop_conn)) + field_bytes + kPacketOverhead;
  if (static_cast<T_REAL8>(estimate) <= limit) return false;
  // The output waits on the first-hop link, which for an indirect server belongs to another,
  // direct server. That one is marked, because closing its link is what frees the buffer. The
  // addressed server itself is marked only when no direct server is found behind it.
  T_SRV_SERVER hop = qs::srv::group::first_hop_server(server);
  if (hop == nullptr) hop = server;
  // The flag doubles as a memory that the warning was given, so further sends to the full link
  // before it is closed do not print it again.
  if (!hop->destroy_flag) {
    TutWarning("Server <%s> buffer %ld > maxbuffer %ld: dropping server.\n", hop->name, static_cast<long>(estimate),
               static_cast<long>(limit));
  }
  hop->destroy_flag = T_TRUE;
  return true;
}

// A send on the server's first-hop link (send(link) true when it went): refused past
// _server_server_max_buffer, the server marked for destruction when it fails, flow control told
// of what waits on the link.
template <typename Send>
bool link_send(T_SRV_SERVER server, uint64_t field_bytes, Send send) {
  // For a direct server this is its own connection, for an indirect one the connection of the
  // server that leads to it, and null while no path is known.
  T_IPC_CONN link = server->first_hop_conn;
  if (link != nullptr && link_over_max_buffer(server, field_bytes)) return qs::fail(T_ERR_VAL_TOO_LARGE, false);
  if (link == nullptr || !send(link)) {
    // Here the addressed server is marked, not the first hop. A missing link reports
    // T_ERR_DOESNT_EXIST, while a failed send passes on the error number the send left behind.
    server->destroy_flag = T_TRUE;
    return qs::fail(link == nullptr ? T_ERR_DOESNT_EXIST : TutErrNumGet(), false);
  }
  qs::srv::flow::queued_for_link(link);
  return true;
}

// One turn of a direct server's link: one read when nothing waits in its queue, then what is
// queued is processed; a message that made a receiver hold the link back ends the turn (the
// rest waits in the queue until the receiver drained).  False when the link failed.
bool read_link(T_SRV_SERVER server) {
  T_IPC_CONN conn = server->conn;
  // Messages left over from a turn that was held back are processed before anything more is read,
  // which keeps their order and bounds what piles up in the queue.
  if (conn->num_queued == 0) {
    // What the other server forwards of the usual kind is routed as it is read (srvfwd.h).
    qs::ipc::conn_set_frame_router(conn, qs::srv::fwd::route_server_frame, server, TsrvCbServerClientRouteMsg);
    // The zero timeout makes this a poll: the server's loop must not wait for one peer.
    const bool read = TipcConnRead(conn, 0.0) != T_FALSE;
    // The router is set for this one read and taken off on success and failure alike, before the
    // result is looked at.
    qs::ipc::conn_set_frame_router(conn, nullptr, nullptr);
    if (!read) {
      const T_INT4 err = TutErrNumGet();
      // Finding nothing to read is no failure. The queue was empty on entry, so there is nothing
      // to process either and the turn ends here.
      return err == T_ERR_TIMEOUT_REACHED || err == T_ERR_WOULD_BLOCK;
    }
  }
  // A receiver that routed packets filled holds the rest back already.  The subscriptions the
  // other server gives up in what was read (its client left) go in one batch.
  qs::srv::RemovalBatch removals;
  // The conditions are tested again for each message, since processing one can mark this server
  // for destruction or fill a receiver. What stays in the queue is picked up by the next turn.
  while (conn->num_queued > 0 && !server->destroy_flag && !qs::srv::flow::held(server)) {
    T_IPC_MSG msg = TipcConnMsgNext(conn, 0.0);
    if (msg == nullptr) break;
    // This runs the callbacks that srvServerCreateAllCb put on the connection. The message was
    // taken out of the queue, so it is destroyed here once they have returned.
    TipcConnMsgProcess(conn, msg);
    TipcMsgDestroy(msg);
    if (qs::srv::flow::held(server)) break;
  }
  return true;
}

// Delivers a message of a server handler that is not for this server's own handling.
void pass_on(T_SRV_SERVER to, T_IPC_MSG msg) {
  // The result of the send is dropped on purpose: link_send has already marked the server if its
  // link failed, and the handler that relays has nobody to report to.
  qs::ErrStateGuard keep;
  TsrvServerMsgSend(to, msg);
}

}  // namespace

namespace qs::srv::group {

// A missing name becomes an empty string, so callers can compare it or append it to a message
// without a null check.
const char *self_name() {
  const char *s = TipcSubjectGetUnique();
  return s != nullptr ? s : "";
}

// While this server has no name yet, nothing counts as itself, not even an empty name. The
// comparison ignores case, as the server lookups do.
bool is_self(const char *name) { return name != nullptr && *self_name() != '\0' && TutStrCmpi(name, self_name()) == 0; }

// Gives null when the callback data or its message is missing or invalid. The handlers below call
// this first and return at once on null.
T_IPC_MSG msg_of(T_CB_DATA data) {
  auto *cb_data = reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data);
  return cb_data != nullptr && qs::ipc::msg_valid(cb_data->msg) ? cb_data->msg : nullptr;
}

T_REAL8 num_option(const char *name, T_REAL8 dflt) {
  T_REAL8 value = dflt;
  qs::ErrStateGuard keep;
  // Any outcome other than a proper value puts the default back, whatever the read may have left
  // in value.
  if (qs::option_num(name, dflt, &value) != qs::OptionRead::kValue) value = dflt;
  return value;
}

// The pointer belongs to the link and dies with it, so code that closes the connection must copy
// the name first, as destroy_direct does. A missing part anywhere on the way gives an empty
// string.
const char *conn_link_name(T_IPC_CONN conn) {
  return conn != nullptr && conn->link != nullptr && conn->link->name != nullptr ? conn->link->name : "";
}

// Only the "local" driver is looked at closely: an address such as "dir/x" is refused because of
// its slash, while "x" is accepted. A name that does not split into parts is let through here and
// left to later code.
bool peer_link_name_ok(const char *name, const char *from) {
  if (name == nullptr) return false;
  qs::ipc::LinkNameParts parts;
  if (!qs::ipc::split_link_name(name, &parts)) return true;
  if (TutStrCmpi(parts.driver.c_str(), "local") != 0 || parts.address.find('/') == std::string::npos) return true;
  TutWarning("Link name <%s> from %s names a path outside the socket directory: dropped.\n", name, from);
  return false;
}

void bad_msg(T_IPC_MSG msg, const char *warning) { qs::srv::report_request(nullptr, warning, msg); }

// Reads a message by a spec with one letter per field and sorts the values by type, so an index
// counts only fields of the same letter: in "sssissha" the fifth field is strs[3], not strs[4].
// String fields are stored as the pointers the message returns, without a copy. After a failure
// out may be partly filled and must not be used.
bool read_fields(T_IPC_MSG msg, const char *spec, Fields *out) {
  qs::ErrStateGuard keep;
  T_INT4 count = 0;
  // The count must match exactly, so "sssissha" takes a message of eight fields and refuses one
  // with seven or nine.
  if (!TipcMsgGetNumFields(msg, &count) || count != static_cast<T_INT4>(std::char_traits<char>::length(spec))) return false;
  // Reading starts from the first field even if someone has already read part of the message. An
  // empty message has no field 0 to go to.
  if (count > 0 && !TipcMsgSetCurrent(msg, 0)) return false;
  for (const char *c = spec; *c != '\0'; ++c) {
    switch (*c) {
      case 's': {
        T_STR s = nullptr;
        if (!TipcMsgNextStr(msg, &s) || s == nullptr) return false;
        out->strs.push_back(s);
        break;
      }
      case 'i': {
        T_INT4 v = 0;
        if (!TipcMsgNextInt4(msg, &v)) return false;
        out->ints.push_back(v);
        break;
      }
      case 'h': {
        T_INT2 v = 0;
        if (!TipcMsgNextInt2(msg, &v)) return false;
        out->shorts.push_back(v);
        break;
      }
      case 'a': {
        T_STR *a = nullptr;
        T_INT4 n = 0;
        if (!TipcMsgNextStrArray(msg, &a, &n) || n < 0 || (n > 0 && a == nullptr)) return false;
        // One null element refuses the whole message, so callers can compare and copy the names
        // without checking each.
        for (T_INT4 i = 0; i < n; ++i)
          if (a[i] == nullptr) return false;
        out->arrays.emplace_back(a, a + n);
        break;
      }
      case 'I': {
        T_INT4 *a = nullptr;
        T_INT4 n = 0;
        if (!TipcMsgNextInt4Array(msg, &a, &n) || n < 0 || (n > 0 && a == nullptr)) return false;
        out->int4_arrays.emplace_back(a, a + n);
        break;
      }
      case 'H': {
        T_INT2 *a = nullptr;
        T_INT4 n = 0;
        if (!TipcMsgNextInt2Array(msg, &a, &n) || n < 0 || (n > 0 && a == nullptr)) return false;
        out->int2_arrays.emplace_back(a, a + n);
        break;
      }
      // The dot reads nothing and must therefore move the position itself: in "s.i" it stands at
      // index 1 and makes field 2 the current one. As the last letter it has no next field to move
      // to.
      case '.':
        // A field whose type does not matter: passed over.
        if (c[1] != '\0' && !TipcMsgSetCurrent(msg, static_cast<T_INT4>(c - spec) + 1)) return false;
        break;
      default:
        return false;
    }
  }
  return true;
}

// Flushes under a temporary write timeout taken from server_connect_timeout, 10 seconds by
// default. The connection's own timeout is put back whether or not the flush went through.
bool flush_bounded(T_IPC_CONN conn) {
  if (conn == nullptr) return false;
  T_REAL8 saved = 0.0;
  TipcConnGetTimeout(conn, T_IPC_TIMEOUT_WRITE, &saved);
  TipcConnSetTimeout(conn, T_IPC_TIMEOUT_WRITE, num_option("server_connect_timeout", 10.0));
  bool ok = TipcConnFlush(conn) != T_FALSE;
  TipcConnSetTimeout(conn, T_IPC_TIMEOUT_WRITE, saved);
  return ok;
}


// Gives one entry per connection in the table, in table order; a connection without a link name
// contributes an empty string.
std::vector<std::string> own_conn_names() {
  std::vector<std::string> names;
  if (TsrvConnTable == nullptr) return names;
  for (T_INT4 i = 0; i < T_GPA_COUNT(TsrvConnTable); ++i)
    names.emplace_back(conn_link_name(static_cast<T_SRV_CONN>(T_GPA_ITEM(TsrvConnTable, i))->conn));
  return names;
}

}  // namespace qs::srv::group

namespace qs::srv {

// Sends prepared bytes instead of a message. It goes through link_send like TsrvServerMsgSend, so
// the buffer limit, the marking on failure and flow control apply in the same way; field_bytes
// serves only the size estimate.
bool server_packet_send(T_SRV_SERVER server, const void *bytes, T_INT4 n, T_INT4 field_bytes,
                        const qs::ipc::CountingEncode &counting) {
  if (server->destroy_flag) return qs::fail(T_ERR_VAL_INVALID, false);
  return link_send(server, static_cast<uint64_t>(field_bytes),
                   [&](T_IPC_CONN link) { return qs::ipc::conn_packet_send(link, bytes, n, counting); });
}

}  // namespace qs::srv

extern "C" {

void TsrvServerReadDf(T_PTR /*conn*/, T_IPC_SESSION_DISPATCH_DATA /*data*/, T_PTR arg) {
  auto server = static_cast<T_SRV_SERVER>(arg);
  if (server == nullptr || server->conn == nullptr) return;
  // A link held back by a receiver is read again once the receiver drained.
  if (qs::srv::flow::held(server)) return;
  // While busy is set, TsrvServerDestroy only marks the record. Without it, a handler run by
  // read_link could free the server that is still being read.
  server->busy = T_TRUE;
  bool read_ok;
  {
    qs::srv::flow::ReadingScope reading(server);
    read_ok = read_link(server);
  }
  if (!read_ok) {
    T_INT4 err = TutErrNumGet();
    if (err != T_ERR_TIMEOUT_REACHED && err != T_ERR_WOULD_BLOCK) {
      // A peer that closes its end is an ordinary event and is not reported. The environment
      // variable silences the other errors too, but the server is dropped in either case.
      if (err != T_ERR_END_OF_FILE && !qs::env_set("QSSERVER_IGNORE_MAIN_LOOP_ERROR")) {
        TutWarning("TipcConnMainLoop failed with error code %ld\n", static_cast<long>(err));
        TutPerror("TipcConnMainLoop");
      }
      // Since busy is still set, this call only sets destroy_flag; the real destruction follows
      // below.
      TsrvServerDestroy(server, T_TRUE);
    }
  }
  server->busy = T_FALSE;
  // This carries out both the failure above and any destruction requested during the turn. The
  // record may be freed by it, so nothing may use server afterwards.
  if (server->destroy_flag) TsrvServerDestroy(server, T_TRUE);
}

// Does nothing itself: TsrvServerFlush hands it to flush_or_wait as the write handler, and the
// writing is done on that path.
void TsrvServerWriteDf(T_PTR /*conn*/, T_IPC_SESSION_DISPATCH_DATA /*data*/, T_PTR /*arg*/) {}

T_BOOL TsrvServerMsgSend(T_SRV_SERVER server, T_IPC_MSG msg) {
  if (server == nullptr || msg == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (!qs::ipc::msg_valid(msg)) return qs::fail(T_ERR_MSG_INVALID, T_FALSE);
  if (server->destroy_flag) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  // Only empty fields are filled in, so a relayed message keeps its first sender and destination.
  // The values stay on the message after the call, which matters when it is sent again to another
  // server. The caller still owns the message.
  if (msg->dest == nullptr) TipcMsgSetDest(msg, server->name);
  if (msg->sender == nullptr) TipcMsgSetSender(msg, self_name());
  if (msg->sender_server == nullptr) TipcMsgSetSenderServer(msg, self_name());
  const uint64_t field_bytes =
      static_cast<uint64_t>(msg->field_data_buf.size) + static_cast<uint64_t>(msg->variable_data_buf.size);
  return link_send(server, field_bytes, [&](T_IPC_CONN link) { return TipcConnMsgSend(link, msg) != T_FALSE; })
             ? T_TRUE
             : T_FALSE;
}

T_BOOL TsrvServerMsgSendProject(T_SRV_SERVER server, T_IPC_MSG msg, T_STR project) {
  if (server == nullptr || msg == nullptr || project == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (!qs::ipc::msg_valid(msg)) return qs::fail(T_ERR_MSG_INVALID, T_FALSE);
  // A message that already names a project is refused, because the loan below would overwrite that
  // name.
  if (msg->app != nullptr) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  msg->app = project;
  T_BOOL ok = TsrvServerMsgSend(server, msg);
  // The message only borrows the caller's string for the send. Clearing the field on success and
  // failure alike keeps the message from pointing at, or later freeing, a string it does not own.
  msg->app = nullptr;
  return ok;
}

T_BOOL TsrvServerFlush(T_SRV_SERVER server) {
  if (server == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (server->destroy_flag) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  // An indirect server has no link of its own; its output waits on the link of its first hop and
  // goes out when that server is flushed.
  if (server->conn == nullptr) return T_TRUE;
  // Output written on another path (the answer to the other server's keep-alive call flushes
  // the whole link) drains the link as well: the publishers it held go on.
  if (qs::ipc::conn_write_pending(server->conn) == 0) {
    qs::srv::flow::link_drained(server->conn);
    return T_TRUE;
  }
  if (qs::srv::flush_or_wait(server->conn, &server->write_sess_obj, TsrvServerWriteDf, T_SRV_PRIORITY_SERVER) ==
      qs::srv::FlushOutcome::kFailed) {
    // The failure is dealt with here, so the result is still T_TRUE. The record may be gone after
    // this call, hence the return without another look at it.
    TsrvServerDestroy(server, T_TRUE);
    return T_TRUE;
  }
  qs::srv::flow::link_drained(server->conn);
  return T_TRUE;
}

T_BOOL TsrvServerDirectMsgSend(T_IPC_MSG msg, T_SRV_SERVER except_server) {
  if (msg == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (!qs::ipc::msg_valid(msg)) return qs::fail(T_ERR_MSG_INVALID, T_FALSE);
  if (TsrvDirectServerTable == nullptr) return T_TRUE;
  // The loop walks a copy of the table, so it does not depend on the table staying as it is during
  // the sends.
  std::vector<T_SRV_SERVER> servers;
  for (T_INT4 i = 0; i < T_GPA_COUNT(TsrvDirectServerTable); ++i)
    servers.push_back(static_cast<T_SRV_SERVER>(T_GPA_ITEM(TsrvDirectServerTable, i)));
  for (T_SRV_SERVER server : servers) {
    // Besides the excluded server, the one named as the sender is passed over, so a message does
    // not go straight back to where it came from.
    if (server == except_server || (msg->sender != nullptr && TutStrCmpi(server->name, msg->sender) == 0)) continue;
    // The destination is overwritten for each server, because TsrvServerMsgSend fills it only when
    // it is empty and would keep the previous server's name.
    TipcMsgSetDest(msg, server->name);
    pass_on(server, msg);
  }
  return T_TRUE;
}

T_BOOL TsrvServerDirectFlush(void) {
  if (TsrvDirectServerTable == nullptr) return T_TRUE;
  for (T_INT4 i = T_GPA_COUNT(TsrvDirectServerTable) - 1; i >= 0; --i) {
    // A failed flush destroys a server and can take others out of the table with it. If three
    // shrink to one while index 2 is flushed, index 1 no longer exists and is passed over.
    if (i >= T_GPA_COUNT(TsrvDirectServerTable)) continue;
    qs::ErrStateGuard keep;
    TsrvServerFlush(static_cast<T_SRV_SERVER>(T_GPA_ITEM(TsrvDirectServerTable, i)));
  }
  return T_TRUE;
}

void srvCbOptionCopyTimeout(T_PTR /*option*/, T_CB_DATA data, T_PTR arg) {
  auto *change = reinterpret_cast<T_OPTION_CHANGE_CB_DATA>(data);
  if (change == nullptr || change->value == nullptr || TsrvDirectServerTable == nullptr) return;
  const T_REAL8 value = *static_cast<T_REAL8 *>(change->value);
  // The callback argument is the timeout kind itself, stored as a number in the pointer, so one
  // function serves several options. It updates the links that exist now; set_direct reads the
  // options for new ones.
  const auto kind = static_cast<T_IPC_TIMEOUT>(reinterpret_cast<uintptr_t>(arg));
  for (T_INT4 i = 0; i < T_GPA_COUNT(TsrvDirectServerTable); ++i) {
    auto server = static_cast<T_SRV_SERVER>(T_GPA_ITEM(TsrvDirectServerTable, i));
    qs::ErrStateGuard keep;
    if (server->conn != nullptr) TipcConnSetTimeout(server->conn, kind, value);
  }
}

// Tells a handler whether to act on a group message. Number 0 means an unsequenced message, which
// is accepted at once. Otherwise the message is routed, acknowledged to its sending server and
// checked for being a repeat; T_FALSE tells the handler to stop.
T_BOOL TsrvCbServerGroupMsgCheck(T_IPC_MSG msg) {
  if (msg == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (msg->server_seq_num == 0) return T_TRUE;
  if (!TsrvServerRouteMsg(msg)) return T_FALSE;
  T_SRV_SERVER sender = nullptr;
  {
    qs::ErrStateGuard keep;
    if (msg->sender_server != nullptr) sender = TsrvServerLookup(msg->sender_server);
  }
  if (sender == nullptr) return T_FALSE;
  // The acknowledgement goes out before the check for duplicates: a repeat may mean that the first
  // acknowledgement was lost, and the sender needs another one to stop waiting.
  T_IPC_MSG ack = new_msg(T_MT_SRV_GMD_ACK);
  if (ack != nullptr) {
    TipcMsgAppendInt4(ack, msg->server_seq_num);
    TipcMsgSetSender(ack, self_name());
    TipcMsgSetDest(ack, sender->name);
    qs::ErrStateGuard keep;
    if (!TsrvServerMsgSend(sender, ack))
      TutWarning("TsrvCbServerGroupMsgCheck: could not send ack %ld to %s\n", static_cast<long>(msg->server_seq_num),
                 sender->name);
    TipcMsgDestroy(ack);
  }
  T_BOOL dup = T_FALSE;
  TsrvServerMsgCheckDup(sender, msg, &dup);
  return dup ? T_FALSE : T_TRUE;
}

void TsrvCbServerSrvGmdAck(T_PTR /*conn*/, T_CB_DATA data, T_PTR /*arg*/) {
  T_IPC_MSG msg = qs::srv::group::msg_of(data);
  if (msg == nullptr) return;
  // An acknowledgement for another server is relayed if that server is known; one without a
  // destination is dropped.
  if (msg->dest == nullptr || !is_self(msg->dest)) {
    qs::ErrStateGuard keep;
    if (msg->dest != nullptr) {
      if (T_SRV_SERVER to = TsrvServerLookup(msg->dest)) pass_on(to, msg);
    }
    return;
  }
  T_SRV_SERVER from = nullptr;
  {
    qs::ErrStateGuard keep;
    if (msg->sender != nullptr) from = TsrvServerLookup(msg->sender);
  }
  if (from == nullptr) return;
  Fields f;
  if (!read_fields(msg, "i", &f)) {
    bad_msg(msg, "TsrvCbServerSrvGmdAck: could not parse message.\n");
    return;
  }
  qs::ErrStateGuard keep;
  // The pair of acknowledging server and sequence number finds the entry that was waiting. A
  // second acknowledgement finds none and changes nothing.
  if (T_SRV_SERVER_RECV_ACK recv_ack = TsrvServerRecvAckLookup(from, f.ints[0])) TsrvServerRecvAckDestroy(recv_ack);
}

void TsrvCbServerServerCreate(T_PTR /*conn*/, T_CB_DATA data, T_PTR /*arg*/) {
  T_IPC_MSG msg = qs::srv::group::msg_of(data);
  if (msg == nullptr || !TsrvCbServerGroupMsgCheck(msg)) return;
  Fields f;
  if (!read_fields(msg, "sssissha", &f)) {
    bad_msg(msg, "TsrvCbServerServerCreate: Bad msg from server.\n");
    TutErrNumSet(T_ERR_MSG_CORRUPT);
    return;
  }
  // The array only borrows the names from the message; TsrvServerCreateIndirect copies what it
  // keeps, so the array is destroyed without freeing its items. If no name passes the filter, the
  // creation is refused for its empty list.
  T_PTR_ARY names = TutPtrAryCreate(4);
  for (const char *name : f.arrays[0])
    if (qs::srv::group::peer_link_name_ok(name, "a srv_server_create announcement"))
      TutPtrAryAppend(names, const_cast<char *>(name), nullptr);
  {
    qs::ErrStateGuard keep;
    TsrvServerCreateIndirect(f.strs[0], f.strs[1], f.strs[2], f.ints[0], f.strs[3], f.strs[4], f.shorts[0], names);
  }
  TutPtrAryDestroy(names, nullptr, nullptr);
}

void TsrvCbServerConnCreate(T_PTR /*conn*/, T_CB_DATA data, T_PTR /*arg*/) {
  T_IPC_MSG msg = qs::srv::group::msg_of(data);
  if (msg == nullptr || !TsrvCbServerGroupMsgCheck(msg)) return;
  Fields f;
  if (!read_fields(msg, "sss", &f)) {
    bad_msg(msg, "TsrvCbServerConnCreate: could not parse message.\n");
    return;
  }
  {
    qs::ErrStateGuard keep;
    TsrvServerConnCreate(f.strs[0], f.strs[1], f.strs[2]);
  }
  // A new link may open a path for guaranteed messages that could not be delivered before, so they
  // are sent again after a sequenced announcement.
  if (msg->server_seq_num != 0 && !TsrvGmdResendAll()) TutWarning("TsrvCbServerConnCreate:TsrvGmdResendAll failed");
}

void TsrvCbServerConnDestroy(T_PTR /*conn*/, T_CB_DATA data, T_PTR /*arg*/) {
  T_IPC_MSG msg = qs::srv::group::msg_of(data);
  if (msg == nullptr || !TsrvCbServerGroupMsgCheck(msg)) return;
  Fields f;
  if (!read_fields(msg, "sss", &f)) {
    bad_msg(msg, "TsrvCbServerConnDestroy: could not parse message.\n");
    return;
  }
  // Links of this server are not taken from announcements: destroy_direct removes their edges when
  // the connection really closes.
  if (is_self(f.strs[0]) || is_self(f.strs[1])) return;
  T_SRV_SERVER a = nullptr, b = nullptr;
  {
    qs::ErrStateGuard keep;
    a = TsrvServerLookup(f.strs[0]);
    b = TsrvServerLookup(f.strs[1]);
  }
  if (a == nullptr || b == nullptr) return;
  // An edge that is not in the graph, for example one already removed, ends the handler without a
  // new path computation or a resend.
  if (!qs::srv::group::edge_remove(a->vertex, b->vertex)) return;
  // Losing an edge can cut servers off, so unreachable ones are purged. That may free a and b,
  // which must not be used after this.
  TsrvServerGroupUpdateFirstHops(T_TRUE);
  if (!TsrvGmdResendAll()) TutWarning("TsrvCbServerConnDestroy: TsrvGmdResendAll failed");
}

void TsrvCbServerControl(T_PTR conn, T_CB_DATA data, T_PTR arg) {
  T_IPC_MSG msg = qs::srv::group::msg_of(data);
  if (msg == nullptr) return;
  // A command for another known server is relayed to it; any other destination goes through the
  // routing used for client messages.
  if (msg->dest == nullptr || !is_self(msg->dest)) {
    T_SRV_SERVER to = nullptr;
    {
      qs::ErrStateGuard keep;
      if (msg->dest != nullptr) to = TsrvServerLookup(msg->dest);
    }
    if (to != nullptr) {
      pass_on(to, msg);
    } else {
      TsrvCbServerClientRouteMsg(conn, data, arg);
    }
    return;
  }
  Fields f;
  if (!read_fields(msg, "s", &f)) {
    bad_msg(msg, "TsrvCbServerControl: could not parse CONTROL message.\n");
    return;
  }
  TutOut("%s parsing command string <%s>.\n", qs::srv::kind().name, f.strs[0]);
  // Only trusted peers become servers of the group, and a client's control reaches another
  // server only from a trusted client: the command runs as the server's own.
  std::string text = f.strs[0];
  TutCommandParseStrInternal(text.c_str(), T_TRUE);
}

T_BOOL TsrvServerGroupServerCreate(T_SRV_SERVER server) {
  if (server == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_IPC_MSG msg = new_msg(T_MT_SRV_SERVER_CREATE);
  if (msg == nullptr) return T_FALSE;
  // The order and types of these eight fields must match the spec "sssissha" in
  // TsrvCbServerServerCreate; a change on one side alone makes receivers reject the announcement.
  TipcMsgAppendStr(msg, server->name);
  TipcMsgAppendStr(msg, server->node);
  TipcMsgAppendStr(msg, server->user);
  TipcMsgAppendInt4(msg, server->pid);
  TipcMsgAppendStr(msg, server->arch);
  TipcMsgAppendStr(msg, server->ident);
  TipcMsgAppendInt2(msg, server->protocol_version);
  TipcMsgAppendStrArray(msg, server->conn_names, server->num_conn_names);
  TsrvServerGroupMsgStart(msg, nullptr, server);
  TipcMsgDestroy(msg);
  return T_TRUE;
}

T_BOOL TsrvServerGroupConnCreate(T_SRV_SERVER server) {
  if (server == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_IPC_MSG msg = new_msg(T_MT_SRV_CONN_CREATE);
  if (msg == nullptr) return T_FALSE;
  TipcMsgAppendStr(msg, self_name());
  // The name the peer gave on the connection is preferred, and the record's name stands in when
  // there is none.
  TipcMsgAppendStr(msg, server->conn != nullptr && server->conn->unique_subject != nullptr ? server->conn->unique_subject
                                                                                        : server->name);
  TipcMsgAppendStr(msg, conn_name_of(server).c_str());
  TsrvServerGroupMsgStart(msg, nullptr, server);
  TipcMsgDestroy(msg);
  // The announced connection is a new path, so guaranteed messages still waiting are tried again
  // at once.
  if (!TsrvGmdResendAll()) {
    TutWarning("TsrvServerGroupConnCreate:TsrvGmdResendAll failed");
    return T_FALSE;
  }
  return T_TRUE;
}

// Takes names instead of a record because destroy_direct calls it when the record may already have
// been freed. The three strings are in the order TsrvCbServerConnDestroy reads.
T_BOOL TsrvServerGroupConnDestroy(T_CONST_STR conn_name, T_CONST_STR server_name) {
  if (conn_name == nullptr || server_name == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  T_IPC_MSG msg = new_msg(T_MT_SRV_CONN_DESTROY);
  if (msg == nullptr) return T_FALSE;
  TipcMsgAppendStr(msg, self_name());
  TipcMsgAppendStr(msg, server_name);
  TipcMsgAppendStr(msg, conn_name);
  TsrvServerGroupMsgStart(msg, nullptr, nullptr);
  TipcMsgDestroy(msg);
  if (!TsrvGmdResendAll()) {
    TutWarning("TsrvServerGroupConnDestroy:TsrvGmdResendAll failed");
    return T_FALSE;
  }
  return T_TRUE;
}

T_BOOL TsrvServerConnCreate(T_CONST_STR server1, T_CONST_STR server2, T_CONST_STR conn_name) {
  if (server1 == nullptr || server2 == nullptr || conn_name == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // An announced link that involves this server is accepted without effect, as its own edges do
  // not come from announcements.
  if (is_self(server1) || is_self(server2)) return T_TRUE;
  T_SRV_SERVER a = nullptr, b = nullptr;
  {
    qs::ErrStateGuard keep;
    a = TsrvServerLookup(server1);
    b = TsrvServerLookup(server2);
  }
  if (a == nullptr) {
    TutWarning("TsrvServerConnCreate: TsrvServerLookup failed for server1 <%s>.\n", server1);
    return qs::fail(T_ERR_DOESNT_EXIST, T_FALSE);
  }
  if (b == nullptr) {
    TutWarning("TsrvServerConnCreate: TsrvServerLookup failed for server2 <%s>.\n", server2);
    return qs::fail(T_ERR_DOESNT_EXIST, T_FALSE);
  }
  // Paths are computed again only when an edge was really added; a known link still returns
  // T_TRUE. No purge is asked for, since one more edge cannot make a server unreachable.
  if (qs::srv::group::edge_add(a->vertex, b->vertex, conn_name)) TsrvServerGroupUpdateFirstHops(T_FALSE);
  return T_TRUE;
}

}  // extern "C"
