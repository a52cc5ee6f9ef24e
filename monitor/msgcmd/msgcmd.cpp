// The monitors' `create` and `send`.
//
// The interpreter's lexer leaves a command by a long jump on a syntax error: while a parse
// function reads, its frame holds only plain values; copies it must keep across reads live in
// the program's saved copies, which the next command frees.
#include "msgcmd.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "msgfile_internal.h"

namespace {

bool at_end(T_LEXER lx) { return lx->token == T_TOK_EOF || lx->token == T_TOK_SEMICOLON; }
bool failed(T_LEXER lx) { return lx->failed != T_FALSE; }

void usage(const char *command) {
  TutOut("Command Usage:\n");
  TutCommandHelpPrint(command);
}

long err() { return static_cast<long>(TutErrNumGet()); }

// ---- send ----

// The error record of one `send`: the lexer's error handling to put back, the reader, and the
// report of a syntax error in the message, which is made once the reader has given back
// everything it held (so nothing the reader built is lost when the interpreter jumps away).
struct SendError {
  T_LEX_ERROR_FUNC prev_func = nullptr;
  T_PTR prev_arg = nullptr;
  T_IPC_MSG_FILE reader = nullptr;
  bool reported = false;
  T_INT4 token = T_TOK_EOF;
  std::string token_text;
  std::string text;
};

// One process-wide record: the monitor runs its commands on one thread, one at a time, and the
// record's texts outlive the jump that ends a command.
SendError &send_error() {
  static SendError *rec = new SendError();
  return *rec;
}

void call_error_func(T_LEX_ERROR_FUNC func, T_LEXER lx, T_PTR arg, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void call_error_func(T_LEX_ERROR_FUNC func, T_LEXER lx, T_PTR arg, const char *format, ...) {
  va_list args;
  va_start(args, format);
  func(lx, format, args, arg);
  va_end(args);
}

// Hands the syntax error of the message to the interpreter's error function as the lexer
// stood when it was found; that function reports it and abandons the command line.
void report_send_error(T_LEXER lx, SendError &rec) {
  lx->token = rec.token;
  size_t n = std::min(rec.token_text.size(), static_cast<size_t>(lx->max_token_size > 0 ? lx->max_token_size - 1 : 0));
  std::memcpy(lx->token_buffer, rec.token_text.data(), n);
  lx->token_buffer[n] = '\0';
  lx->token_size = static_cast<T_INT4>(n);
  T_LEX_ERROR_FUNC func = rec.prev_func;
  if (func == nullptr) {
    // No error function of its own: the lexer's usual one.
    TutLexError(lx, "%s", rec.text.c_str());
    return;
  }
  call_error_func(func, lx, rec.prev_arg, "%s", rec.text.c_str());
}

bool option_bool(const char *name, bool fallback) {
  T_BOOL value = fallback ? T_TRUE : T_FALSE;
  T_ERR_STATE saved;
  TutErrNumSave(&saved);
  TutOptionGetBool(TutOptionLookup(name), &value);
  TutErrNumRestore(&saved);
  return value != T_FALSE;
}

// ---- create ----

void free_create_copies(const qsmon::MsgCommandSetup &s) {
  qsmon::free_saved(s.saved_name);
  qsmon::free_saved(s.saved_grammar);
}

struct Properties {
  T_IPC_DELIVERY_MODE delivery_mode = T_IPC_DELIVERY_BEST_EFFORT;
  T_IPC_LB_MODE lb_mode = T_IPC_LB_NONE;
  bool header_encode = false;
  bool priority_given = false;
  T_INT2 priority = 0;
  T_INT4 user_prop = 0;
};

// The number as a 4-byte signed integer (its low 32 bits).
T_INT4 as_int4(double n) {
  double m = std::fmod(std::trunc(n), 4294967296.0);
  if (m < 0) m += 4294967296.0;
  return static_cast<T_INT4>(static_cast<uint32_t>(m));
}

// Reads the properties up to the end of the command; false after an error line.  Without
// lb_and_header, `lb_mode` and `header_encode` are unknown properties.
bool read_properties(T_LEXER lx, bool lb_and_header, Properties *p) {
  while (!at_end(lx)) {
    TutLexAcceptId(lx);
    if (failed(lx)) return false;
    if (TutStrCmpi(lx->id, "delivery_mode") == 0) {
      TutLexAcceptId(lx);
      if (failed(lx)) return false;
      if (!TipcStrToDeliveryMode(lx->id, &p->delivery_mode)) {
        TutOut("ERROR: Unknown delivery mode <%s>.\n", lx->id);
        return false;
      }
    } else if (lb_and_header && TutStrCmpi(lx->id, "lb_mode") == 0) {
      TutLexAcceptId(lx);
      if (failed(lx)) return false;
      if (!TipcStrToLbMode(lx->id, &p->lb_mode)) {
        TutOut("ERROR: Unknown lb mode <%s>.\n", lx->id);
        return false;
      }
    } else if (lb_and_header && TutStrCmpi(lx->id, "header_encode") == 0) {
      p->header_encode = true;
    } else if (TutStrCmpi(lx->id, "priority") == 0) {
      TutLexAcceptSignedInt(lx);
      if (failed(lx)) return false;
      if (!(lx->num >= -32768.0 && lx->num <= 32767.0)) {
        TutOut("ERROR: The priority must be a valid two-byte integer.\n");
        return false;
      }
      p->priority_given = true;
      p->priority = static_cast<T_INT2>(lx->num);
    } else if (TutStrCmpi(lx->id, "user_prop") == 0) {
      TutLexAcceptSignedInt(lx);
      if (failed(lx)) return false;
      p->user_prop = as_int4(lx->num);
    } else {
      TutOut("ERROR: Unknown property <%s>.\n", lx->id);
      return false;
    }
  }
  return true;
}

void apply_properties(T_IPC_MT mt, bool lb_and_header, const Properties &p) {
  if (!TipcMtSetDeliveryMode(mt, p.delivery_mode)) TutWarning("could not set the delivery mode: error code = %ld.\n", err());
  if (lb_and_header && !TipcMtSetLbMode(mt, p.lb_mode)) TutWarning("could not set the lb mode: error code = %ld.\n", err());
  if (lb_and_header && !TipcMtSetHeaderStrEncode(mt, p.header_encode ? T_TRUE : T_FALSE))
    TutWarning("could not set the header encoding: error code = %ld.\n", err());
  if (p.priority_given && !TipcMtSetPriority(mt, p.priority))
    TutWarning("could not set the priority: error code = %ld.\n", err());
  if (!TipcMtSetUserProp(mt, p.user_prop)) TutWarning("could not set the user property: error code = %ld.\n", err());
}

void run_guard(const qsmon::MsgCommandSetup &s) {
  if (s.guard != nullptr && !s.guard()) TutWarning("could not initialize IPC.\n");
}

}  // namespace

namespace qsmon {

void use_absolute_default_name() {
  T_OPTION option = TutOptionLookup("unique_subject");
  const char *value = nullptr;
  char built_in[T_STRING_SIZE];
  if (option == nullptr || !TutOptionGetStr(option, &value) || value == nullptr) return;
  if (std::strcmp(value, TutOptionGetUniqueSubjectDefault(built_in, static_cast<T_INT4>(getpid()))) != 0) return;
  const std::string absolute = std::string("/") + built_in;
  if (!TutOptionSetStr(option, absolute.c_str()))
    TutWarning("could not set option unique_subject: error code = %ld.\n", static_cast<long>(TutErrNumGet()));
}

bool print_refusal(T_IPC_MSG msg) {
  T_INT4 type = 0, fields = 0;
  T_STR sender = nullptr, request = nullptr, why = nullptr;
  if (msg == nullptr || !TipcMsgGetTypeNum(msg, &type) || type != T_MT_WARNING || !TipcMsgGetSender(msg, &sender) ||
      sender == nullptr || std::strcmp(sender, "_server") != 0 || !TipcMsgGetNumFields(msg, &fields) || fields != 2)
    return false;
  if (!TipcMsgSetCurrent(msg, 0) || !TipcMsgNextStr(msg, &request) || !TipcMsgNextStr(msg, &why)) return false;
  TutOut("ERROR: QSserver: <%s> %s\n", request, why);
  return true;
}

void free_saved(T_STR *saved) {
  if (*saved != nullptr) T_FREE(*saved, "monitor saved string");
  *saved = nullptr;
}

void ParseCreate(T_LEXER lx, const MsgCommandSetup &setup) {
  run_guard(setup);
  free_create_copies(setup);
  T_STR &saved_name = *setup.saved_name;
  T_STR &saved_grammar = *setup.saved_grammar;
  TutLexAcceptId(lx);
  if (failed(lx)) return;
  if (TutStrCmpi(lx->id, "msg_type") != 0) {
    TutOut("ERROR: Don't know how to create <%s>.\n", lx->id);
    usage("create");
    return;
  }
  TutLexAcceptId(lx);
  if (failed(lx)) return;
  saved_name = TutStrDup(lx->id);
  {
    T_ERR_STATE saved;
    TutErrNumSave(&saved);
    T_IPC_MT same = TipcMtLookup(saved_name);
    TutErrNumRestore(&saved);
    if (same != nullptr) {
      TutOut("ERROR: A message type with name <%s> already exists.\n", saved_name);
      free_create_copies(setup);
      return;
    }
  }
  TutLexAcceptSignedInt(lx);
  if (failed(lx)) return;
  const double number = lx->num;
  const bool in_range = number >= -2147483648.0 && number <= 2147483647.0;
  if (in_range) {
    T_ERR_STATE saved;
    TutErrNumSave(&saved);
    T_IPC_MT same = TipcMtLookupByNum(static_cast<T_INT4>(number));
    TutErrNumRestore(&saved);
    if (same != nullptr) {
      TutOut("ERROR: A message type with number %ld already exists.\n", static_cast<long>(number));
      free_create_copies(setup);
      return;
    }
  }
  TutLexAcceptFileName(lx);
  if (failed(lx)) return;
  saved_grammar = TutStrDup(lx->str.str != nullptr ? lx->str.str : "");
  Properties props;
  if (!read_properties(lx, setup.lb_and_header, &props)) {
    free_create_copies(setup);
    return;
  }
  T_IPC_MT mt = nullptr;
  if (in_range) {
    mt = TipcMtCreate(saved_name, static_cast<T_INT4>(number), saved_grammar);
  } else {
    TutErrNumSet(T_ERR_VAL_INVALID);
  }
  if (mt == nullptr) {
    TutOut("ERROR: Could not create message type: error code = %ld.\n", err());
    free_create_copies(setup);
    return;
  }
  apply_properties(mt, setup.lb_and_header, props);
  TutCommandPrintFeedback("Created message type <%s> successfully.\n", saved_name);
  free_create_copies(setup);
}

void ParseSend(T_LEXER lx, const MsgCommandSetup &setup) {
  run_guard(setup);
  SendError &rec = send_error();
  rec.prev_func = lx->error_func;
  rec.prev_arg = lx->error_arg;
  rec.reported = false;
  rec.reader = qs::ipc::msg_file_lexer_reader(lx);
  if (rec.reader == nullptr) {
    TutOut("ERROR: Could not read message: error code = %ld.\n", err());
    return;
  }
  lx->error_func = monCommandSendError;
  lx->error_arg = &rec;
  T_IPC_MSG msg = nullptr;
  const bool read = TipcMsgFileRead(rec.reader, &msg) != T_FALSE;
  const long read_error = err();
  lx->error_func = rec.prev_func;
  lx->error_arg = rec.prev_arg;
  TipcMsgFileDestroy(rec.reader);
  rec.reader = nullptr;
  if (rec.reported) {
    if (msg != nullptr) TipcMsgDestroy(msg);
    report_send_error(lx, rec);
    return;
  }
  if (!read) {
    TutOut("ERROR: Could not read message: error code = %ld.\n", read_error);
    TutOut("\nCommand Usage:\n");
    TutCommandParseStr("help send");
    return;
  }
  T_STR dest = nullptr;
  {
    T_ERR_STATE saved;
    TutErrNumSave(&saved);
    TipcMsgGetDest(msg, &dest);
    TutErrNumRestore(&saved);
  }
  // The destination as written in the command (the send adds the default prefix for itself).
  std::string dest_text = dest != nullptr ? dest : "_null";
  if (option_bool("server_msg_send", true)) {
    if (!TipcSrvMsgSend(msg, T_TRUE) || !TipcSrvFlush()) {
      TutOut("ERROR: Could not send message: error code = %ld.\n", err());
      TipcMsgDestroy(msg);
      return;
    }
  }
  T_INT4 type = 0;
  TipcMsgGetTypeNum(msg, &type);
  T_STR type_name = nullptr;
  if (T_IPC_MT mt = TipcMtLookupByNum(type)) TipcMtGetName(mt, &type_name);
  TutCommandPrintFeedback("Sent %s message to %s subject.\n", type_name != nullptr ? type_name : "unknown",
                          dest_text.c_str());
  TipcMsgDestroy(msg);
  if (!at_end(lx)) {
    TutOut("ERROR: Too many arguments (stopped at %s).\nCommand Usage:\n", lx->token_buffer);
    TutCommandHelpPrint("send");
  }
}

}  // namespace qsmon

extern "C" {

void monCommandSendError(T_LEXER lx, const char *format, va_list args, T_PTR arg) {
  auto *rec = static_cast<SendError *>(arg);
  if (T_IPC_MSG held = qs::ipc::msg_file_take_building(rec->reader)) TipcMsgDestroy(held);
  lx->error_func = rec->prev_func;
  lx->error_arg = rec->prev_arg;
  // The report waits until the reader has unwound: it is made from the command's own frame.
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  rec->text.assign(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(rec->text.data(), rec->text.size() + 1, format, args);
  rec->token = lx->token;
  rec->token_text = lx->token_buffer != nullptr ? lx->token_buffer : "";
  rec->reported = true;
}

}  // extern "C"
