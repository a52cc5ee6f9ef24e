// The server session's message logs: which message types it logs as data, status and
// internal traffic.
#include "srv_internal.h"

namespace {

constexpr T_INT4 kNumLogs = 3;
constexpr T_INT4 kLogSlots = 20;
T_PTR_ARY g_logs[kNumLogs] = {nullptr, nullptr, nullptr};

using SrvWriteLock = qs::ipc::srv::SrvLock;

}  // namespace

namespace qs::ipc {

std::atomic<T_INT4> g_srv_conn_status{kSrvConnNone};

T_PTR_ARY srv_log_mts(T_INT4 log_type) {
  if (log_type < 0 || log_type >= kNumLogs) return nullptr;
  return g_logs[log_type];
}

void srv_log_forget(T_IPC_MT mt) {
  qs::ErrStateGuard keep;
  SrvWriteLock lock(true);
  for (T_PTR_ARY log : g_logs) {
    T_INT4 removed = 0;
    if (log != nullptr) TutPtrAryRemoveAll(log, mt, &removed);
  }
}

}  // namespace qs::ipc

extern "C" {

T_BOOL TipcSrvLogAddMt(T_IPC_SRV_LOG_TYPE log_type, T_IPC_MT mt) {
  if (mt == nullptr) return qs::fail(T_ERR_NULL_PTR, T_FALSE);
  if (qs::ipc::g_srv_conn_status.load() != qs::ipc::kSrvConnNone) return qs::fail(T_ERR_SRV_ALREADY_CONNECTED, T_FALSE);
  if (log_type < 0 || log_type >= kNumLogs) return qs::fail(T_ERR_VAL_INVALID, T_FALSE);
  SrvWriteLock lock(true);
  T_PTR_ARY &log = g_logs[log_type];
  if (log == nullptr) log = TutPtrAryCreate(kLogSlots);
  if (TutPtrAryItemExists(log, mt)) return qs::fail(T_ERR_ALREADY_EXISTS, T_FALSE);
  TutPtrAryAppend(log, mt, nullptr);
  return T_TRUE;
}

}  // extern "C"
