// Fuzzes a client's first message as the server reads it: the input chooses the message type
// (connect_call, the older _connect_call_66 or another), the protocol version the client
// claimed and the fields, one after another.  The message is queued on the server's end of a
// socket pair as an accepted connection would have it and TsrvClientCreateDirect runs; whether
// it admits the client or not, everything it built is freed.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"
#include "pairlink.h"

namespace {

int discard_va(const char *, va_list) { return 0; }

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

void append_fields(T_IPC_MSG msg, Input &in) {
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  TutSetOutputFunc(discard_va);
  TutPerrorSetEnable(T_FALSE);
  srvInitGlobals();
  srvInitCreateNewOptions();
  TutOptionSetBool(TsrvVerboseOpt, T_FALSE);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  Input in{data, size};
  static const T_INT4 kTypes[] = {T_MT_CONNECT_CALL, T_MT__CONNECT_CALL_66, T_MT_DISCONNECT};
  T_INT4 type = kTypes[in.byte() % 3];
  T_INT4 version = 60 + in.byte() % 10;

  qstest::LinkPair links;
  T_IPC_CONN peer = TipcConnCreate();
  TipcConnSetLink(peer, links.take_a());
  T_IPC_CONN conn = TipcConnCreate();
  TipcConnSetLink(conn, links.take_b());
  conn->peer_protocol_version = version;
  T_FREE(conn->unique_subject, "connection peer string");
  conn->unique_subject = TutStrDup("_fuzz_client");

  T_IPC_MSG call = TipcMsgCreate(TipcMtLookupByNum(type));
  append_fields(call, in);
  TipcConnMsgInsert(conn, call, -1);
  TipcConnSetAutoFlushSize(conn, -1);
  if (T_SRV_CLIENT client = TsrvClientCreateDirect(conn)) TsrvClientDestroy(client);
  TipcConnDestroy(peer);
  return 0;
}
