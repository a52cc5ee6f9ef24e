// What the two qsserver drivers share: the bench's message type, a published message whose one
// binary field points at a buffer of its own, and the process callback that hands a received
// message's bytes to the harness.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "driver.h"
#include "qsipc.h"

namespace bench {

inline T_IPC_MT qs_data_type() {
  constexpr T_INT4 kDataType = 9201;
  T_IPC_MT mt = TipcMtLookupByNum(kDataType);
  return mt != nullptr ? mt : TipcMtCreate("bench_data", kDataType, "binary");
}

inline std::string qs_subject(const std::string &topic) { return "/bench/" + topic; }

inline std::string qs_error(const std::string &what) {
  return what + " (error " + std::to_string(TutErrNumGet()) + ")";
}

// The message a publisher sends again and again: each send packs the buffer's current bytes.
class QsBenchMessage {
 public:
  QsBenchMessage() = default;
  QsBenchMessage(const QsBenchMessage &) = delete;
  QsBenchMessage &operator=(const QsBenchMessage &) = delete;
  ~QsBenchMessage() {
    if (msg_ != nullptr) TipcMsgDestroy(msg_);
  }

  // A group topic's messages go to one subscriber each, in turn.  `sender`: set the sender
  // here (a session sets it on every send by itself).
  bool build(const std::string &topic, bool group, const char *sender, std::string &error) {
    msg_ = TipcMsgCreate(qs_data_type());
    if (msg_ == nullptr || !TipcMsgSetDest(msg_, qs_subject(topic).c_str()) ||
        (sender != nullptr && !TipcMsgSetSender(msg_, sender)) ||
        (group && !TipcMsgSetLbMode(msg_, T_IPC_LB_ROUND_ROBIN)) ||
        !TipcMsgAppendBinaryPtr(msg_, data_.data(), static_cast<T_INT4>(size_), &field_)) {
      error = qs_error("cannot build the message");
      return false;
    }
    return true;
  }

  // The message with these bytes; nullptr when they do not fit the buffer.
  T_IPC_MSG fill(const uint8_t *data, size_t size) {
    if (size > data_.size()) return nullptr;
    if (size != size_) {
      size_ = size;
      TipcMsgFieldSetSize(field_, static_cast<T_INT4>(size));
    }
    std::memcpy(data_.data(), data, size);
    return msg_;
  }

 private:
  // The field points into this buffer, which therefore never moves.
  std::vector<uint8_t> data_ = std::vector<uint8_t>(kMaxPayload);
  size_t size_ = kMaxPayload;
  T_IPC_MSG msg_ = nullptr;
  T_IPC_MSG_FIELD field_ = nullptr;
};

// A process callback for the bench type; `arg` is the harness's OnMessage.
inline void qs_on_data(T_PTR, T_CB_DATA data, T_PTR arg) {
  T_IPC_MSG msg = reinterpret_cast<T_IPC_CONN_MSG_CB_DATA>(data)->msg;
  T_PTR bytes = nullptr;
  T_INT4 size = 0;
  TipcMsgSetCurrent(msg, 0);
  if (TipcMsgNextBinary(msg, &bytes, &size))
    (*static_cast<const OnMessage *>(arg))(static_cast<const uint8_t *>(bytes), static_cast<size_t>(size));
}

}  // namespace bench
