// The diagnostic print of a connection: its link, buffers, queue, pending output, peer,
// settings, guaranteed-delivery state, callbacks and subject tables, one line per call.
#include <cstdint>

#include "conn_record.h"
#include "crypt/crypt_internal.h"

namespace {

// The tables here store numbers in the pointer value itself, so the pointer is converted and never
// followed.
long num_of(T_PTR key) { return static_cast<long>(reinterpret_cast<intptr_t>(key)); }

const char *yes_no(T_BOOL b) { return b ? "true" : "false"; }

// Walks the queue from front to rear by its links and removes nothing, so the numbers printed,
// from 1 up, follow the order in which messages would be taken.
void print_queue(T_IPC_CONN conn, T_OUT_FUNC func) {
  long i = 0;
  for (T_PQ_NODE n = conn->msg_queue.front; n != nullptr; n = n->next) {
    func("printing message #%ld.\n", ++i);
    qs::ipc::crypt::msg_print_diag(static_cast<T_IPC_MSG>(n->item), func);
  }
}

// The packets waiting to be sent, rebuilt one after the other; a frame that cannot be read (an
// encoded one) ends the listing.
void print_outgoing(T_IPC_CONN conn, T_OUT_FUNC func) {
  // Copies the buffer's record, not its bytes: parsing moves the cursor of the view, while the
  // connection's own write position stays where it was.
  T_IPC_BUF_STRUCT view = conn->write_buf;
  // The bytes still belong to the connection's write buffer; the view only borrows them.
  view.static_flag = 1;
  long i = 0;
  // Starts at the buffer's cursor, so with current = 100 and size = 180 only the last 80 bytes are
  // listed. The loop relies on each successful parse moving the cursor past its packet.
  while (view.current < view.size) {
    func("printing outgoing message #%ld.\n", ++i);
    T_IPC_MSG msg = nullptr;
    // Made anew for each packet, so that a failed parse does not leave its error state to the
    // caller of the print.
    qs::ErrStateGuard keep;
    if (!TipcBufPacketToMsg(&view, &msg, T_FALSE, conn, T_TRUE)) {
      TutOut("  Could not print message.\n");
      return;
    }
    qs::ipc::crypt::msg_print_diag(msg, func);
    // The message was built for this listing alone and belongs to it, so it goes before the next
    // one is parsed.
    TipcMsgDestroy(msg);
  }
}

void print_acks(T_IPC_CONN conn, T_OUT_FUNC func) {
  if (TutDqFirst(conn->ack_list) == nullptr) return;
  func("messages that have been read in but not acked.\n");
  // The list closes on itself: behind the last entry comes conn->ack_list, which is no
  // acknowledgement record. Without the comparison the loop would read the list head as an entry
  // and go round again.
  for (auto ack = static_cast<T_IPC_CONN_ACK>(TutDqFirst(conn->ack_list));
       ack != nullptr && ack != reinterpret_cast<T_IPC_CONN_ACK>(conn->ack_list); ack = ack->next) {
    func("sender = <%s>, seq num = %ld\n", ack->sender != nullptr ? ack->sender : "(NULL)",
         static_cast<long>(ack->seq_num));
    // An entry may have no message; its sender and sequence number are still printed.
    if (ack->msg != nullptr) qs::ipc::crypt::msg_print_diag(ack->msg, func);
  }
}

// Connection events keep their callbacks under a type number of their own, which selects the list
// to count; kind is only the word printed.
void print_kept_count(T_IPC_CONN conn, T_INT4 type_number, const char *kind, T_OUT_FUNC func) {
  T_INT4 n = qs::ipc::conn_type_cb_count(conn, type_number);
  if (n > 0) {
    func("num %s callbacks = %ld\n", kind, static_cast<long>(n));
  } else {
    func("no %s callbacks\n", kind);
  }
}

// Carries the output function through the traversal's single T_PTR argument, since C++ does not
// guarantee that a function pointer converts to an object pointer.
struct TypeLines {
  T_OUT_FUNC func;
};

// Falls back to the bare number when the type is not registered or gives no name. The failed
// lookup's error is contained by the guard in print_lists.
void print_type_count(T_OUT_FUNC func, T_INT4 num, long count) {
  T_IPC_MT mt = TipcMtLookupByNum(num);
  T_STR name = nullptr;
  if (mt != nullptr && TipcMtGetName(mt, &name)) {
    func("  msg type <%s> has %ld callbacks.\n", name, count);
  } else {
    func("  msg type %d has %ld callbacks.\n", num, count);
  }
}

// Called by TutHashTraverse for an entry of a by-type table: the key is the type number, the value
// its callback list, and arg the TypeLines of print_lists.
T_PTR print_type_line(T_PTR key, T_PTR value, T_PTR arg) {
  print_type_count(static_cast<TypeLines *>(arg)->func, static_cast<T_INT4>(num_of(key)),
                   qs::ipc::cb_list_count(static_cast<T_CB_LIST>(value)));
  return nullptr;
}

// The shared process rows' types that have no list of the connection's own.
std::vector<T_INT4> shared_only_types(T_IPC_CONN conn) {
  std::vector<T_INT4> out;
  if (conn->shared_process_cbs == nullptr) return out;
  for (T_INT4 num : conn->shared_process_cbs->types()) {
    // Leaves out types the connection's own table already has, which would otherwise be counted
    // and printed twice. With shared types 3 and 7 and an own list for 3, only 7 is returned.
    const bool own = conn->process_cbs_by_type != nullptr &&
                     qs::hash_find(conn->process_cbs_by_type, reinterpret_cast<T_PTR>(static_cast<intptr_t>(num))) != nullptr;
    if (!own) out.push_back(num);
  }
  return out;
}

// "num global ...", then the per-type lines or "no ... callbacks"; the process kind counts the
// connection's shared rows among its types.
void print_lists(T_HASH_TABLE by_type, T_CB_LIST all_types, const char *kind, T_OUT_FUNC func,
                 T_IPC_CONN shared_of = nullptr) {
  T_INT4 global = qs::ipc::cb_list_count(all_types);
  if (global > 0) {
    func("num global %s callbacks = %ld\n", kind, static_cast<long>(global));
  } else {
    func("no global %s callbacks\n", kind);
  }
  T_INT4 types = by_type != nullptr ? TutHashGetSize(by_type) : 0;
  const std::vector<T_INT4> shared = shared_of != nullptr ? shared_only_types(shared_of) : std::vector<T_INT4>{};
  // The two sets do not overlap, so the sum is right: 2 types in the table and 1 only shared give
  // 3.
  types += static_cast<T_INT4>(shared.size());
  if (types == 0) {
    func("no %s callbacks\n", kind);
    return;
  }
  func("num msg types with %s callbacks = %ld\n", kind, static_cast<long>(types));
  TypeLines lines{func};
  qs::ErrStateGuard keep;
  if (by_type != nullptr) TutHashTraverse(by_type, print_type_line, &lines);
  // These types have no entry in by_type for the traversal to find, so their counts are asked of
  // the connection.
  for (T_INT4 num : shared) print_type_count(func, num, qs::ipc::conn_process_type_cb_count(shared_of, num));
}

struct TableLines {
  T_OUT_FUNC func;
  bool name_first;
};

// name_first says which side of the entry is the string. It must match how the table is keyed, or
// a number would be read as a string's address.
T_PTR print_table_line(T_PTR key, T_PTR value, T_PTR arg) {
  auto *t = static_cast<TableLines *>(arg);
  if (t->name_first) {
    t->func("  name <%s>, num %ld\n", static_cast<const char *>(key), num_of(value));
  } else {
    t->func("  num %ld, name <%s>\n", num_of(key), static_cast<const char *>(value));
  }
  return nullptr;
}

// An empty or absent table prints nothing, not even its title.
void print_table(T_HASH_TABLE table, const char *title, bool name_first, T_OUT_FUNC func) {
  if (table == nullptr || TutHashGetSize(table) == 0) return;
  func("%s\n", title);
  TableLines lines{func, name_first};
  qs::ErrStateGuard keep;
  TutHashTraverse(table, print_table_line, &lines);
}

}  // namespace

