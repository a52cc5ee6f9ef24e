// The monitoring requests of a client connection, in the order they are registered.  Until the
// server answers monitoring, every one of them goes to a handler that answers nothing and warns
// the client once that monitoring is not available.
#pragma once

#include <vector>

#include "internal.h"

namespace qs::srv {

struct MonHandler {
  T_INT4 type;
  T_CB_FUNC func;
};
const std::vector<MonHandler> &mon_handlers();

}  // namespace qs::srv
