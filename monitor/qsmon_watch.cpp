// The monitoring commands: `poll` asks once, `watch` and `unwatch` switch standing watches on
// and off, and `run` lets the server session read and process what came back (the printers
// print it).  Kinds are found by name or old alias without regard to case; the feedback always
// names the kind.
#include <cmath>
#include <string>

#include "monitor.h"

namespace {

// Both tokens end a command, so a line can hold several separated by semicolons. The test looks at
// the lexer's current token without consuming it.
bool at_end(T_LEXER lx) { return lx->token == T_TOK_EOF || lx->token == T_TOK_SEMICOLON; }
bool failed(T_LEXER lx) { return lx->failed != T_FALSE; }
// Later library calls may overwrite the error number, so callers read it right after the call that
// failed, before they print or check for an interrupt.
long err() { return static_cast<long>(TutErrNumGet()); }

void usage(const char *command) {
  TutOut("Command Usage:\n");
  TutCommandHelpPrint(command);
}

// Silent when the command ended where it should. Poll, watch and unwatch call it after the request
// has been made, so surplus words are reported but do not undo it; run calls it before reading any
// message and then returns.
void extra_arguments(T_LEXER lx, const char *command) {
  if (at_end(lx)) return;
  TutOut("ERROR: Too many arguments (stopped at %s).\nCommand Usage:\n", lx->token_buffer);
  TutCommandHelpPrint(command);
}

// The acceptors' result: one process-wide string, replaced by every call.
T_SAFE_STRING &name_buffer() {
  // Built on first use and never freed, so the reference stays valid for the life of the process
  // and no destructor runs at exit.
  static T_SAFE_STRING *s = [] {
    auto *p = new T_SAFE_STRING;
    *p = TutSafeStringCreate();
    return p;
  }();
  return *s;
}

// What a kind reads after its name: each a process name, a subject or an identifier, named
// for the usage line by what it stands for.
enum class Arg { kNone, kClient, kServer, kProcess, kSubject, kOption, kType };

// The result is borrowed: names live in the shared name buffer, identifiers in the lexer's own id
// field or a literal. It is nullptr when the lexer failed or the kind takes no name.
T_STR accept(T_LEXER lx, Arg arg) {
  switch (arg) {
    case Arg::kClient:
    case Arg::kServer:
    case Arg::kProcess: return monCommandAcceptProcessName(lx);
    case Arg::kSubject: return monCommandAcceptSubjectName(lx);
    case Arg::kOption:
    case Arg::kType: return monCommandAcceptId(lx);
    case Arg::kNone: break;
  }
  return nullptr;
}

// Each text carries its own leading space and kNone gives an empty string, so the usage line can
// join both without separators.
const char *arg_text(Arg arg) {
  switch (arg) {
    case Arg::kClient: return " <client>";
    case Arg::kServer: return " <server>";
    case Arg::kProcess: return " <process>";
    case Arg::kSubject: return " <subject>";
    case Arg::kOption: return " <option>";
    case Arg::kType: return " <message type>";
    case Arg::kNone: break;
  }
  return "";
}

// The result picks which of f0, f1 and f2 is called, so a table row must fill the pointer that
// matches its Arg pair. For example, kClient with kNone gives 1 and f1, while kServer with kServer
// gives 2 and f2.
int arity(Arg a1, Arg a2) { return a1 == Arg::kNone ? 0 : (a2 == Arg::kNone ? 1 : 2); }

// A name the kind needs is missing: the kind's own usage, not the whole command's.
bool missing(T_LEXER lx, const char *command, const char *kind, Arg a1, Arg a2) {
  // `poll client_subject` with nothing after it prints "poll client_subject: not enough arguments"
  // and then the usage "poll client_subject <client> <subject>".
  if (!at_end(lx)) return false;
  TutOut("%s %s: not enough arguments\nCommand Usage:\n%s %s%s%s\n", command, kind, command, kind, arg_text(a1),
         arg_text(a2));
  return true;
}

// Reads a kind's names: the first is copied into monSavedName before the second is read (each
// acceptor's text is replaced by its next call).  False when a name is missing or the lexer
// gave up.
bool read_names(T_LEXER lx, const char *command, const char *kind, Arg a1, Arg a2, const char **first,
                const char **second) {
  *first = *second = nullptr;
  // Words that follow a kind without names are left in the lexer for extra_arguments to report.
  if (a1 == Arg::kNone) return true;
  if (missing(lx, command, kind, a1, a2)) return false;
  T_STR one = accept(lx, a1);
  if (failed(lx) || one == nullptr) return false;
  // A single name needs no copy, because no other acceptor runs before the caller uses it.
  if (a2 == Arg::kNone) {
    *first = one;
    return true;
  }
  // The copy outlives this call because the caller passes it on to f2. It is released through
  // free_saved at the start of the next poll, watch or unwatch, also when reading the second name
  // fails.
  monSavedName = TutStrDup(one);
  if (missing(lx, command, kind, a1, a2)) return false;
  T_STR two = accept(lx, a2);
  if (failed(lx) || two == nullptr) return false;
  *first = monSavedName;
  *second = two;
  return true;
}

// ---- poll ----

struct PollKind {
  const char *kind;
  // An older spelling that is accepted as well, or nullptr when there is none.
  const char *alias;
  Arg a1, a2;
  // Exactly one of the three pointers is set in each row, the one whose parameter count equals the
  // arity of a1 and a2; the others are nullptr and must not be called.
  T_BOOL (*f0)(void);
  T_BOOL (*f1)(T_STR);
  T_BOOL (*f2)(T_STR, T_STR);
};

// Words are compared in full, so client_general and client_general_ex do not hide each other,
// whatever their order.
const PollKind kPolls[] = {
    {"project_names", "app_names", Arg::kNone, Arg::kNone, TipcMonProjectNamesPoll, nullptr, nullptr},
    {"client_buffer", nullptr, Arg::kClient, Arg::kNone, nullptr, TipcMonClientBufferPoll, nullptr},
    {"client_cb", nullptr, Arg::kClient, Arg::kNone, nullptr, TipcMonClientCbPoll, nullptr},
    {"client_subject", "client_dg", Arg::kClient, Arg::kSubject, nullptr, nullptr, TipcMonClientSubjectPoll},
    {"client_general", nullptr, Arg::kClient, Arg::kNone, nullptr, TipcMonClientGeneralPoll, nullptr},
    {"client_general_ex", nullptr, Arg::kClient, Arg::kNone, nullptr, TipcMonClientGeneralPollEx, nullptr},
    {"client_msg_traffic", nullptr, Arg::kClient, Arg::kNone, nullptr, TipcMonClientMsgTrafficPoll, nullptr},
    {"client_msg_type", nullptr, Arg::kClient, Arg::kType, nullptr, nullptr, TipcMonClientMsgTypePoll},
    {"client_names", nullptr, Arg::kNone, Arg::kNone, TipcMonClientNamesPoll, nullptr, nullptr},
    {"client_option", nullptr, Arg::kClient, Arg::kOption, nullptr, nullptr, TipcMonClientOptionPoll},
    {"client_subscribe", "client_recv", Arg::kClient, Arg::kNone, nullptr, TipcMonClientSubscribePoll, nullptr},
    {"client_time", nullptr, Arg::kClient, Arg::kNone, nullptr, TipcMonClientTimePoll, nullptr},
    {"subject_names", "dg_names", Arg::kNone, Arg::kNone, TipcMonSubjectNamesPoll, nullptr, nullptr},
    {"subject_subscribe", "dg_recv", Arg::kSubject, Arg::kNone, nullptr, TipcMonSubjectSubscribePoll, nullptr},
    {"server_buffer", nullptr, Arg::kServer, Arg::kProcess, nullptr, nullptr, TipcMonServerBufferPoll},
    {"server_conn", nullptr, Arg::kNone, Arg::kNone, TipcMonServerConnPoll, nullptr, nullptr},
    {"server_general", nullptr, Arg::kServer, Arg::kNone, nullptr, TipcMonServerGeneralPoll, nullptr},
    {"server_general_ex", nullptr, Arg::kServer, Arg::kNone, nullptr, TipcMonServerGeneralPollEx, nullptr},
    {"server_msg_traffic", nullptr, Arg::kServer, Arg::kProcess, nullptr, nullptr, TipcMonServerMsgTrafficPoll},
    {"server_names", nullptr, Arg::kNone, Arg::kNone, TipcMonServerNamesPoll, nullptr, nullptr},
    {"server_option", nullptr, Arg::kServer, Arg::kOption, nullptr, nullptr, TipcMonServerOptionPoll},
    {"server_route", nullptr, Arg::kServer, Arg::kServer, nullptr, nullptr, TipcMonServerRoutePoll},
    {"server_time", nullptr, Arg::kServer, Arg::kNone, nullptr, TipcMonServerTimePoll, nullptr},
};

// ---- watch and unwatch ----

struct WatchKind {
  const char *kind;
  const char *alias;
  Arg a1, a2;
  // As in PollKind, one pointer per row is set; the last T_BOOL is T_TRUE to start the watch and
  // T_FALSE to stop it.
  T_BOOL (*f0)(T_BOOL);
  T_BOOL (*f1)(T_STR, T_BOOL);
  T_BOOL (*f2)(T_STR, T_STR, T_BOOL);
};

// These kinds differ from the poll kinds: client_msg_recv and client_msg_send exist only here,
// while client_option, for one, can only be polled.
const WatchKind kWatches[] = {
    {"project_names", "app_names", Arg::kNone, Arg::kNone, TipcMonProjectNamesSetWatch, nullptr, nullptr},
    {"client_buffer", nullptr, Arg::kClient, Arg::kNone, nullptr, TipcMonClientBufferSetWatch, nullptr},
    {"client_msg_recv", nullptr, Arg::kClient, Arg::kType, nullptr, nullptr, TipcMonClientMsgRecvSetWatch},
    {"client_msg_send", nullptr, Arg::kClient, Arg::kType, nullptr, nullptr, TipcMonClientMsgSendSetWatch},
    {"client_names", nullptr, Arg::kNone, Arg::kNone, TipcMonClientNamesSetWatch, nullptr, nullptr},
    {"client_subscribe", "client_recv", Arg::kClient, Arg::kNone, nullptr, TipcMonClientSubscribeSetWatch, nullptr},
    {"client_time", nullptr, Arg::kClient, Arg::kNone, nullptr, TipcMonClientTimeSetWatch, nullptr},
    {"subject_names", "dg_names", Arg::kNone, Arg::kNone, TipcMonSubjectNamesSetWatch, nullptr, nullptr},
    {"subject_subscribe", "dg_recv", Arg::kSubject, Arg::kNone, nullptr, TipcMonSubjectSubscribeSetWatch, nullptr},
    {"server_conn", nullptr, Arg::kNone, Arg::kNone, TipcMonServerConnSetWatch, nullptr, nullptr},
    {"server_names", nullptr, Arg::kNone, Arg::kNone, TipcMonServerNamesSetWatch, nullptr, nullptr},
};

// The table size is deduced from the array, so new rows need no count. The result points into a
// static table and stays valid after the lexer moves on; nullptr means neither name nor alias
// matched.
template <typename Kind, size_t N>
const Kind *find_kind(const Kind (&table)[N], const char *word) {
  for (const Kind &k : table)
    if (TutStrCmpi(word, k.kind) == 0 || (k.alias != nullptr && TutStrCmpi(word, k.alias) == 0)) return &k;
  return nullptr;
}

// The error state is put back afterwards, so flushing does not replace the error number left by
// the request itself.
void flush() {
  T_ERR_STATE saved;
  TutErrNumSave(&saved);
  TipcSrvFlush();
  TutErrNumRestore(&saved);
}

// The watch or unwatch line for the kind and its names: "<lead> <kind>[ <n1>[ <n2>]].\n".
void watch_line(bool feedback, const char *lead, const WatchKind &k, const char *first, const char *second) {
  std::string line = std::string(lead) + " " + k.kind;
  if (first != nullptr) line += std::string(" <") + first + ">";
  if (second != nullptr) line += std::string(" <") + second + ">";
  line += ".\n";
  if (feedback) {
    // The finished line goes through "%s" because it holds names typed by the user, in which a
    // percent sign would otherwise be read as a format.
    TutCommandPrintFeedback("%s", line.c_str());
  } else {
    TutOut("%s", line.c_str());
  }
}

void set_watch(T_LEXER lx, bool on) {
  const char *command = on ? "watch" : "unwatch";
  if (!monCommandInitIpc()) {
    TutOut("Error: could not initialize IPC.\n");
    return;
  }
  // This must come before read_names, which overwrites monSavedName without releasing the earlier
  // copy.
  qsmon::free_saved(&monSavedName);
  // A bare `watch` lists the current watches. A bare `unwatch` has no such meaning and goes on to
  // the identifier acceptor.
  if (on && at_end(lx)) {
    TipcMonPrintWatch(TutOut);
    return;
  }
  TutLexAcceptId(lx);
  if (failed(lx)) return;
  // The lookup has to precede read_names, since an identifier argument replaces lx->id. From here
  // on the kind is named from its table row.
  const WatchKind *k = find_kind(kWatches, lx->id);
  if (k == nullptr) {
    TutOut("ERROR: Don't know how to %s <%s>.\n", command, lx->id);
    usage(command);
    return;
  }
  const char *first = nullptr;
  const char *second = nullptr;
  if (!read_names(lx, command, k->kind, k->a1, k->a2, &first, &second)) return;
  const T_BOOL flag = on ? T_TRUE : T_FALSE;
  T_BOOL ok;
  switch (arity(k->a1, k->a2)) {
    case 0: ok = k->f0(flag); break;
    case 1: ok = k->f1(const_cast<T_STR>(first), flag); break;
    default: ok = k->f2(const_cast<T_STR>(first), const_cast<T_STR>(second), flag); break;
  }
  if (ok) {
    watch_line(true, on ? "Start watching" : "Stop watching", *k, first, second);
  } else {
    // The error number is taken before anything is printed. T_ERR_VAL_SAME means the watch was
    // already in the requested state, which the printed line says, so only other errors add a
    // warning with their code.
    const long e = err();
    watch_line(false, on ? "ERROR: Already watching" : "ERROR: Not watching", *k, first, second);
    if (e != T_ERR_VAL_SAME) TutWarning("could not %s %s: error code = %ld.\n", command, k->kind, e);
  }
  flush();
  extra_arguments(lx, command);
}

// Resetting the interrupt keeps it from stopping the next run at once, and clearing the running
// flag lets that run start.
void interrupted() {
  TutOut("*** Received interrupt from user. ***\n");
  TutInterruptReset();
  TmonStateRunning = T_FALSE;
}

// The endless run: messages until the user interrupts.  A failure of the main loop other than
// its time running out (no server, a lost one that cannot be recovered) ends the run once
// instead of failing again at once for ever.
void run_endless() {
  TmonStateRunning = T_TRUE;
  while (TutInterruptGet() == 0) {
    // The half-second limit on each call brings control back to the loop condition regularly, so
    // an interrupt is noticed even when no messages arrive.
    if (TipcSrvMainLoop(0.5)) continue;
    const long e = err();
    // A failure that coincides with an interrupt is treated as the interrupt, not reported as an
    // error.
    if (TutInterruptGet() != 0) break;
    TutOut("Could not get next message: error code = %ld.\n", e);
    TmonStateRunning = T_FALSE;
    return;
  }
  interrupted();
}

// Takes over the message and destroys it at the end, so the caller must not use it afterwards.
void process(T_IPC_MSG msg) {
  TipcSrvMsgProcess(msg);
  T_INT4 type = 0;
  TipcMsgGetTypeNum(msg, &type);
  T_STR name = nullptr;
  T_ERR_STATE saved;
  // A type number without a registered type makes the lookup fail. The saved state hides that
  // error from later readers, and name stays nullptr so that the number is printed instead.
  TutErrNumSave(&saved);
  T_IPC_MT mt = TipcMtLookupByNum(type);
  if (mt != nullptr) TipcMtGetName(mt, &name);
  TutErrNumRestore(&saved);
  // What the printers printed is the answer; the line about the processing itself is for a
  // terminal, or for a run that asked for every feedback line.
  if (qsmon::verbose()) {
    if (name != nullptr) {
      TutOut("Processed a %s message.\n", name);
    } else {
      TutOut("Processed a message of unknown type %ld.\n", static_cast<long>(type));
    }
  }
  TipcMsgDestroy(msg);
}

// Up to `count` messages, each within `limit` seconds when there is a limit.
void run_counted(long count, bool has_limit, T_REAL8 limit) {
  TmonStateRunning = T_TRUE;
  // A count of zero or less reads nothing and only sets and clears the running flag.
  for (long done = 0; done < count; ++done) {
    // The clock restarts for each message, so `run 3 10` may wait up to about 10 seconds three
    // times over.
    const T_REAL8 start = TutGetWallTime();
    T_REAL8 left = limit;
    for (;;) {
      if (TutInterruptGet() != 0) return interrupted();
      // Waiting in slices of at most half a second keeps interrupts responsive. With a limit of
      // 1.2 and no messages, the waits are about 0.5, 0.5 and 0.2 seconds.
      const T_REAL8 wait = has_limit && left < 0.5 ? left : 0.5;
      T_IPC_MSG msg = TipcSrvMsgNext(wait);
      if (msg != nullptr) {
        process(msg);
        break;
      }
      const long e = err();
      if (TutInterruptGet() != 0) return interrupted();
      if (e == T_ERR_TIMEOUT_REACHED) {
        if (!has_limit) continue;
        // The remainder is measured from the start time instead of by subtracting slices, so time
        // spent between waits counts too.
        left = limit - (TutGetWallTime() - start);
        if (left >= 0.0) continue;
        // The message being waited for is included: if `run 5` times out after two messages, it
        // reports 3 remaining.
        TutOut("Timeout of %s was reached with %ld message(s) remaining.\n", TutRealToStr(limit), count - done);
        TmonStateRunning = T_FALSE;
        return;
      }
      TutOut("Could not get next message: error code = %ld.\n", e);
      // This leaves only the inner loop. The failed attempt uses up one of the count, so a lasting
      // error prints at most count lines.
      break;
    }
    // Checked again here so that an interrupt arriving during the last message is consumed now and
    // not left for the next command.
    if (TutInterruptGet() != 0) return interrupted();
  }
  TmonStateRunning = T_FALSE;
}

}  // namespace

