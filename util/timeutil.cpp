// Wall time and the process's current time.
#include <sys/time.h>

#include "internal.h"

extern "C" {

T_REAL8 TutGetWallTime(void) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<T_REAL8>(tv.tv_sec) + static_cast<T_REAL8>(tv.tv_usec) / 1e6;
}

T_REAL8 TutGetCurrentTime(void) { return TutGetWallTime(); }

}  // extern "C"
