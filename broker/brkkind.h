// The broker's process kind: the names, options and operations with which the server's modules
// run as the broker.  Not a public header.
#pragma once

#include "kind.h"

namespace qs::brk {

const qs::srv::ProcessKind &broker_kind();

}  // namespace qs::brk