// The lock is held to the end, so func runs under it, at times in the middle of a queue walk or
// table traversal; it must not change the connection.
extern "C" T_BOOL TipcConnPrint(T_IPC_CONN conn, T_OUT_FUNC func) {
  if (conn == nullptr || func == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  qs::ipc::ConnLock lock(conn);
  T_IPC_LINK link = conn->link;
  func("Printing connection named <%s>.\n", conn->name);
  func("logical_name = %s.\n", link != nullptr ? link->name : "none:none:none");
  long fd = -1;
  // Only for these driver modes is the device read as starting with a T_INT4 descriptor, so the
  // mode is tested before the cast. Otherwise, or without a link or device, -1 is printed.
  if (link != nullptr && (link->driver->multiplex_mode == 0 || link->driver->multiplex_mode == 6) &&
      link->device != nullptr) {
    fd = *static_cast<T_INT4 *>(link->device);
  }
  func("socket_fd = %ld.\n", fd);
  func("read_buf: current = %ld, size = %ld, max = %ld\n", static_cast<long>(conn->read_buf.current),
       static_cast<long>(conn->read_buf.size), static_cast<long>(conn->read_buf.max));
  // The bytes already sent are no longer the buffer's: its size is what waits, counted from 0.
  func("write_buf: current = %ld, size = %ld, max = %ld\n", 0L, static_cast<long>(qs::ipc::conn_write_pending(conn)),
       static_cast<long>(conn->write_buf.max));
  func("num_queued = %ld\n", static_cast<long>(conn->num_queued));
  print_queue(conn, func);
  print_outgoing(conn, func);
  // Printed only when the peer's version differs from this process's.
  if (conn->peer_protocol_version != T_IPC_PROTOCOL_VERSION) {
    func("protocol version = %d\n", static_cast<int>(conn->peer_protocol_version));
  }
  qs::ErrStateGuard keep;  // an unknown format is printed as its number
  T_STR format_name = nullptr;
  if (TutIntFormatToStr(conn->peer_int_format, &format_name)) {
    func("int format = %s\n", format_name);
  } else {
    func("int format = %d\n", static_cast<int>(conn->peer_int_format));
  }
  // format_name is reused, but read only after a successful call, so the integer format's name
  // cannot appear as the real format.
  if (TutRealFormatToStr(conn->peer_real_format, &format_name)) {
    func("real format = %s\n", format_name);
  } else {
    func("real format = %d\n", static_cast<int>(conn->peer_real_format));
  }
  func("char format = %d\n", static_cast<int>(conn->peer_char_format));
  func("unique subject = %s\n", conn->unique_subject);
  func("node:user:pid = %s:%s:%ld\n", conn->node, conn->user, static_cast<long>(conn->pid));
  func("arch = %s\n", conn->arch);
  func("block mode = %s\n", link == nullptr ? "none" : yes_no(link->block_mode));
  func("auto flush size = %ld\n", static_cast<long>(conn->auto_flush_size));
  func("read timeout = %s\n", TutRealToStr(conn->read_timeout));
  func("write timeout = %s\n", TutRealToStr(conn->write_timeout));
  func("keep alive timeout = %s\n", TutRealToStr(conn->keep_alive_timeout));
  func("delivery timeout = %s\n", TutRealToStr(conn->delivery_timeout));
  func("gmd file name = %s\n", conn->gmd_base_name);
  func("auto gmd mode = %s\n", yes_no(conn->auto_gmd));
  qs::ipc::conn_gmd_print(conn, func);
  print_acks(conn, func);
  print_kept_count(conn, T_CB_TYPE_CONN_ERROR, "error", func);
  print_kept_count(conn, T_CB_TYPE_CONN_ACCEPT, "accept", func);
  print_kept_count(conn, T_CB_TYPE_CONN_ENCODE, "encode", func);
  print_kept_count(conn, T_CB_TYPE_CONN_DECODE, "decode", func);
  print_lists(conn->read_cbs_by_type, conn->global_read_cbs, "read", func);
  print_lists(conn->write_cbs_by_type, conn->global_write_cbs, "write", func);
  // Passing conn adds the shared process rows; the other kinds leave that argument null and count
  // only their own table.
  print_lists(conn->process_cbs_by_type, conn->global_process_cbs, "process", func, conn);
  T_INT4 defaults = qs::ipc::cb_list_count(conn->default_cbs);
  if (defaults > 0) {
    func("num default process callbacks = %ld\n", static_cast<long>(defaults));
  } else {
    func("no default process callbacks\n");
  }
  print_lists(conn->queue_cbs_by_type, conn->global_queue_cbs, "queue", func);
  if (conn->out_subject_last != 0) func("outgoing subject count = %ld\n", static_cast<long>(conn->out_subject_last));
  // The flag follows each table's key: names in this one, numbers in the two after it.
  print_table(conn->out_subject_by_name, "outgoing name to num table", true, func);
  print_table(conn->out_subject_by_num, "outgoing num to name table", false, func);
  print_table(conn->in_subject_by_num, "incoming num to name table", false, func);
  return T_TRUE;
}
