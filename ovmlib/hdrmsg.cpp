// Header, container and user messages: creation, the header's writer and its accessors.
#include <cstdlib>
#include <cstring>

#include "ovm_internal.h"

namespace {

// Ten key/value pairs: the first four values are int4, the fifth (Version) int2 and the last five
// strings. The appends in write_header follow this order, so a change to one needs the same change
// in the other.
constexpr char kHeaderGrammar[] = "str int4 str int4 str int4 str int4 str int2 str str str str str str str str str str ";

// A message of the type, registering it first when it does not exist; NULL with the log line
// of `what` when the registration fails.
T_IPC_MSG create_of(T_INT4 number, const char *name, const char *grammar, const char *what) {
  T_IPC_MT mt = qs::ovm::mt_ensure(number, name, grammar);
  if (mt == nullptr) {
    ovm_msg_put(OVM_MSG_ERROR, "Error creating %s message type\nZEB error - %d", what, static_cast<int>(TutErrNumGet()));
    return nullptr;
  }
  return TipcMsgCreate(mt);
}

// The header of a container: its first msg field of the header type.
T_IPC_MSG header_of(T_IPC_MSG container) {
  T_IPC_MSG header = nullptr;
  return ovm_OvMsgGetToMsg(container, &header, T_MT_OVM_HEADER) == 0 ? header : nullptr;
}

// The header positioned at the value of the key, or NULL.
T_IPC_MSG at_key(T_IPC_MSG container, const char *key) {
  // A successful ovm_OvMsgCheckKey has just read the key string, which leaves the header's current
  // field on the value behind it. The caller must read that value before anything else moves the
  // position.
  T_IPC_MSG header = header_of(container);
  return header != nullptr && ovm_OvMsgCheckKey(header, key) == 0 ? header : nullptr;
}

// The search starts again from the first field on each call, so the pairs may stand in any order
// and the position left by an earlier accessor does not matter.
bool int4_of(T_IPC_MSG container, const char *key, T_INT4 *value) {
  T_IPC_MSG header = at_key(container, key);
  qs::ErrStateGuard keep;
  return header != nullptr && TipcMsgNextInt4(header, value);
}

// The request id when the header's check value fits it, else -1.
T_INT4 checked_id(T_IPC_MSG container) {
  T_INT4 id = 0, check = 0;
  if (!int4_of(container, "RequestId", &id) || !int4_of(container, "Check", &check)) return -1;
  // A negative id is refused even when its check value fits, which keeps -1 free to mean failure.
  return check == ovm_OvMsgGenerateMagic(id) && id >= 0 ? id : -1;
}

// A result of -1 means failure, but other negative values pass through: a stored RequestType of -2
// comes back as -2.
T_INT4 checked_int4(T_IPC_MSG container, const char *key) {
  if (checked_id(container) < 0) return -1;
  T_INT4 value = 0;
  return int4_of(container, key, &value) ? value : -1;
}

// Returns 0 or -1, with the string itself in *text. When the id check or the key search fails,
// *text is left as the caller set it.
T_INT4 checked_str(T_IPC_MSG container, const char *key, T_STR *text) {
  if (container == nullptr || text == nullptr) return -1;
  if (checked_id(container) < 0) return -1;
  T_IPC_MSG header = at_key(container, key);
  qs::ErrStateGuard keep;
  return header != nullptr && TipcMsgNextStr(header, text) ? 0 : -1;
}

// Writes the ten pairs of a header and appends it to the container.
T_INT4 write_header(T_IPC_MSG container, T_INT4 id, T_INT4 type, T_INT4 minor, T_INT2 version, const char *sender) {
  T_IPC_MSG header = ovm_OvMsgCreateHeaderMessage();
  if (header == nullptr) return -1;
  const char *node = ovm_sys_get_system();
  // Copied at once, because the helper returns a process-wide buffer that a later call may
  // overwrite.
  std::string user = ovm_sys_get_user();
  const char *tz = std::getenv("TZ");
  std::string time = TutTimeNumToStr(TutGetWallTime());
  // The chain stops at the first append that fails. Adding the header to the container comes last,
  // so a partly written header is not put into it.
  bool ok = TipcMsgAppendStr(header, "Check") && TipcMsgAppendInt4(header, ovm_OvMsgGenerateMagic(id)) &&
            TipcMsgAppendStr(header, "RequestId") && TipcMsgAppendInt4(header, id) &&
            TipcMsgAppendStr(header, "RequestType") && TipcMsgAppendInt4(header, type) &&
            TipcMsgAppendStr(header, "ReqTypeMinor") && TipcMsgAppendInt4(header, minor) &&
            TipcMsgAppendStr(header, "Version") && TipcMsgAppendInt2(header, version) &&
            TipcMsgAppendStr(header, "Node") && TipcMsgAppendStr(header, node != nullptr ? node : "") &&
            TipcMsgAppendStr(header, "User") && TipcMsgAppendStr(header, user.c_str()) &&
            TipcMsgAppendStr(header, "Sender") && TipcMsgAppendStr(header, sender) &&
            TipcMsgAppendStr(header, "Time") && TipcMsgAppendStr(header, time.c_str()) &&
            TipcMsgAppendStr(header, "TZ") && TipcMsgAppendStr(header, tz != nullptr ? tz : "GMT") &&
            TipcMsgAppendMsg(container, header);
  // Destroyed on success as well as on failure: the container holds its own copy once the append
  // is done.
  TipcMsgDestroy(header);
  return ok ? 0 : -1;
}

}  // namespace

