// The broker's process kind: the names, options and operations with which the server's modules
// run as the broker.  Not a public header.
#pragma once

#include "kind.h"

namespace qs::brk {

const qs::srv::ProcessKind &broker_kind();

// The broker's own handler of a monitoring request relayed by another broker (the subject
// subscribe poll, the client polls), or NULL where the server's serves.
T_CB_FUNC mon_handler(T_INT4 type);
// The broker's own handler of another broker's guaranteed-delivery message (gmd_ack,
// gmd_srv_init, gmd_srv_init_delete_result), or NULL where the server's serves.
T_CB_FUNC gmd_handler(T_INT4 type);

}  // namespace qs::brk
