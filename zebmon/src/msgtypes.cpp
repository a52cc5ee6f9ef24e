/*
 * Turns a type's grammar text into a list of field types, and registers the types that a poll
 * answer describes. The grammar is scanned once from left to right, and names in braces go into
 * the group element opened last. The answer is read through the message's current-field position,
 * so the order of the reads is the record format.
 */
#include "msgtypes.h"

#include <cctype>
#include <string>

namespace zebmon {

std::vector<GrammarEl> GrammarOf(T_IPC_MT mt) {
  std::vector<GrammarEl> out;
  T_STR text = nullptr;
  if (mt == nullptr || !TipcMtGetGrammar(mt, &text) || text == nullptr) return out;
  // The text passed the registry's parser: field-type names with comments between them, at
  // most one group in braces at the end.
  const std::string g = text;
  // With names TipcStrToFt knows, "int4 { str int2 }" gives two elements: int4, then a group whose
  // members are str and int2.
  bool in_group = false;
  for (size_t i = 0; i < g.size();) {
    const char c = g[i];
    if (c == '/' && i + 1 < g.size() && g[i + 1] == '*') {
      // A comment without an end takes the rest of the text, so the scan still finishes.
      const size_t end = g.find("*/", i + 2);
      i = end == std::string::npos ? g.size() : end + 2;
    } else if (c == '{') {
      out.push_back({T_IPC_FT_GROUP, {}});
      in_group = true;
      ++i;
    } else if (c == '}') {
      in_group = false;
      ++i;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      size_t end = i;
      while (end < g.size() && (std::isalnum(static_cast<unsigned char>(g[end])) || g[end] == '_')) ++end;
      T_IPC_FT ft = T_IPC_FT_INVALID;
      // A name that is no field type adds nothing, and the scan goes on behind it.
      if (TipcStrToFt(g.substr(i, end - i).c_str(), &ft)) {
        if (in_group) {
          out.back().members.push_back(ft);
        } else {
          out.push_back({ft, {}});
        }
      }
      i = end;
    } else {
      ++i;
    }
  }
  return out;
}

void CannotParse(const char *who, T_IPC_MSG msg) {
  TutWarning("%s: could not parse message.\n", who);
  TipcMsgPrint(msg, TutOut);
}

TypeAnswer LearnClientMsgTypes(T_IPC_MSG msg, const CString &client, const char *who) {
  T_INT4 fields = 0;
  if (TipcMsgGetNumFields(msg, &fields) && fields > 0) TipcMsgSetCurrent(msg, 0);
  T_STR name = nullptr;
  if (fields <= 0 || !TipcMsgNextStr(msg, &name) || name == nullptr) {
    CannotParse(who, msg);
    return TypeAnswer::kUnreadable;
  }
  if (client != "@" && client != name) return TypeAnswer::kOtherClient;
  for (;;) {
    T_STR type_name = nullptr, grammar = nullptr;
    T_INT4 num = 0, known = 0, mode = 0, prop = 0, counter = 0;
    T_INT2 priority = 0;
    // The chain stops at the first field that cannot be read. The regular end of the answer shows
    // up here too, as a type name that is not there.
    bool ok = TipcMsgNextStr(msg, &type_name) && TipcMsgNextInt4(msg, &num) && TipcMsgNextStr(msg, &grammar) &&
              TipcMsgNextInt4(msg, &known) && TipcMsgNextInt2(msg, &priority) && TipcMsgNextInt4(msg, &mode) &&
              TipcMsgNextInt4(msg, &prop);
    // The eight counters are read only to bring the position to the next record: 7 fields above
    // and 8 here make 15 per type.
    for (int i = 0; ok && i < 8; ++i) ok = TipcMsgNextInt4(msg, &counter);
    if (!ok) break;
    T_ERR_STATE saved;
    // The lookup of a new type is expected to miss, and its error number must not replace the
    // caller's.
    TutErrNumSave(&saved);
    const bool known_here = TipcMtLookup(type_name) != nullptr;
    TutErrNumRestore(&saved);
    if (known_here) continue;
    if (TipcMtCreate(type_name, num, grammar) == nullptr)
      TutWarning("%s: message type %s (%ld) of client %s not registered: error %ld.\n", who, type_name,
                 static_cast<long>(num), name, static_cast<long>(TutErrNumGet()));
  }
  return TypeAnswer::kRead;
}

}  // namespace zebmon
