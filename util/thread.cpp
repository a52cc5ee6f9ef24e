// Thread support: the process mutex and the per-thread record.  Thread support is off until
// TutInitThreads; until then the process mutex is absent and every registry runs unguarded.
#include <pthread.h>

#include <cerrno>
#include <cstdlib>

#include "internal.h"

namespace {

#ifdef T_NO_THREADS
// Without threads the thread record exists once for the process.
T_TSD_STRUCT g_process_tsd;
#else
pthread_once_t g_tsd_once = PTHREAD_ONCE_INIT;
pthread_key_t g_tsd_key;
bool g_tsd_key_ok = false;

void free_tsd(void *p) { std::free(p); }
void make_tsd_key() { g_tsd_key_ok = pthread_key_create(&g_tsd_key, free_tsd) == 0; }
#endif

}  // namespace

extern "C" {

T_TSD TutGetTsdValue(void) {
#ifdef T_NO_THREADS
  return &g_process_tsd;
#else
  pthread_once(&g_tsd_once, make_tsd_key);
  if (!g_tsd_key_ok) return nullptr;
  auto *tsd = static_cast<T_TSD>(pthread_getspecific(g_tsd_key));
  if (tsd == nullptr) {
    // Plain calloc: the checked allocator reports through the error module, which needs this
    // record; a failure here is reported by the caller's validation instead.
    tsd = static_cast<T_TSD>(std::calloc(1, sizeof(T_TSD_STRUCT)));
    if (tsd != nullptr && pthread_setspecific(g_tsd_key, tsd) != 0) {
      std::free(tsd);
      tsd = nullptr;
    }
  }
  return tsd;
#endif
}

T_BOOL TutProcessMutexLock(void) { return T_TRUE; }
T_BOOL TutProcessMutexUnlock(void) { return T_TRUE; }

}  // extern "C"
