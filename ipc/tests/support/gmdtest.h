// Test support for guaranteed delivery: a fixture that names the process and gives it a
// guaranteed-delivery directory of its own, a wall clock the test moves, guaranteed messages of
// an exact packet size, and the bytes of the files.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gmd/gmd_internal.h"
#include "ipctest.h"

namespace qstest {

// A wall clock that stands still until the test moves it.
inline double &fake_now() {
  static double now = 1.0e9;
  return now;
}
inline T_BOOL fake_wall_clock(T_TIME_STRUCT *t) {
  t->sec = static_cast<T_INT4>(fake_now());
  t->usec = static_cast<T_INT4>((fake_now() - static_cast<double>(t->sec)) * 1e6);
  return T_TRUE;
}

inline bool set_str_option(const char *name, const char *value) {
  T_OPTION o = test_option(name, T_OPT_TYPE_STRING);
  return o != nullptr && TutOptionSetStr(o, value);
}

// A guaranteed message of a type without a grammar whose packet (as the spool writes it) has
// exactly `size` bytes; `size` is a multiple of 8 of at least 80.
inline T_IPC_MSG gmd_msg_of_size(T_INT4 size, T_INT4 number = 0) {
  for (int len = 0; len < size; ++len) {
    T_IPC_MSG m = TipcMsgCreate(TipcMtLookupByNum(T_MT_STRING_DATA));
    TipcMsgSetDeliveryMode(m, T_IPC_DELIVERY_ALL);
    TipcMsgSetDeliveryTimeout(m, 0.0);
    TipcMsgAppendInt4(m, number);
    std::string text(static_cast<size_t>(len), 'x');
    TipcMsgAppendStr(m, text.c_str());
    T_IPC_BUF buf = TipcBufCreate(0);
    TipcBufMsgInsertRecursive(buf, m, nullptr, nullptr, nullptr);
    const T_INT4 got = buf->size;
    TipcBufDestroy(buf);
    if (got == size) return m;
    TipcMsgDestroy(m);
    if (got > size) break;
  }
  return nullptr;
}

// The first int4 of a message (-1 without one).
inline T_INT4 gmd_number(T_IPC_MSG m) {
  T_INT4 n = -1;
  TipcMsgSetCurrent(m, 0);
  if (!TipcMsgNextInt4(m, &n)) n = -1;
  TipcMsgSetCurrent(m, 0);
  return n;
}

// A gmd_failure message as "<failed process> <error> <sequence number of the failed message>",
// "?" when its fields cannot be read.
inline std::string gmd_failure_text(T_IPC_MSG msg) {
  T_IPC_MSG failed = nullptr;
  T_STR name = nullptr;
  T_INT4 err = 0;
  TipcMsgSetCurrent(msg, 0);
  if (!TipcMsgNextMsg(msg, &failed) || !TipcMsgNextStr(msg, &name) || !TipcMsgNextInt4(msg, &err) || name == nullptr)
    return "?";
  return std::string(name) + " " + std::to_string(err) + " " + std::to_string(failed->seq_num);
}

inline std::vector<unsigned char> file_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline void write_file(const std::string &path, const std::vector<unsigned char> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
inline bool file_exists(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

class GmdTest : public IpcTest {
 protected:
  void SetUp() override {
    IpcTest::SetUp();
    fake_now() = 1.0e9;
    ASSERT_TRUE(set_str_option("ipc_gmd_directory", path("gmdroot").c_str()));
    std::filesystem::create_directories(path("gmdroot"));
    ASSERT_TRUE(set_str_option("unique_subject", "/test/gmd"));
  }
  void TearDown() override {
    qs::set_wall_clock(nullptr);
    char dflt[T_STRING_SIZE];
    set_str_option("unique_subject", TutOptionGetUniqueSubjectDefault(dflt, static_cast<T_INT4>(getpid())));
    IpcTest::TearDown();
  }
  void use_fake_clock() { qs::set_wall_clock(fake_wall_clock); }
  // The process's guaranteed-delivery directory (made by the call) and a file in it.
  std::string gmd_dir() const {
    T_STR d = TipcGetGmdDir();
    return d != nullptr ? d : "";
  }
  std::string gmd_file(const std::string &name) const { return gmd_dir() + "/" + name; }
};

}  // namespace qstest
