// Printing messages and message types.
#include <cstdint>
#include <cstring>

#include "wire_internal.h"

namespace {

// Spaces written before each line; raised by 2 while a nested message prints.  Guarded by the
// process mutex.
T_INT4 g_indent_spaces = 0;

// Raises the indentation for a scope; the process mutex stays held meanwhile.
class NestedIndent {
 public:
  NestedIndent() { g_indent_spaces += 2; }
  ~NestedIndent() { g_indent_spaces -= 2; }
  NestedIndent(const NestedIndent &) = delete;
  NestedIndent &operator=(const NestedIndent &) = delete;

 private:
  // As a member, the lock is taken before the constructor body raises the count and released after
  // the destructor body lowers it, so both changes happen under it. TipcMsgPrintIndent takes the
  // same lock again in the same thread while a nested message prints, so the lock has to be
  // recursive.
  qs::ProcessLock lock_;
};

// Only starts a line: it writes the indentation and no newline, and the caller's next func call
// supplies the text.
void line(T_OUT_FUNC func) { TipcMsgPrintIndent(func); }

// Writes nothing for a count of 0, so absent lists leave no trace in the output. A NULL list or a
// NULL entry still gets its line, with empty text, so the lines between the braces match the
// printed count.
void print_list(T_OUT_FUNC func, const char *count_name, const char *list_name, T_STR *list, T_INT4 n) {
  if (n == 0) return;
  line(func);
  func("%s = %ld\n", count_name, static_cast<long>(n));
  line(func);
  func("%s = {\n", list_name);
  for (T_INT4 i = 0; i < n; ++i) {
    line(func);
    func("%s\n", list != nullptr && list[i] != nullptr ? list[i] : "");
  }
  line(func);
  func("}\n");
}

// "<bad ... %d>\n" stands in for the name of a value that has none.
void print_mode(T_OUT_FUNC func, const char *label, T_BOOL known, T_STR name, const char *bad, T_INT4 value) {
  line(func);
  if (known) {
    func("%s = %s\n", label, name);
  } else {
    // `bad` is itself a format taking one int, so it is expanded first and the result printed as
    // plain text.
    std::string text = qs::format(bad, static_cast<int>(value));
    func("%s = %s\n", label, text.c_str());
  }
}

void print_delivery_mode(T_OUT_FUNC func, T_INT4 mode) {
  T_STR name = nullptr;
  // A mode without a name is an expected outcome here, not a failure of the print, so the lookup
  // runs under the guard.
  qs::ErrStateGuard keep;
  T_BOOL known = qs::ipc::delivery_mode_name(mode, &name);
  print_mode(func, "delivery_mode", known, name, "<bad delivery mode %d>\n", mode);
}

void print_lb_mode(T_OUT_FUNC func, T_INT4 mode) {
  T_STR name = nullptr;
  qs::ErrStateGuard keep;
  T_BOOL known = qs::ipc::lb_mode_name(mode, &name);
  // Mode 0 gets no line at all, whereas print_delivery_mode prints its mode whatever the value.
  if (known && mode == 0) return;
  print_mode(func, "lb_mode", known, name, "<bad load balancing mode %d>", mode);
}

// Handed through TipcMsgTraverse as the callback's argument. all_printed starts true and is only
// ever cleared, so one bad field decides the result whatever follows it.
struct PrintState {
  T_OUT_FUNC func;
  bool all_printed;
};

// Each element is copied out before use, so the array need not be aligned for T; with an 8-byte T,
// element 2 comes from byte 16. A count of 0 never touches the array pointer, which may then be
// NULL.
template <typename T, typename F>
void each(const void *array, T_INT4 n, F print_one) {
  for (T_INT4 i = 0; i < n; ++i) {
    T v;
    std::memcpy(&v, static_cast<const char *>(array) + sizeof(T) * i, sizeof(T));
    print_one(v);
  }
}

// One field: its type name, then its value by type.
T_PTR print_field(T_IPC_MSG, T_IPC_MSG_TRAV trav, T_PTR arg) {
  // NULL is returned on every path, the bad ones too; a failure is reported only through
  // all_printed.
  auto *state = static_cast<PrintState *>(arg);
  T_OUT_FUNC func = state->func;
  const int type = *trav->type;
  T_STR name = nullptr;
  {
    qs::ErrStateGuard keep;
    if (!TipcFtToStr(static_cast<T_IPC_FT>(type), &name)) {
      line(func);
      func("bad field type %d\n", type);
      state->all_printed = false;
      return nullptr;
    }
  }
  line(func);
  func("  %s", name);
  if (trav->field->flags & T_MSG_FIELD_USER_PTR) func(" (user-pointer)");
  // Without a size the count is 0, so the array cases below print no elements.
  const T_INT4 n = trav->size != nullptr ? *trav->size : 0;
  const void *v = trav->value;
  if (v == nullptr && (type == T_IPC_FT_STR || type == T_IPC_FT_MSG)) {
    // The field could not be read (a conversion failed).
    func("\n");
    // The type name is already out, so the newline above closes its line before the field is given
    // up.
    state->all_printed = false;
    return nullptr;
  }
  switch (type) {
    case T_IPC_FT_CHAR: func(" %c\n", *static_cast<const char *>(v)); break;
    case T_IPC_FT_BINARY:
      // Taking the bytes as unsigned keeps each at two digits: 0x0A and 0xFF print as " 0A FF",
      // where a signed char would widen 0xFF to FFFFFFFF.
      each<unsigned char>(v, n, [&](unsigned char b) { func(" %02X", b); });
      func("\n");
      break;
    case T_IPC_FT_STR: func(" \"%s\"\n", static_cast<const char *>(v)); break;
    case T_IPC_FT_STR_ARRAY:
      // Each string opens its own line, so the newline after the loop ends the last one, or the
      // type name's line when the array is empty.
      each<T_STR>(v, n, [&](T_STR s) { func("\n    \"%s\"", s); });
      func("\n");
      break;
    case T_IPC_FT_INT2: func(" %d\n", static_cast<int>(*static_cast<const T_INT2 *>(v))); break;
    case T_IPC_FT_INT2_ARRAY:
      each<T_INT2>(v, n, [&](T_INT2 x) { func(" %d", static_cast<int>(x)); });
      func("\n");
      break;
    // Variable arguments are not converted to suit the format, so the cast must agree with %ld;
    // the other integer cases follow the same rule.
    case T_IPC_FT_INT4: func(" %ld\n", static_cast<long>(*static_cast<const T_INT4 *>(v))); break;
    case T_IPC_FT_INT4_ARRAY:
      each<T_INT4>(v, n, [&](T_INT4 x) { func(" %ld", static_cast<long>(x)); });
      func("\n");
      break;
    case T_IPC_FT_INT8: func(" %lld\n", static_cast<long long>(*static_cast<const T_INT8 *>(v))); break;
    case T_IPC_FT_INT8_ARRAY:
      each<T_INT8>(v, n, [&](T_INT8 x) { func(" %lld", static_cast<long long>(x)); });
      func("\n");
      break;
    case T_IPC_FT_REAL4: func(" %s\n", TutRealToStr(*static_cast<const T_REAL4 *>(v))); break;
    case T_IPC_FT_REAL4_ARRAY:
      each<T_REAL4>(v, n, [&](T_REAL4 x) { func(" %s", TutRealToStr(x)); });
      func("\n");
      break;
    case T_IPC_FT_REAL8: func(" %s\n", TutRealToStr(*static_cast<const T_REAL8 *>(v))); break;
    case T_IPC_FT_REAL8_ARRAY:
      each<T_REAL8>(v, n, [&](T_REAL8 x) { func(" %s", TutRealToStr(x)); });
      func("\n");
      break;
    case T_IPC_FT_REAL16: {
      T_REAL16 x;
      // Copied rather than read through the pointer, since the value may lie at an address not
      // aligned for T_REAL16.
      std::memcpy(&x, v, sizeof(x));
      func(" %Lf\n", x);
      break;
    }
    case T_IPC_FT_REAL16_ARRAY:
      each<T_REAL16>(v, n, [&](T_REAL16 x) { func(" %Lf", x); });
      func("\n");
      break;
    case T_IPC_FT_MSG: {
      func("\n");
      // Must be alive before the nested print starts. Two levels down the count is 4, so a field
      // there has 4 spaces from line() and 2 more before its type name. A failure inside clears
      // all_printed at each level on the way out.
      NestedIndent nested;
      if (!TipcMsgPrint(static_cast<T_IPC_MSG>(const_cast<void *>(v)), func)) state->all_printed = false;
      break;
    }
    case T_IPC_FT_MSG_ARRAY: {
      // An empty array still ends its line.
      if (n == 0) func("\n");
      // One scope serves the whole array, so all its messages share one indentation. The newline
      // before the first message ends the type name's line; before later ones it leaves a blank
      // line between messages.
      NestedIndent nested;
      each<T_IPC_MSG>(v, n, [&](T_IPC_MSG m) {
        func("\n");
        if (!TipcMsgPrint(m, func)) state->all_printed = false;
      });
      break;
    }
    // A type that has a name but no case here shows the name alone and does not count as a
    // failure.
    default: func("\n"); break;
  }
  return nullptr;
}

// Passing NULL for %s is undefined, so a missing sender prints as "sender = <(NULL)>".
const char *or_null(T_STR s) { return s != nullptr ? s : "(NULL)"; }

}  // namespace

