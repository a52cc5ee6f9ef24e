// Helpers of the wire-packet tests: hand-written packets from the test tree, a packet writer of
// the other byte order, and a text form of a message to compare messages by.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qsipc.h"

namespace packet_support {

using Bytes = std::vector<uint8_t>;

// A hand-written packet file: hex byte pairs, "#" to the end of a line is a comment.
inline Bytes load_hex(const std::string &name) {
  std::filesystem::path path = std::filesystem::path(QS_IPC_TEST_DATA) / name;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  Bytes out;
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string w;
    while (words >> w) out.push_back(static_cast<uint8_t>(std::stoul(w, nullptr, 16)));
  }
  return out;
}

inline std::string hex(const Bytes &b) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < b.size(); ++i) {
    std::snprintf(buf, sizeof(buf), "%02x", b[i]);
    s += buf;
    s += (i % 16 == 15) ? "\n" : " ";
  }
  return s;
}

inline Bytes buf_bytes(T_IPC_BUF buf, int64_t from = 0) {
  auto *d = static_cast<uint8_t *>(buf->data);
  return Bytes(d + from, d + buf->size);
}

// Packs the message without a connection.
inline Bytes pack(T_IPC_MSG msg) {
  T_IPC_BUF buf = TipcBufCreate(0);
  EXPECT_TRUE(TipcBufMsgInsert(buf, msg, nullptr)) << TutErrNumGet();
  Bytes out = buf_bytes(buf);
  TipcBufDestroy(buf);
  return out;
}

// A message from packet bytes (copied into a buffer of their own), or NULL.
inline T_IPC_MSG unpack(const Bytes &bytes, T_BOOL in_place = T_FALSE, T_IPC_BUF *keep = nullptr) {
  T_IPC_BUF buf = TipcBufCreate(static_cast<T_INT4>(std::max<size_t>(bytes.size(), 8)));
  if (!bytes.empty()) std::memcpy(buf->data, bytes.data(), bytes.size());
  buf->size = static_cast<T_INT4>(bytes.size());
  T_IPC_MSG msg = TipcBufMsgNext(buf, in_place, nullptr, T_FALSE);
  if (keep != nullptr) {
    *keep = buf;
  } else {
    T_ERR_STATE err;
    TutErrNumSave(&err);
    TipcBufDestroy(buf);
    TutErrNumRestore(&err);
  }
  return msg;
}

// Destroys a message, read-only or not (the tests own the messages they unpack in place).
inline void destroy(T_IPC_MSG msg) {
  if (msg == nullptr) return;
  msg->read_only = 0;
  EXPECT_TRUE(TipcMsgDestroy(msg));
}

// ---- the other byte order ------------------------------------------------------------------

inline uint32_t le32(const Bytes &b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 | static_cast<uint32_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(b[at + 3]) << 24;
}
inline int32_t le32s(const Bytes &b, size_t at) { return static_cast<int32_t>(le32(b, at)); }
inline int16_t le16s(const Bytes &b, size_t at) { return static_cast<int16_t>(b[at] | b[at + 1] << 8); }
inline void flip(Bytes &b, size_t at, size_t width) { std::reverse(b.begin() + at, b.begin() + at + width); }

