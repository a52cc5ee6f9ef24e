// Private helpers of the server's modules.  Not a public header.
#pragma once

#include "../ipc/conn_record.h"
#include "qsserver.h"

namespace qs::srv {

// An empty hash table with keys compared without regard to case, as the server's records
// keep their members.
inline T_HASH_TABLE name_table() { return TutHashCreateStri(4); }

// Calls the callbacks of the type with a T_SRV_CB_DATA record for the object, when the type
// exists.
void cb_type_call(T_INT4 type_number, T_PTR object);

// SIGINT outside command mode: whether it arrived, and the end of the process it asks for (the
// two verbose lines, then exit 0), which the main loop runs between dispatches.
bool sigint_received();
void exit_on_sigint();

}  // namespace qs::srv
