// Private helpers of the message files for the programs above the library (the monitors'
// `send` command).  Not a public header.
#pragma once

#include "qsipc.h"

namespace qs::ipc {

// A text reader over a lexer the caller keeps (a command's own input): named "<none>", in read
// mode, with no stream.  Each TipcMsgFileRead parses one message from where the lexer stands
// and leaves it on the token after the message; TipcMsgFileDestroy leaves the lexer alone, and
// so does a syntax error.  NULL with error 3 for a NULL lexer.
T_IPC_MSG_FILE msg_file_lexer_reader(T_LEXER lexer);
// The top-level message a read of the reader is building at this moment (NULL between reads),
// taken from the reader: the caller destroys it and the read then fails without touching it.
// For a lexer error function that runs while the read parses.
T_IPC_MSG msg_file_take_building(T_IPC_MSG_FILE msg_file);

}  // namespace qs::ipc