// Rewrites the little-endian packet at `start` as a big-endian host with the same real format
// writes it, following the packet tables: header, extension records, descriptors (which get the
// big-endian flag) and the field data, nested packets included.
inline void to_big_endian(Bytes &b, size_t start) {
  const int32_t nfields = le32s(b, start + 16);
  const int32_t ext = le32s(b, start + 36);
  for (size_t off : {0, 4, 12, 16, 20, 24, 32, 36}) flip(b, start + off, 4);
  for (size_t off : {8, 10, 28}) flip(b, start + off, 2);
  for (size_t at = start + 40; at < start + 40 + ext;) {
    const size_t units = static_cast<uint16_t>(le16s(b, at));
    const int type = b[at + 2];
    const int32_t n = le32s(b, at + 4);
    auto elements = [&](size_t width) {
      for (int32_t i = 0; i < n; ++i) flip(b, at + 8 + width * i, width);
    };
    switch (type) {
      case T_IPC_FT_INT2: flip(b, at + 4, 2); break;
      case T_IPC_FT_INT4:
      case T_IPC_FT_REAL4: flip(b, at + 4, 4); break;
      case T_IPC_FT_INT8:
      case T_IPC_FT_REAL8: flip(b, at + 4, 4); flip(b, at + 8, 8); break;
      case T_IPC_FT_BINARY:
      case T_IPC_FT_STR_ARRAY: flip(b, at + 4, 4); break;
      case T_IPC_FT_INT2_ARRAY: flip(b, at + 4, 4); elements(2); break;
      case T_IPC_FT_INT4_ARRAY:
      case T_IPC_FT_REAL4_ARRAY: flip(b, at + 4, 4); elements(4); break;
      case T_IPC_FT_INT8_ARRAY:
      case T_IPC_FT_REAL8_ARRAY: flip(b, at + 4, 4); elements(8); break;
      default: break;
    }
    flip(b, at, 2);
    at += units * 8;
  }
  const size_t descs = start + 40 + ext;
  const size_t data = descs + 16 * static_cast<size_t>(nfields);
  for (int32_t i = 0; i < nfields; ++i) {
    const size_t d = descs + 16 * static_cast<size_t>(i);
    const int type = b[d];
    const bool offset_form = (b[d + 1] & T_MSG_FIELD_OFFSET) != 0;
    const int32_t size = le32s(b, d + 4);
    const size_t v = offset_form ? data + static_cast<size_t>(le32s(b, d + 8)) : d + 8;
    auto elements = [&](size_t width) {
      for (int32_t k = 0; k < size / static_cast<int32_t>(width); ++k) flip(b, v + width * k, width);
    };
    switch (type) {
      case T_IPC_FT_INT2:
      case T_IPC_FT_INT2_ARRAY: elements(2); break;
      case T_IPC_FT_INT4:
      case T_IPC_FT_INT4_ARRAY:
      case T_IPC_FT_REAL4:
      case T_IPC_FT_REAL4_ARRAY: elements(4); break;
      case T_IPC_FT_INT8:
      case T_IPC_FT_INT8_ARRAY:
      case T_IPC_FT_REAL8:
      case T_IPC_FT_REAL8_ARRAY: elements(8); break;
      case T_IPC_FT_REAL16:
      case T_IPC_FT_REAL16_ARRAY: elements(16); break;
      case T_IPC_FT_STR_ARRAY: flip(b, v, 4); break;
      case T_IPC_FT_MSG: to_big_endian(b, v); break;
      case T_IPC_FT_MSG_ARRAY: {
        const int32_t n = le32s(b, v);
        flip(b, v, 4);
        size_t at = v + 8;
        for (int32_t k = 0; k < n; ++k) {
          at = (at + 7) & ~size_t{7};
          const size_t len = le32(b, at);
          to_big_endian(b, at);
          at += len;
        }
        break;
      }
      default: break;
    }
    b[d + 1] |= T_MSG_FIELD_INT_BIG_ENDIAN;
    flip(b, d + 2, 2);
    flip(b, d + 4, 4);
    if (offset_form) flip(b, d + 8, 4);
  }
}

// ---- messages as text ------------------------------------------------------------------------

inline std::string &print_target() {
  static std::string text;
  return text;
}
inline void print_into(const char *format, ...) {
  va_list args;
  va_start(args, format);
  char buf[4096];
  std::vsnprintf(buf, sizeof(buf), format, args);
  va_end(args);
  print_target() += buf;
}

// What TipcMsgPrint writes.
inline std::string printed(T_IPC_MSG msg) {
  print_target().clear();
  EXPECT_TRUE(TipcMsgPrint(msg, print_into));
  return print_target();
}

// The message's content as text: what it prints, without the lines about buffer sizes and
// ownership, which differ between a message and its copy from a packet.
inline std::string content(T_IPC_MSG msg) {
  std::istringstream in(printed(msg));
  std::string line, out;
  while (std::getline(in, line)) {
    std::string t = line.substr(std::min(line.find_first_not_of(' '), line.size()));
    if (t.rfind("max = ", 0) == 0 || t.rfind("size = ", 0) == 0 || t.rfind("read_only = ", 0) == 0 ||
        t.rfind("fragmented = ", 0) == 0) {
      continue;
    }
    size_t mark = line.find(" (user-pointer)");
    if (mark != std::string::npos) line.erase(mark, 15);
    out += line + "\n";
  }
  return out;
}

}  // namespace packet_support
