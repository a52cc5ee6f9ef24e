// Message types as the monitor's windows need them: the types a monitored client told of in
// its answer to a message-type poll, registered in this process, and the grammar of a type as
// a list of field types.
#pragma once

#include <vector>

#include "qsipc.h"
#include "zwin.h"

namespace zebmon {

// One element of a grammar; a group (T_IPC_FT_GROUP) holds its own elements.
struct GrammarEl {
  T_IPC_FT type = T_IPC_FT_INVALID;
  std::vector<T_IPC_FT> members;
};
// The elements of the type's grammar in order (empty for none or an empty grammar).
std::vector<GrammarEl> GrammarOf(T_IPC_MT mt);

enum class TypeAnswer { kUnreadable, kOtherClient, kRead };
// Reads a message-type poll answer (the client's name, then one record per type).  An answer
// whose client name cannot be read is warned about as "<who>: could not parse message." with
// the message printed; one about another client than `client` (unless it is "@") is left
// alone.  Otherwise every type not registered here is registered with its name, number and
// grammar; a type the registry refuses (name or number in use, a grammar that does not parse)
// is skipped with a warning, so that a client never replaces a type this process has.  A
// record that cannot be read whole ends the reading.
TypeAnswer LearnClientMsgTypes(T_IPC_MSG msg, const CString &client, const char *who);

// Warns "<who>: could not parse message." and prints the message.
void CannotParse(const char *who, T_IPC_MSG msg);

}  // namespace zebmon
