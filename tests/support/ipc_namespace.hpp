// Puts the calling process into a fresh IPC namespace, so that the trace
// segment and the semaphore sets it creates are its own and vanish with it.
#pragma once

namespace qtr_test {

// As root: unshare(CLONE_NEWIPC).  Otherwise a new user namespace with the
// IPC namespace.  Returns false when neither is possible.
bool enter_private_ipc_namespace();

}  // namespace qtr_test
