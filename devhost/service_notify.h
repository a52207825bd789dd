// Readiness and stop notices to a service manager (systemd's notify protocol).
#pragma once

namespace vexa::host {

// Sends `state` (e.g. "READY=1") as one datagram to the socket $NOTIFY_SOCKET
// names, when it is set; does nothing otherwise. Failures are ignored: a host
// started by hand has no one to tell. Any thread; no lock.
void notifyServiceManager(const char* state);

}  // namespace vexa::host