extern "C" {

// Both wildcard tokens become "@". That result is a literal and must not be written to; otherwise
// the text is the lexer's id, which the next identifier replaces.
T_STR monCommandAcceptId(T_LEXER lx) {
  if (lx->token == T_TOK_AT || lx->token == T_TOK_STAR) {
    TutLexAccept(lx, lx->token);
    return const_cast<T_STR>("@");
  }
  TutLexAcceptId(lx);
  if (failed(lx)) return nullptr;
  return lx->id;
}

// Returns the shared buffer, so the text holds only until the next subject or process name is
// accepted. A wildcard skips the default prefix; other names get it.
T_STR monCommandAcceptSubjectName(T_LEXER lx) {
  T_SAFE_STRING &buf = name_buffer();
  if (lx->token == T_TOK_AT) {
    TutLexAccept(lx, T_TOK_AT);
    TutSafeStringCopy(&buf, "@");
    return buf.str;
  }
  TutLexAcceptFileName(lx);
  if (failed(lx)) return nullptr;
  const char *text = lx->str.str != nullptr ? lx->str.str : "";
  // The preset value applies if the option cannot be read, and the saved error state keeps such a
  // failure from showing up later.
  T_BOOL compat = T_TRUE;
  {
    T_ERR_STATE saved;
    TutErrNumSave(&saved);
    TutOptionGetBool(TutOptionLookup("compat_35_asterisk"), &compat);
    TutErrNumRestore(&saved);
  }
  // Only a lone asterisk is turned into "@"; a name such as "a*" goes on to the prefix step
  // unchanged.
  if (std::string(text) == "*" && compat) {
    TutSafeStringCopy(&buf, "@");
    return buf.str;
  }
  std::string copy = text;
  // If no prefixed name can be made, the name is used as typed.
  if (TipcSubjectAddDefaultPrefix(copy.c_str(), &buf) == nullptr) TutSafeStringCopy(&buf, copy.c_str());
  return buf.str;
}

// Process names follow the subject rules, wildcard and default prefix included, and share the same
// buffer. That is why read_names copies a first name before reading the second.
T_STR monCommandAcceptProcessName(T_LEXER lx) { return monCommandAcceptSubjectName(lx); }

void monCommandParsePoll(T_LEXER lx) {
  if (!monCommandInitIpc()) {
    TutOut("Error: could not initialize IPC.\n");
    return;
  }
  qsmon::free_saved(&monSavedName);
  TutLexAcceptId(lx);
  if (failed(lx)) return;
  const PollKind *k = find_kind(kPolls, lx->id);
  if (k == nullptr) {
    TutOut("ERROR: Don't know how to poll <%s>.\n", lx->id);
    usage("poll");
    return;
  }
  const char *first = nullptr;
  const char *second = nullptr;
  if (!read_names(lx, "poll", k->kind, k->a1, k->a2, &first, &second)) return;
  T_BOOL ok;
  // The arity selects the row's one filled pointer, so the nullptr entries are never called.
  switch (arity(k->a1, k->a2)) {
    case 0: ok = k->f0(); break;
    case 1: ok = k->f1(const_cast<T_STR>(first)); break;
    default: ok = k->f2(const_cast<T_STR>(first), const_cast<T_STR>(second)); break;
  }
  if (!ok) TutWarning("could not poll for %s: error code = %ld.\n", k->kind, err());
  flush();
  TutCommandPrintFeedback("Polled for %s.\n", k->kind);
  extra_arguments(lx, "poll");
}

void monCommandParseWatch(T_LEXER lx) { set_watch(lx, true); }

void monCommandParseUnwatch(T_LEXER lx) { set_watch(lx, false); }

void monCommandParseRun(T_LEXER lx) {
  // Unlike poll and watch, run only warns here and carries on.
  if (!monCommandInitIpc()) TutWarning("could not initialize IPC.\n");
  // The flag stays set for the whole of a run, so a second run command reached meanwhile is
  // refused.
  if (TmonStateRunning) {
    TutOut("ERROR: already running.\n");
    return;
  }
  // Only the end of the input selects the endless form ("run ;" is a syntax error).
  if (lx->token == T_TOK_EOF) return run_endless();
  TutLexAccept(lx, T_TOK_NUMBER);
  if (failed(lx)) return;
  // Copied at once, because accepting the optional time limit overwrites lx->num.
  const T_REAL8 count = lx->num;
  // 3.0 passes as a whole number, while 2.5 is refused.
  if (std::trunc(count) != count) {
    TutOut("ERROR: number of messages (was %s) must be an integer.\n", TutRealToStr(count));
    return;
  }
  bool has_limit = false;
  T_REAL8 limit = 0.0;
  if (lx->token == T_TOK_NUMBER) {
    TutLexAccept(lx, T_TOK_NUMBER);
    if (failed(lx)) return;
    has_limit = true;
    limit = lx->num;
  }
  // Surplus words stop the command here, so `run 5 10 x` processes nothing.
  if (!at_end(lx)) return extra_arguments(lx, "run");
  // Converting a double too large for long is undefined in C++, so large counts are capped first:
  // 5e20 becomes 1e18, which fits a 64-bit long.
  run_counted(count < 1e18 ? static_cast<long>(count) : static_cast<long>(1e18), has_limit, limit);
}

}  // extern "C"
