// Fuzzes the message-file readers.  The first byte chooses the form: even reads the rest as a
// text message file from a stream, odd writes a binary file header and the rest to a file and
// reads it by name.  Every message read is printed and written back in the text form.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wire_internal.h"

namespace {

char g_path[] = "/tmp/msgfile_fuzz.XXXXXX";
FILE *g_sink = nullptr;

void discard(const char *, ...) {}
int discard_va(const char *, va_list) { return 0; }

void remove_file() { unlink(g_path); }

void read_all(T_IPC_MSG_FILE mf, T_IPC_MSG_FILE sink) {
  T_IPC_MSG msg = nullptr;
  for (int n = 0; n < 256 && TipcMsgFileRead(mf, &msg); ++n) {
    TipcMsgPrint(msg, discard);
    TipcMsgFileWrite(sink, msg);
    TipcMsgDestroy(msg);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  TutSetOutputFunc(discard_va);
  int fd = mkstemp(g_path);
  if (fd < 0) std::abort();
  close(fd);
  std::atexit(remove_file);
  g_sink = std::fopen("/dev/null", "w");
  // Types the seeds use beside the standard ones.
  TipcMtCreate("test_verbose", 7001, "verbose");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  T_IPC_MSG_FILE sink = TipcMsgFileCreateFromFile(g_sink, T_IPC_MSG_FILE_CREATE_WRITE);
  if ((data[0] & 1) == 0) {
    FILE *stream = size > 1 ? fmemopen(const_cast<uint8_t *>(data + 1), size - 1, "r") : nullptr;
    if (stream == nullptr) {
      TipcMsgFileDestroy(sink);
      return 0;
    }
    T_IPC_MSG_FILE mf = TipcMsgFileCreateFromFile(stream, T_IPC_MSG_FILE_CREATE_READ);
    if (mf != nullptr) {
      read_all(mf, sink);
      TipcMsgFileDestroy(mf);
    }
    std::fclose(stream);
  } else {
    FILE *f = std::fopen(g_path, "wb");
    if (f == nullptr) return 0;
    const unsigned char header[16] = {0xCA, 0xCA, 0xCA, 0xCA, 2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
    std::fwrite(header, 1, sizeof(header), f);
    std::fwrite(data + 1, 1, size - 1, f);
    std::fclose(f);
    T_IPC_MSG_FILE mf = TipcMsgFileCreate(g_path, T_IPC_MSG_FILE_CREATE_READ);
    if (mf != nullptr) {
      read_all(mf, sink);
      TipcMsgFileDestroy(mf);
    }
  }
  TipcMsgFileDestroy(sink);
  return 0;
}
