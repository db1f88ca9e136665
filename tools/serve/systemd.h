// The two service-manager protocols `quilt serve` speaks, without
// libsystemd: listening sockets passed from descriptor 3 on (LISTEN_PID,
// LISTEN_FDS, LISTEN_FDNAMES), and readiness sent as a datagram to
// $NOTIFY_SOCKET (a path, or '@' for an abstract name).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quilt::serve {

struct PassedSocket {
  int fd = -1;
  std::string name;  // from LISTEN_FDNAMES; "unknown" when it names none
};

// The sockets the variables describe for the process `pid`: none unless
// LISTEN_PID is that process and LISTEN_FDS a count from 1. Pure: nothing
// is opened or checked.
std::vector<PassedSocket> ParsePassedSockets(const char* listen_pid, const char* listen_fds,
                                             const char* listen_fdnames, long pid);

// This process's passed sockets, closed on exec from now on; the variables
// are unset so that no child takes them for its own.
std::vector<PassedSocket> TakePassedSockets();

// Sends `state` ("READY=1", "RELOADING=1", ...) to $NOTIFY_SOCKET; false
// when it is unset or the datagram can't be sent.
bool NotifyServiceManager(std::string_view state);

}  // namespace quilt::serve
