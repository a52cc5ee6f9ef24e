// Thread support of the messaging library.
#include "internal.h"

namespace {
const qs::ipc::ConnServices *g_conn_services = nullptr;
T_TSD_KEY g_tsd_key = -1;  // ipcTsdKey
}  // namespace

namespace qs::ipc {

std::atomic<bool> g_threads_on{false};
std::atomic<bool> g_sealed_types{false};
T_RW_MUTEX g_srv_rw_lock = nullptr;

void set_conn_services(const ConnServices *services) { g_conn_services = services; }
const ConnServices *conn_services() { return g_conn_services; }

}  // namespace qs::ipc

extern "C" {

T_BOOL TipcInitThreads(void) {
  if (qs::ipc::threads_on()) return T_TRUE;
  TutInitThreads();
  // Per-thread values of the library go with their thread.
  if (g_tsd_key == -1) TutTsdKeyCreate(&g_tsd_key, [](T_PTR value) { T_FREE(value, "thread value"); });
  TipcConnInitThreadSafe();
  TipcMtInitThreadSafe();
  TipcSrvInitThreadSafe();
  qs::ipc::g_threads_on.store(true, std::memory_order_release);
  return T_TRUE;
}

}  // extern "C"