extern "C" {

void TipcMsgPrintIndent(T_OUT_FUNC func) {
  if (func == nullptr) return;
  // Held across the calls of func, so another thread's line waits until a nested message has
  // finished. An output function must therefore not wait for a thread that needs this lock.
  qs::ProcessLock lock;
  for (T_INT4 i = 0; i < g_indent_spaces; ++i) func(" ");
}

T_BOOL TipcMsgPrint(T_IPC_MSG msg, T_OUT_FUNC func) {
  if (msg == nullptr || func == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // Both argument tests come before any output, so a refused message prints nothing. T_FALSE can
  // also come at the end, after a full listing in which some field could not be printed.
  if (!qs::ipc::msg_valid(msg)) return T_FALSE;
  T_IPC_MT mt;
  {
    // A type number that is not registered is no error here; the number is printed in place of the
    // name.
    qs::ErrStateGuard keep;
    mt = TipcMtLookupByNum(msg->type);
  }
  line(func);
  if (mt != nullptr) {
    func("type = %s\n", mt->name);
  } else {
    func("type = %ld\n", static_cast<long>(msg->type));
  }
  line(func);
  func("sender = <%s>\n", or_null(msg->sender));
  if (msg->sender_server != nullptr) {
    line(func);
    func("sending server = <%s>\n", msg->sender_server);
  }
  line(func);
  func("dest = <%s>\n", or_null(msg->dest));
  print_list(func, "num_dest_servers", "dest_server_list", msg->dest_server_list, msg->num_dest_servers);
  print_list(func, "num_scopes", "scope_list", msg->scope_list, msg->num_scopes);
  print_list(func, "num_dest_clients", "dest_client_list", msg->dest_client_list, msg->num_dest_clients);
  if (msg->app != nullptr) {
    line(func);
    func("app = <%s>\n", msg->app);
  }
  line(func);
  // Widened before adding: two areas of 1,500,000,000 bytes make 3,000,000,000, which a 32-bit sum
  // could not hold.
  func("max = %ld\n", static_cast<long>(static_cast<int64_t>(msg->field_data_buf.max) + msg->variable_data_buf.max));
  line(func);
  func("size = %ld\n", static_cast<long>(static_cast<int64_t>(msg->field_data_buf.size) + msg->variable_data_buf.size));
  line(func);
  func("current = %ld\n", static_cast<long>(msg->field_data_buf.current));
  line(func);
  func("read_only = %s\n", msg->read_only ? "true" : "false");
  line(func);
  func("priority = %d\n", static_cast<int>(msg->priority));
  if (msg->fragmented) {
    line(func);
    func("fragmented = %s\n", "true");
  }
  if (msg->header_encode) {
    line(func);
    func("header_encode = %s\n", "true");
  }
  print_delivery_mode(func, msg->delivery_mode);
  print_lb_mode(func, msg->lb_mode);
  line(func);
  func("ref_count = %d\n", static_cast<int>(msg->ref_count));
  line(func);
  func("seq_num = %ld\n", static_cast<long>(msg->seq_num));
  if (msg->server_seq_num != 0) {
    line(func);
    func("server_seq_num = %ld\n", static_cast<long>(msg->server_seq_num));
  }
  line(func);
  func("resend_mode = %s\n", msg->resend_mode ? "true" : "false");
  line(func);
  func("user_prop = %ld\n", static_cast<long>(msg->user_prop));
  if (msg->conn_ack != nullptr && msg->conn_ack->conn != nullptr) {
    line(func);
    func("ack to = <%s>\n", msg->conn_ack->conn->name);
  }
  // Shown only when a timeout is set and the delivery mode is not 0.
  if (msg->delivery_timeout != T_IPC_DELIVERY_TIMEOUT_UNSET && msg->delivery_mode != 0) {
    line(func);
    func("delivery_timeout = %s\n", TutRealToStr(msg->delivery_timeout));
  }
  if (msg->char_format != TutGetCharFormatSystemDefault()) {
    line(func);
    func("char_format = %d\n", static_cast<int>(msg->char_format));
  }
  TipcMsgPrintExtProps(msg, func);
  line(func);
  func("data (num_fields = %ld):\n", static_cast<long>(msg->num_fields));
  // A message without fields leaves all_printed true and so returns T_TRUE.
  PrintState state{func, true};
  TipcMsgTraverse(msg, print_field, &state);
  return state.all_printed ? T_TRUE : T_FALSE;
}

T_BOOL TipcMsgPrintError(T_IPC_MSG msg) {
  // Tested before the warning, so an invalid message writes nothing. The results of the two prints
  // are dropped: T_TRUE means the message was valid, not that every field could be printed.
  if (!qs::ipc::msg_valid(msg)) return T_FALSE;
  TutWarning("Received unwanted message at time %s.\n", TutTimeNumToStr(TutGetCurrentTime()));
  TipcMsgPrint(msg, TutOut);
  TipcMsgPrint(msg, TutDebug);
  return T_TRUE;
}

T_BOOL TipcMtPrint(T_IPC_MT mt, T_OUT_FUNC func) {
  if (mt == nullptr || func == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  // The guard spans the whole body because the mode and field type lookups below may each fail,
  // and the output then shows the bad value instead. Past the NULL test the function returns
  // T_TRUE. Lines are written without line(), so they ignore the nested indentation.
  qs::ErrStateGuard keep;
  func("name = %s\n", mt->name);
  func("num = %ld\n", static_cast<long>(mt->num));
  func("grammar string = %s\n", mt->grammar_str);
  if (mt->priority_known) {
    func("priority = %ld\n", static_cast<long>(mt->priority));
  } else {
    func("priority = unknown\n");
  }
  T_STR name = nullptr;
  if (qs::ipc::delivery_mode_name(mt->delivery_mode, &name)) {
    func("delivery_mode = %s\n", name);
  } else {
    func("delivery_mode = <bad delivery mode %d>\n", static_cast<int>(mt->delivery_mode));
  }
  // As in print_lb_mode, a value without a name is shown as bad and a named mode 0 is left out.
  if (!qs::ipc::lb_mode_name(mt->lb_mode, &name)) {
    func("lb_mode = <bad load balancing mode %d>\n", static_cast<int>(mt->lb_mode));
  } else if (mt->lb_mode != 0) {
    func("lb_mode = %s\n", name);
  }
  // A negative timeout gets no line, while 0.0 is printed.
  if (mt->delivery_timeout >= 0.0) func("delivery_timeout = %s\n", TutRealToStr(mt->delivery_timeout));
  func("user_prop = %ld\n", static_cast<long>(mt->user_prop));
  if (mt->header_encode) func("header_encode = %s\n", "true");
  if (mt->grammar == nullptr) {
    func("grammar: None\n");
    return T_TRUE;
  }
  func("grammar:\n");
  // An unknown type prints its number and the listing goes on with the next element.
  auto type_line = [&](const char *indent, T_INT4 type) {
    T_STR tn = nullptr;
    if (TipcFtToStr(static_cast<T_IPC_FT>(type), &tn)) {
      func("%stype %s\n", indent, tn);
    } else {
      func("%sbad type %d\n", indent, static_cast<int>(type));
    }
  };
  for (const IpcGrammarEl *el = mt->grammar; el != nullptr; el = el->next) {
    type_line("  ", el->type);
    if (el->type == T_IPC_FT_GROUP) {
      // Members are listed one level deep, at four spaces under the group's two. A group among the
      // members is named, but its own members are not listed.
      for (const IpcGrammarEl *m = el->members; m != nullptr; m = m->next) type_line("    ", m->type);
    }
  }
  return T_TRUE;
}

}  // extern "C"
