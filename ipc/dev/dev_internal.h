// Private helpers of the development-interface channel.  Not a public header.
#pragma once

#include <sys/types.h>

namespace qs::ipc::dev {

// The process TipcDevFork started last (-1 when none), for a caller that reaps it.
pid_t forked_child();
// Lets the channel go without ending the process: its error callback is removed, output goes
// back to the function it had, the connection is destroyed and the process has no channel and no
// started interface any more.  The queue watch is switched off (its callback stays installed).
void detach();

}  // namespace qs::ipc::dev
