// Fuzzes the monitor's printers with messages of any layout: the first byte chooses the printer,
// the rest is a list of fields (one byte for the kind, then its value), so every printer meets
// short, long, uneven and wrongly typed messages as a hostile server could send them.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "monitor.h"

namespace {

int discard_va(const char *, va_list) { return 0; }

// Reads the input from front to back; past the end every read gives zeros.
struct Input {
  const uint8_t *p;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::string text() {
    size_t len = byte() % 16;
    std::string s;
    for (size_t i = 0; i < len && n > 0; ++i) s += static_cast<char>(byte() % 95 + 32);
    return s;
  }
  T_INT4 int4() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
    return static_cast<T_INT4>(v);
  }
};

void append_fields(T_IPC_MSG msg, Input &in, int depth) {
  for (int count = 0; in.n > 0 && count < 64; ++count) {
    switch (in.byte() % 8) {
      case 0: TipcMsgAppendStr(msg, in.text().c_str()); break;
      case 1: {
        std::vector<std::string> strs(in.byte() % 6);
        for (auto &s : strs) s = in.text();
        std::vector<T_STR> ptrs;
        for (auto &s : strs) ptrs.push_back(s.data());
        T_STR none = nullptr;
        TipcMsgAppendStrArray(msg, ptrs.empty() ? &none : ptrs.data(), static_cast<T_INT4>(ptrs.size()));
        break;
      }
      case 2: TipcMsgAppendInt4(msg, in.int4()); break;
      case 3: TipcMsgAppendInt2(msg, static_cast<T_INT2>(in.int4())); break;
      case 4: TipcMsgAppendReal8(msg, static_cast<T_REAL8>(in.int4()) / 16.0); break;
      case 5: {
        std::vector<T_INT4> ints(in.byte() % 6);
        for (auto &v : ints) v = in.int4();
        T_INT4 none = 0;
        TipcMsgAppendInt4Array(msg, ints.empty() ? &none : ints.data(), static_cast<T_INT4>(ints.size()));
        break;
      }
      case 6:
        if (depth < 2) {
          T_IPC_MSG nested = TipcMsgCreate(TipcMtLookupByNum(T_MT_INFO));
          const size_t take = std::min<size_t>(in.n, in.byte() % 32);
          Input part{in.p, take};
          append_fields(nested, part, depth + 1);
          in.p += take;
          in.n -= take;
          TipcMsgAppendMsg(msg, nested);
          TipcMsgDestroy(nested);
        }
        break;
      default: {
        uint8_t bytes[8];
        size_t len = in.byte() % 8;
        for (size_t i = 0; i < len; ++i) bytes[i] = in.byte();
        TipcMsgAppendBinary(msg, bytes, static_cast<T_INT4>(len));
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  TutSetOutputFunc(discard_va);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  size_t count = 0;
  const qsmon::Printer *printers = qsmon::printers(&count);
  const qsmon::Printer &p = printers[data[0] % count];
  T_IPC_MSG msg = TipcMsgCreate(TipcMtLookupByNum(p.type));
  if (msg == nullptr) return 0;
  Input in{data + 1, size - 1};
  append_fields(msg, in, 0);
  T_IPC_CONN_MSG_CB_DATA_STRUCT cb{nullptr, msg};
  p.func(nullptr, reinterpret_cast<T_CB_DATA>(&cb), nullptr);
  // A message read before is read again from its first field.
  p.func(nullptr, reinterpret_cast<T_CB_DATA>(&cb), nullptr);
  monCbSrvDefault(nullptr, reinterpret_cast<T_CB_DATA>(&cb), nullptr);
  TipcMsgDestroy(msg);
  return 0;
}
