// Fuzzes the check of a spool's files as a killed process may leave them.  The input is a
// 4-byte length n (this host's order), n bytes of the .map file and the rest as the .msg file.
// Every record the check keeps is read back as a message and printed.
#include <cstdint>
#include <cstring>
#include <vector>

#include "gmd/gmd_internal.h"
#include "wire_internal.h"

namespace {

void discard(const char *, ...) {}
int discard_va(const char *, va_list) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  TutSetOutputFunc(discard_va);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  uint32_t n = qs::ipc::Order::local().u32(data);
  if (n > size - 4) n = static_cast<uint32_t>(size - 4);
  const uint8_t *map = data + 4;
  const uint8_t *msg = map + n;
  const size_t msg_len = size - 4 - n;
  auto reader = [msg, msg_len](int64_t pos, int64_t len, std::vector<unsigned char> *out) {
    if (pos < 0 || len < 0 || pos + len > static_cast<int64_t>(msg_len)) return false;
    out->assign(msg + pos, msg + pos + len);
    return true;
  };
  const int64_t msg_size = msg_len >= 16 && qs::ipc::gmd::msg_header_ok(msg) ? static_cast<int64_t>(msg_len) : -1;
  qs::ipc::gmd::SpoolImage img = qs::ipc::gmd::read_spool_image(map, n, msg_size, reader);
  int64_t end = 16;
  for (const T_IPC_SPOOL_ENTRY_STRUCT &r : img.records) {
    // What stands lies in order, inside the message file, without overlap.
    if (r.pos < end || static_cast<int64_t>(r.pos) + r.size > msg_size) __builtin_trap();
    end = static_cast<int64_t>(r.pos) + r.size;
    if (r.seq_num == 0) continue;
    std::vector<unsigned char> bytes;
    const int64_t len = qs::ipc::Order::local().i32(msg + r.pos);
    if (!reader(r.pos, len, &bytes)) __builtin_trap();
    std::vector<uint64_t> aligned((bytes.size() + 7) / 8);
    std::memcpy(aligned.data(), bytes.data(), bytes.size());
    T_IPC_BUF_STRUCT buf{aligned.data(), 0, static_cast<T_INT4>(len), static_cast<T_INT4>(len), 1};
    T_IPC_MSG m = TipcBufMsgNext(&buf, T_FALSE, nullptr, T_FALSE);
    if (m == nullptr || m->seq_num != r.seq_num) __builtin_trap();
    TipcMsgPrint(m, discard);
    TipcMsgDestroy(m);
  }
  return 0;
}
