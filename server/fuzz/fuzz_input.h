// What the server's fuzz targets share: a reader of the input a byte or a run of bytes at a
// time, and message fields built from it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"

namespace srvfuzz {

inline int discard_va(const char *, va_list) { return 0; }

// Reads the input a byte or a run of bytes at a time; past its end it gives zeros.
struct Input {
  const uint8_t *data;
  size_t size;
  size_t pos = 0;
  bool done() const { return pos >= size; }
  uint8_t byte() { return pos < size ? data[pos++] : 0; }
  template <typename T>
  T value() {
    T v{};
    size_t n = size - pos < sizeof v ? size - pos : sizeof v;
    std::memcpy(&v, data + pos, n);
    pos += n;
    return v;
  }
  std::string str() {
    size_t n = byte() % 32;
    if (n > size - pos) n = size - pos;
    std::string s(reinterpret_cast<const char *>(data + pos), n);
    pos += n;
    return s.substr(0, s.find('\0'));
  }
};

inline void append_fields(T_IPC_MSG msg, Input &in) {
  while (!in.done()) {
    switch (in.byte() % 6) {
      case 0:
        TipcMsgAppendStr(msg, in.str().c_str());
        break;
      case 1:
        TipcMsgAppendInt2(msg, in.value<T_INT2>());
        break;
      case 2:
        TipcMsgAppendInt4(msg, in.value<T_INT4>());
        break;
      case 3: {
        size_t n = in.byte() % 8;
        std::vector<std::string> texts;
        for (size_t i = 0; i < n; ++i) texts.push_back(in.str());
        std::vector<T_STR> ptrs;
        for (std::string &t : texts) ptrs.push_back(t.data());
        TipcMsgAppendStrArray(msg, ptrs.data(), static_cast<T_INT4>(ptrs.size()));
        break;
      }
      case 4: {
        size_t n = in.byte() % 8;
        std::vector<T_INT4> flags;
        for (size_t i = 0; i < n; ++i) flags.push_back(in.value<T_INT4>());
        TipcMsgAppendInt4Array(msg, flags.data(), static_cast<T_INT4>(flags.size()));
        break;
      }
      default:
        TipcMsgAppendReal8(msg, in.value<T_REAL8>());
        break;
    }
  }
}

}  // namespace srvfuzz