extern "C" {

T_IPC_MSG ovm_OvMsgCreateContainerMessage(void) {
  return create_of(T_MT_OVM_CONTAINER, "P_CONTAINER_MESSAGE", "msg", "container");
}

T_IPC_MSG ovm_OvMsgCreateHeaderMessage(void) {
  return create_of(T_MT_OVM_HEADER, "P_HEADER_MESSAGE", kHeaderGrammar, "header");
}

T_IPC_MSG ovm_OvMsgCreateUserMessage(T_INT4 number, T_CONST_STR grammar) {
  if (number < 1 || grammar == nullptr) return nullptr;
  std::string name = "ovm_user_" + std::to_string(number);
  return create_of(number, name.c_str(), grammar, "user");
}

// Writer and reader both compute this, so changing a constant or a shift makes headers from
// unchanged processes fail their check. The arithmetic is unsigned, so overflow wraps, and the
// last mask clears the sign bit, giving 0 to 2147483647. Zero is a valid result: for id 0x4F564D31
// the first xor gives 0 and the later steps keep it 0.
T_INT4 ovm_OvMsgGenerateMagic(T_INT4 request_id) {
  // A fixed integer mix of the request id (the same in every kit process).
  uint32_t x = static_cast<uint32_t>(request_id) ^ 0x4F564D31u;
  x *= 0x9E3779B1u;
  x ^= x >> 15;
  x *= 0x85EBCA77u;
  x ^= x >> 13;
  return static_cast<T_INT4>(x & 0x7FFFFFFFu);
}

T_INT4 ovm_OvMsgCreateHeader(T_IPC_MSG container, T_INT4 request_id, T_INT4 request_type, T_INT4 minor,
                             T_CONST_STR sender) {
  if (container == nullptr || sender == nullptr) return -1;
  // A type of -2 is let through while -1 is refused, since readers take -1 as a failed read.
  if (request_id < 0 || (request_type < 0 && request_type != -2) || minor < 0) return -1;
  return write_header(container, request_id, request_type, minor, 1, sender);
}

// Takes the ids, types, version and sender from the record. Its node, user, time and time zone are
// ignored, because write_header fills those in from this process. A NULL sender becomes an empty
// string here, whereas ovm_OvMsgCreateHeader refuses it.
T_INT4 ovm_OvMsgCreateHeaderFrom(T_IPC_MSG container, T_OVM_MSG_HEADER *record) {
  if (container == nullptr || record == nullptr) return -1;
  if (record->request_id < 0 || (record->request_type < 0 && record->request_type != -2) ||
      record->request_type_minor < 0)
    return -1;
  return write_header(container, record->request_id, record->request_type, record->request_type_minor,
                      record->version, record->sender != nullptr ? record->sender : "");
}

// A valid, non-empty Sender in the header also becomes the sender of the message itself. Without
// one the container is still sent, with its sender unchanged.
T_BOOL ovm_OvMsgSend(T_IPC_MSG container) {
  if (container == nullptr) return T_FALSE;
  T_STR sender = nullptr;
  if (checked_str(container, "Sender", &sender) == 0 && sender != nullptr && *sender != '\0')
    TipcMsgSetSender(container, sender);
  return TipcSrvMsgSend(container, T_TRUE);
}

T_BOOL ovm_OvMsgResetMessage(T_IPC_MSG message) {
  if (message == nullptr) return T_FALSE;
  // Drops the fields but keeps the message, so the caller can fill it again and still has to
  // destroy it.
  return TipcMsgSetNumFields(message, 0);
}

T_BOOL T_EXPORTOvMsgResetMessage(T_IPC_MSG message) { return ovm_OvMsgResetMessage(message); }

T_BOOL ovm_OvMsgDeleteMessage(T_IPC_MSG message) {
  if (message == nullptr) return T_FALSE;
  return TipcMsgDestroy(message);
}

// Looks only at the container's direct fields and takes the first match. *inner is written only on
// success and is still part of the container, so callers must not destroy it. The walk moves the
// container's current field.
T_INT4 ovm_OvMsgGetToMsg(T_IPC_MSG container, T_IPC_MSG *inner, T_INT4 type) {
  if (container == nullptr || inner == nullptr || type <= 0) return -1;
  qs::ErrStateGuard keep;
  T_INT4 count = 0;
  if (!TipcMsgGetNumFields(container, &count)) return -1;
  for (T_INT4 i = 0; i < count; ++i) {
    T_IPC_FT ft{};
    T_IPC_MSG nested = nullptr;
    T_INT4 number = 0;
    // The field's type is looked at before it is read, so fields that are not messages are passed
    // over instead of ending the search.
    if (!TipcMsgSetCurrent(container, i) || !TipcMsgNextType(container, &ft) || ft != T_IPC_FT_MSG) continue;
    if (TipcMsgNextMsg(container, &nested) && nested != nullptr && TipcMsgGetTypeNum(nested, &number) &&
        number == type) {
      *inner = nested;
      return 0;
    }
  }
  return -1;
}

T_INT4 ovm_OvMsgCheckKey(T_IPC_MSG header, T_CONST_STR key) {
  if (header == nullptr || key == nullptr) return -1;
  qs::ErrStateGuard keep;
  T_INT4 count = 0;
  if (!TipcMsgGetNumFields(header, &count)) return -1;
  // Steps over pairs, so a value is not mistaken for a key: a User value of "Sender" sits at index
  // 13 and is not compared. A last key without a value is not found either: with three fields only
  // index 0 is tried. Of duplicate keys the first wins.
  for (T_INT4 i = 0; i + 1 < count; i += 2) {
    T_STR text = nullptr;
    if (TipcMsgSetCurrent(header, i) && TipcMsgNextStr(header, &text) && text != nullptr && std::strcmp(text, key) == 0)
      return 0;
  }
  return -1;
}

T_INT4 ovm_OvMsgRequestId(T_IPC_MSG container) { return container == nullptr ? -1 : checked_id(container); }
T_INT4 ovm_OvMsgRequestType(T_IPC_MSG container) { return container == nullptr ? -1 : checked_int4(container, "RequestType"); }
T_INT4 ovm_OvMsgReqTypeMinor(T_IPC_MSG container) {
  return container == nullptr ? -1 : checked_int4(container, "ReqTypeMinor");
}

// Does not go through checked_int4 because this field is an int2 and has to be read as one. A
// stored version of -1 cannot be told from a failure.
T_INT4 ovm_OvMsgVersion(T_IPC_MSG container) {
  if (container == nullptr || checked_id(container) < 0) return -1;
  T_IPC_MSG header = at_key(container, "Version");
  T_INT2 value = 0;
  qs::ErrStateGuard keep;
  return header != nullptr && TipcMsgNextInt2(header, &value) ? value : -1;
}

// This and the next four accessors each repeat the id check and the key search, so they can be
// called alone and in any order.
T_INT4 ovm_OvMsgNode(T_IPC_MSG container, T_STR *text) { return checked_str(container, "Node", text); }
T_INT4 ovm_OvMsgUser(T_IPC_MSG container, T_STR *text) { return checked_str(container, "User", text); }
T_INT4 ovm_OvMsgSender(T_IPC_MSG container, T_STR *text) { return checked_str(container, "Sender", text); }
T_INT4 ovm_OvMsgTime(T_IPC_MSG container, T_STR *text) { return checked_str(container, "Time", text); }
T_INT4 ovm_OvMsgTZ(T_IPC_MSG container, T_STR *text) { return checked_str(container, "TZ", text); }

T_INT4 ovm_OvMsgHeader(T_IPC_MSG container, T_OVM_MSG_HEADER *record) {
  if (container == nullptr || record == nullptr) return -1;
  // Filled locally and copied out only at the end, so a failure leaves the caller's record
  // untouched. The strings are the pointers the accessors gave, not copies made here.
  T_OVM_MSG_HEADER h{};
  const char *bad = nullptr;
  if ((h.request_id = ovm_OvMsgRequestId(container)) < 0) {
    bad = "RequestId";
  } else if ((h.request_type = ovm_OvMsgRequestType(container)) == -1) {
    bad = "RequestType";
  } else if ((h.request_type_minor = ovm_OvMsgReqTypeMinor(container)) < 0) {
    bad = "RequestType minor";
  } else if (T_INT4 v = ovm_OvMsgVersion(container); v == -1) {
    bad = "Version";
  } else {
    // The value was read as an int2, so narrowing it back loses nothing.
    h.version = static_cast<T_INT2>(v);
    if (ovm_OvMsgNode(container, &h.node) != 0) bad = "Node";
    else if (ovm_OvMsgUser(container, &h.user) != 0) bad = "User";
    else if (ovm_OvMsgSender(container, &h.sender) != 0) bad = "Sender";
    else if (ovm_OvMsgTime(container, &h.time) != 0) bad = "Time";
    else if (ovm_OvMsgTZ(container, &h.time_zone) != 0) bad = "TZ";
  }
  // The tests stop at the first failure, so the log line names one field even when several are
  // bad. A container without a header is reported as "RequestId".
  if (bad != nullptr) {
    ovm_msg_put(OVM_MSG_ERROR, "Invalid Header - %s\n", bad);
    return -1;
  }
  *record = h;
  return 0;
}

}  // extern "C"
