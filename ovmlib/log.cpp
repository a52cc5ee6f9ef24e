// Time-stamped log lines by class, the assertion routine and the report of a failed system
// call.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ovm_internal.h"

namespace {

// Whether standard output and standard error are one stream: the output function is the
// default one (which prints to standard output) and both descriptors name the same open file.
bool same_stream() {
  if (TutGetOutputFunc() != vprintf) return false;
  struct stat out {}, err {};
  if (fstat(1, &out) != 0 || fstat(2, &err) != 0) return false;
  return out.st_dev == err.st_dev && out.st_ino == err.st_ino;
}

std::string stamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  char text[32] = "";
  if (localtime_r(&now, &local) != nullptr) std::strftime(text, sizeof text, "%d-%H:%M:%S", &local);
  return text;
}

}  // namespace

extern "C" {

T_INT4 ovm_msg_put(T_INT4 msg_class, const char *format, ...) {
  if (format == nullptr) return msg_class;
  const bool to_err = msg_class == OVM_MSG_ASSERT || msg_class == OVM_MSG_ERROR;
  const bool to_out = to_err || msg_class == OVM_MSG_WARNING || msg_class == OVM_MSG_INFO;
  if (!to_out) return msg_class;
  va_list args;
  va_start(args, format);
  std::string line = stamp() + ": " + qs::vformat(format, args);
  va_end(args);
  qs::ErrStateGuard keep;
  if (to_err) {
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    if (same_stream()) return msg_class;
  }
  TutOut("%s", line.c_str());
  std::fflush(stdout);
  return msg_class;
}

void _YBAssert(T_CONST_STR file, T_INT4 line) {
  ovm_msg_put(OVM_MSG_ASSERT, "\nAssertion failed: %s, line %d \n", file != nullptr ? file : "", static_cast<int>(line));
  std::abort();
}

T_INT4 ovm_sys_err(T_CONST_STR text) {
  const int err = errno;
  std::string line = qs::format("SYSTEM CALL ERROR: %s (%d", text != nullptr ? text : "", err);
  if (err > 0) {
    char buf[256];
    const char *why = strerror_r(err, buf, sizeof buf);
    if (why != nullptr && *why != '\0') line += qs::format("; %s", why);
  }
  line += ")\n";
  ovm_msg_put(OVM_MSG_ERROR, "%s", line.c_str());
  return 0;
}

}  // extern "C"
