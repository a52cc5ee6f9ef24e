// Shell transactions: a message wrapped in a container with a shell request, sent to the
// shell service, and the wait for its final answer.
#include "ovm_internal.h"

// Runs one request to the shell service as a blocking call on top of the session's ordinary
// message loop. TovTransact opens the transaction, sends the request and processes incoming
// messages until a registered callback sets TovXactEnd or the time runs out. The callbacks share
// no arguments with it, so the result travels through these process-wide variables, which describe
// one transaction at a time.
int TovXactEnd = 0;
int TovXactErr = 0;

namespace {

// The destination of the open transaction; empty while none is open.  Only a final answer
// from it counts.
std::string g_destination;
bool g_open = false;

// Checks an intermediate answer and reports what is wrong with it. It leaves TovXactEnd alone, so
// the wait for the final answer goes on even after a bad header.
void cb_shell_return(T_PTR, T_CB_DATA data, T_PTR) {
  auto *d = reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data);
  if (d == nullptr || d->msg == nullptr) return;
  T_OVM_MSG_HEADER header{};
  if (ovm_OvMsgHeader(d->msg, &header) != 0) {
    TutOut("TovTransact: Header scrub failed\n");
    TipcMsgPrint(d->msg, TutOut);
  }
  T_IPC_MSG inner = nullptr;
  if (ovm_OvMsgGetToMsg(d->msg, &inner, T_MT_OVM_SHELL_RETURN) != 0) TutOut("TovTransact: Message parse failed\n");
}

// Accepts the final answer only while a transaction is open and only from its destination. A
// message whose first field is not an int4 is dropped too, and the wait continues.
void cb_header_return(T_PTR, T_CB_DATA data, T_PTR) {
  auto *d = reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data);
  if (d == nullptr || d->msg == nullptr || !g_open || !qs::ovm::sender_is(d->msg, g_destination.c_str())) return;
  T_INT4 value = 0;
  qs::ErrStateGuard keep;
  if (!TipcMsgSetCurrent(d->msg, 0) || !TipcMsgNextInt4(d->msg, &value)) return;
  TovXactErr = value;
  TovXactEnd = 1;
}

// The answer types exist and their callbacks are registered, each once.
bool ensure_answers() {
  T_IPC_MT shell_return = qs::ovm::mt_ensure(T_MT_OVM_SHELL_RETURN, "Shell_return", "{int4}");
  T_IPC_MT header_return = qs::ovm::mt_ensure(T_MT_OVM_HEADER_RETURN, "KNY_Header_return", "{int4}");
  if (shell_return == nullptr || header_return == nullptr) return false;
  qs::ErrStateGuard keep;
  if (TipcSrvProcessCbLookup(shell_return, cb_shell_return, nullptr) == nullptr)
    TipcSrvProcessCbCreate(shell_return, cb_shell_return, nullptr);
  if (TipcSrvProcessCbLookup(header_return, cb_header_return, nullptr) == nullptr)
    TipcSrvProcessCbCreate(header_return, cb_header_return, nullptr);
  return true;
}

// Closes the transaction whatever way the wait ends.
struct Open {
  explicit Open(const char *destination) {
    g_destination = destination;
    g_open = true;
  }
  ~Open() {
    g_open = false;
    g_destination.clear();
  }
};

}  // namespace

extern "C" {

T_INT4 TovTransact(T_PTR, T_CONST_STR destination, T_IPC_MSG message) {
  // Reset before the first early return, so a failed call never shows the previous call's
  // completion.
  TovXactEnd = 0;
  if (destination == nullptr || message == nullptr) return qs::fail<T_INT4>(T_ERR_NULL_PTR, 8);
  T_IPC_MSG container = ovm_OvMsgCreateContainerMessage();
  if (container == nullptr) {
    TutOut("Creating Container message failed!\n");
    return -1;
  }
  ensure_answers();
  std::string unique;
  switch (qs::ovm::option_text("unique_datagroup", &unique)) {
    case qs::ovm::Opt::kMissing:
      TipcMsgDestroy(container);
      return qs::fail<T_INT4>(T_ERR_OVM_NO_OPTION, 8);
    case qs::ovm::Opt::kError:
      TipcMsgDestroy(container);
      return qs::fail<T_INT4>(T_ERR_OVM_OPTION_READ, 8);
    default: break;
  }
  T_STR sender = nullptr;
  if (!TipcMsgGetSender(message, &sender)) {
    TipcMsgDestroy(container);
    return 8;
  }
  // A sender set by the caller is kept; otherwise the caller's own message is changed and stays so
  // after the call.
  if (sender == nullptr || *sender == '\0') TipcMsgSetSender(message, unique.c_str());
  if (ovm_OvMsgCreateHeader(container, 1, -2, 1, unique.c_str()) != 0) {
    TutOut("Creating Header message failed!\n");
    TipcMsgDestroy(container);
    return -1;
  }
  T_IPC_MT shell_mt = qs::ovm::mt_ensure(T_MT_OVM_SHELL, "OvmShell", "{int4 msg str int4}");
  T_IPC_MSG shell = shell_mt != nullptr ? TipcMsgCreate(shell_mt) : nullptr;
  if (shell == nullptr) {
    TutOut("Error in CreateUserMessage type\nZEB error - %ld", static_cast<long>(TutErrNumGet()));
    TipcMsgDestroy(container);
    return 8;
  }
  // The appends follow the field order of "{int4 msg str int4}".
  TipcMsgAppendInt4(shell, 1);
  TipcMsgAppendMsg(shell, message);
  TipcMsgAppendStr(shell, "knclient");
  TipcMsgAppendInt4(shell, 0);
  TipcMsgAppendMsg(container, shell);
  TipcMsgSetDest(container, destination);
  Open open(destination);
  ovm_OvMsgSend(container);
  TipcSrvFlush();
  TipcMsgDestroy(container);
  TipcMsgDestroy(shell);

  T_REAL8 wait = 60.0;
  if (qs::option_num("_ovm_transact_timeout", 60.0, &wait) != qs::OptionRead::kValue) wait = 60.0;
  qs::Deadline deadline(wait);
  // The deadline covers the whole wait, not each message: with 20 s, an unrelated message handled
  // at 15 s leaves about 5 s for the next.
  while (TovXactEnd == 0) {
    double left = deadline.remaining();
    if (left < 0.0) break;
    T_IPC_MSG next = TipcSrvMsgNext(left);
    if (next == nullptr) break;
    if (!TipcSrvMsgProcess(next)) TutOut("TovTransact: No message.\n");
    TipcMsgDestroy(next);
  }
  // TovXactErr may still hold an earlier answer, such as 0, so it counts only when TovXactEnd is
  // set. A service value of 8 looks like silence here; TovXactEnd tells them apart.
  return TovXactEnd != 0 ? TovXactErr : 8;
}

}  // extern "C"
