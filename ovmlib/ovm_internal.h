// Private helpers of the extension kit.  Not a public header.
#pragma once

#include <string>

#include "internal.h"
#include "qsovm.h"

namespace qs::ipc {
// The messaging library's match of a plain name (its "*" and "..." are characters) against a
// pattern, as subjects match.
bool subject_match_name(const char *pattern, const char *name);
}  // namespace qs::ipc

namespace qs::ovm {

// The value of a string or enumerated option: kValue with the text, kUnknown when it exists
// without a value, kError when it cannot be read; kMissing when there is no such option.
enum class Opt { kValue, kUnknown, kError, kMissing };
Opt option_text(const char *name, std::string *value);
// Sets a string or enumerated option by its type; false when it is missing or refused.
bool option_set_text(const char *name, const char *value);

// The name completed with the default subject prefix (an absolute name unchanged).
std::string absolute_subject(const char *name);
// Whether a message's sender, as the server stamped it, is the subject named (completed with
// the default prefix; a pattern with wildcards is matched against the sender taken as a plain
// name, so that a sender's own wildcards never make it match).
bool sender_is(T_IPC_MSG msg, const char *subject);

// The message type of the number, registered with the name and grammar when it does not exist;
// NULL when that fails.
T_IPC_MT mt_ensure(T_INT4 number, const char *name, const char *grammar);

// The text cut to at most max characters.
std::string cut(const char *text, size_t max);

// Token expansion of a name or template as TovInit keeps it: the expansion (the text itself
// when nothing is left of it) cut to 72 characters.
std::string expand_name(const char *text);

// The request answerer on client_protocols and the reply sink on protocol_reply, which TovInit
// registers; the request callback is remembered so that an accept record can take it over.
void cb_client_protocols(T_PTR conn, T_CB_DATA data, T_PTR arg);
void cb_protocol_reply(T_PTR conn, T_CB_DATA data, T_PTR arg);
void set_request_cb(T_CB cb);

// The name of the first process that resolution of the mask finds; false when there is none.
bool first_resolved(const char *mask, std::string *name);

// Creates the receiver's options (roots, transfer user, root and expansion switches, the
// senders served) when they do not exist.
void ftp_options_create();

}  // namespace qs::ovm
