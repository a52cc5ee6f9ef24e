// The two monitor commands that work on messages, shared by both monitors: `create` (a new
// message type in this process) and `send` (one message in the text message-file form, read
// from the command's own input, sent through the server).  Each program gives its own
// connection guard (or none) and the set of properties its `create` takes.  Also the default
// name both monitors start with and the line both print for a request the server refused.
//
// The library has no link dependencies of its own: each program links the messaging library
// it is built against.
#pragma once

#include <cstdarg>

#include "qsipc.h"

namespace qsmon {

struct MsgCommandSetup {
  // Run first by both commands; when it answers FALSE the command warns "could not initialize
  // IPC." and goes on.  NULL: no guard.
  T_BOOL (*guard)(void) = nullptr;
  // Whether `create` also takes `lb_mode` and `header_encode` (and so sets the load-balancing
  // mode and the header encoding of every type it makes).
  bool lb_and_header = true;
  // The program's heap copies of the type's name and grammar, kept while `create` parses (a
  // syntax error leaves the command by a long jump; the next `create` frees what is left).
  T_STR *saved_name = nullptr;
  T_STR *saved_grammar = nullptr;
};

void ParseCreate(T_LEXER lexer, const MsgCommandSetup &setup);
void ParseSend(T_LEXER lexer, const MsgCommandSetup &setup);

// Frees a saved copy and sets it to NULL.
void free_saved(T_STR *saved);

// A monitor's default name is an absolute subject ("/_<node>_<pid>"): the server stamps the
// requests with the name the monitor connected under and sends the answers and statuses to
// it, so a relative one (it is sent before any prefix is known) would never reach the monitor.
// Called at start-up, before the command files: a name the user sets stays as it is.
void use_absolute_default_name();

// The server answers a monitoring request it refuses (one that needs a trusted peer) with a
// warning from "_server" naming the request and the reason.  When `msg` is such an answer,
// prints one line "ERROR: QSserver: <request> reason" and answers true; otherwise prints
// nothing.
bool print_refusal(T_IPC_MSG msg);

}  // namespace qsmon

extern "C" {
// The lexer's error hook while `send` reads its message.
void monCommandSendError(T_LEXER lexer, const char *format, va_list args, T_PTR arg);
}
