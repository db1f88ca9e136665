/*
 * Takes over listening sockets described by environment variables and sends state messages to a
 * Unix datagram socket. TakePassedSockets reads the environment and leaves the decisions to
 * ParsePassedSockets, which works on its arguments alone; malformed values give an empty list, not
 * an error. Since the variables are removed after the first call, a second one finds no sockets.
 */
#include "serve/systemd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "platform/file.h"

namespace quilt::serve {
namespace {

constexpr int kFirstPassedFd = 3;

// Accepts a text only when all of it is a number in range: "3x", " 3" and "+3" fail. A minus sign
// passes, so callers check the range themselves.
bool Whole(const char* text, long& value) {
  if (text == nullptr || *text == '\0') return false;
  const char* end = text + std::strlen(text);
  const auto [at, error] = std::from_chars(text, end, value);
  return error == std::errc() && at == end;
}

}  // namespace

std::vector<PassedSocket> ParsePassedSockets(const char* listen_pid, const char* listen_fds,
                                             const char* listen_fdnames, long pid) {
  long owner = 0, count = 0;
  if (!Whole(listen_pid, owner) || owner != pid) return {};
  // More than a process could hold is a malformed variable, not a request.
  if (!Whole(listen_fds, count) || count < 1 || count > 4096) return {};
  std::vector<std::string> names;
  if (listen_fdnames != nullptr) {
    std::string_view rest = listen_fdnames;
    // Empty parts are kept so that names stay in step with descriptors: "web::api" gives "web", ""
    // and "api", and the second socket becomes "unknown".
    for (;;) {
      const size_t colon = rest.find(':');
      names.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  std::vector<PassedSocket> sockets;
  for (long i = 0; i < count; ++i) {
    PassedSocket socket;
    // A count of 2 gives descriptors 3 and 4.
    socket.fd = kFirstPassedFd + static_cast<int>(i);
    socket.name = static_cast<size_t>(i) < names.size() && !names[static_cast<size_t>(i)].empty()
                      ? names[static_cast<size_t>(i)]
                      : "unknown";
    sockets.push_back(std::move(socket));
  }
  return sockets;
}

std::vector<PassedSocket> TakePassedSockets() {
  // The names are copied into the result, so they outlast the removal of the variables below.
  std::vector<PassedSocket> sockets =
      ParsePassedSockets(std::getenv("LISTEN_PID"), std::getenv("LISTEN_FDS"),
                         std::getenv("LISTEN_FDNAMES"), static_cast<long>(::getpid()));
  for (const PassedSocket& socket : sockets) {
    const int flags = ::fcntl(socket.fd, F_GETFD);
    if (flags >= 0) ::fcntl(socket.fd, F_SETFD, flags | FD_CLOEXEC);
  }
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  return sockets;
}

bool NotifyServiceManager(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || path[0] == '\0') return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t length = std::strlen(path);
  // The length must stay below the size of sun_path, which leaves room for the NUL that ends a
  // path.
  if ((path[0] != '/' && path[0] != '@') || length >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path, length);
  // An abstract name starts with a NUL byte and has no terminator.
  if (path[0] == '@') address.sun_path[0] = '\0';
  // The exact length matters for an abstract name, where trailing zero bytes would count as part
  // of it. A path counts its final NUL; an abstract name counts its leading one, which took the
  // place of the '@'.
  const auto size =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (path[0] == '@' ? 0 : 1));
  const platform::File socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.IsOpen()) return false;
  const ssize_t sent = ::sendto(socket.fd(), state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), size);
  return sent == static_cast<ssize_t>(state.size());
}

}  // namespace quilt::serve
