// Fuzzes the reading of header and container messages from peers: the bytes are a wire packet
// made into a message; the first byte of the input says whether that message is read as the
// container itself or wrapped in a fresh container.  Every accessor, the header reader and the
// walk for nested messages of the kit's types run on it; none may crash or read out of bounds.
#include <cstdint>
#include <cstring>
#include <vector>

#include "qsovm.h"

namespace {

int discard_va(const char *, va_list) { return 0; }

void read_all(T_IPC_MSG container) {
  T_STR text = nullptr;
  ovm_OvMsgRequestId(container);
  ovm_OvMsgRequestType(container);
  ovm_OvMsgReqTypeMinor(container);
  ovm_OvMsgVersion(container);
  ovm_OvMsgNode(container, &text);
  ovm_OvMsgUser(container, &text);
  ovm_OvMsgSender(container, &text);
  ovm_OvMsgTime(container, &text);
  ovm_OvMsgTZ(container, &text);
  T_OVM_MSG_HEADER header{};
  ovm_OvMsgHeader(container, &header);
  for (T_INT4 type : {T_MT_OVM_HEADER, T_MT_OVM_SHELL, T_MT_OVM_SHELL_RETURN, T_MT_OVM_HEADER_RETURN}) {
    T_IPC_MSG inner = nullptr;
    if (ovm_OvMsgGetToMsg(container, &inner, type) == 0) ovm_OvMsgCheckKey(inner, "Check");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  TutSetOutputFunc(discard_va);
  // The kit's types exist, as in a kit process.
  T_IPC_MSG c = ovm_OvMsgCreateContainerMessage();
  T_IPC_MSG h = ovm_OvMsgCreateHeaderMessage();
  if (c != nullptr) TipcMsgDestroy(c);
  if (h != nullptr) TipcMsgDestroy(h);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const bool wrap = (data[0] & 1) != 0;
  std::vector<uint8_t> bytes(data + 1, data + size);
  if (bytes.size() < 4) return 0;
  uint32_t word;
  std::memcpy(&word, bytes.data(), 4);
  if (word > bytes.size()) word = static_cast<uint32_t>(bytes.size());
  std::memcpy(bytes.data(), &word, 4);
  T_IPC_MSG msg = nullptr;
  if (!TipcPacketToMsg(bytes.data(), &msg) || msg == nullptr) return 0;
  if (wrap) {
    T_IPC_MSG container = ovm_OvMsgCreateContainerMessage();
    if (container != nullptr && TipcMsgAppendMsg(container, msg)) read_all(container);
    if (container != nullptr) TipcMsgDestroy(container);
  } else {
    read_all(msg);
  }
  TipcMsgDestroy(msg);
  return 0;
}
