// The subscriptions of a client while the server keeps no subjects: a client's subjects are
// taken note of nowhere, so it has none to give up.
#include "internal.h"

namespace qs::srv {

void client_subscribe(T_SRV_CLIENT /*client*/, const char * /*subject*/, T_BOOL /*lb_flag*/) {}

void client_unsubscribe_all(T_SRV_CLIENT /*client*/) {}

}  // namespace qs::srv
