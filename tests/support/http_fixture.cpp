/*
 * Runs a small HTTP server inside the test process, with one thread that accepts connections and
 * one more for each connection. A connection's thread cuts request heads out of the byte stream,
 * records each request, asks the current handler for a reply and sends it in the manner the
 * reply's mode names. Handler, request log and connection list are shared under one mutex. A pipe
 * that turns readable at shutdown wakes the threads from their waits, so the destructor can join
 * them.
 */
#include "support/http_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quilt::testing {
namespace {

// An owned socket or pipe end.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  // The source is left with -1, so just one object closes the descriptor.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string Lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values other than EOF, hence the cast through unsigned
  // char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The letters follow the position in the whole string, so Padded("", 3) is "abc"; a head longer
// than `size` is cut.
std::string Padded(std::string head, std::size_t size) {
  for (std::size_t i = head.size(); i < size; ++i) head.push_back(static_cast<char>('a' + i % 26));
  head.resize(size);
  return head;
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

}  // namespace

// Walks the pairs between the '&' signs and returns the first match without percent-decoding: "n"
// in "/kh?n=404&v=1" gives "404". A key without '=' gives the same empty string as an absent one.
std::string QueryValue(std::string_view path, std::string_view key) {
  const auto query_start = path.find('?');
  if (query_start == std::string_view::npos) return {};
  std::string_view query = path.substr(query_start + 1);
  while (!query.empty()) {
    const auto end = query.find('&');
    const std::string_view pair = query.substr(0, end);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == key)
      return eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
    if (end == std::string_view::npos) break;
    query = query.substr(end + 1);
  }
  return {};
}

std::string JpegBody(std::size_t size) {
  // SOI, the JFIF segment, a frame of 8 x 8 grey pixels, a scan header, its
  // data (the filling, no FF in it) and EOI: 46 bytes at the least.
  std::string head("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20);
  head += std::string("\xFF\xC0\x00\x0B\x08\x00\x08\x00\x08\x01\x01\x11\x00", 13);
  head += std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10);
  // The head is 43 bytes and EOI adds 2, so size 64 leaves 19 bytes of data. Sizes up to 46 get a
  // single byte.
  const std::size_t data = size > head.size() + 3 ? size - head.size() - 2 : 1;
  for (std::size_t i = 0; i < data; ++i) head.push_back(static_cast<char>('a' + i % 26));
  return head + "\xFF\xD9";
}

std::string PngBody(std::size_t size) {
  // The signature, IHDR of 1 x 1 RGB, one chunk of filling, IEND: 57 bytes
  // at the least. CRCs are not read by anything here: zeros.
  std::string body("\x89PNG\r\n\x1A\n", 8);
  body +=
      std::string("\x00\x00\x00\x0DIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x02\x00\x00\x00", 21);
  body += std::string(4, '\0');
  // The fixed parts take 33 bytes up to the end of IHDR, 12 around the filling and 12 for IEND.
  // Size 64 therefore leaves 7 bytes of filling.
  const std::size_t filling = size > 57 ? size - 57 : 0;
  // PNG chunk lengths are big-endian, so the highest byte goes first.
  for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<char>(filling >> shift));
  body += "IDAT" + Padded("", filling) + std::string(4, '\0');
  return body + std::string("\x00\x00\x00\x00IEND\xAE\x42\x60\x82", 12);
}

struct LoopbackServer::Impl {
  struct Connection {
    Fd fd;
    int serial = 0;
    std::thread thread;
    // Set as the thread's last act and read by the acceptor, which may then join without a real
    // wait.
    std::atomic<bool> done{false};
  };

  Fd listener;
  Fd wake_read, wake_write;  // written once at shutdown; never read, so it stays readable
  std::thread acceptor;

  // Guards the four members below; the threads that serve connections, the acceptor and the test's
  // own thread all use them.
  mutable std::mutex mutex;
  Handler handler;
  std::vector<Request> requests;
  int connections = 0;
  std::list<std::unique_ptr<Connection>> live;

  // Waits until `fd` is readable or the server stops; false when stopping.
  bool WaitReadable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
    while (true) {
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      // The stop signal is looked at first, so a client that keeps sending cannot hold up
      // shutdown. A hang-up or error on `fd` counts as readable and is left for recv to report.
      if (fds[1].revents != 0) return false;
      return true;
    }
  }

  // Waits `ms` milliseconds; false when the server stops meanwhile.
  bool PauseUnlessStopped(int ms) {
    pollfd wake = {wake_read.get(), POLLIN, 0};
    // Only a return of 0 means that the whole time passed without the pipe turning readable.
    return ::poll(&wake, 1, ms) == 0;
  }

  // send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL turns a
  // closed peer into an error return, where SIGPIPE would end the test process.
  bool SendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Answers requests on one connection until the client closes, a reply mode ends it or the server
  // stops. Bytes past a blank line stay in `pending` and count as the next request, so pipelined
  // requests are answered in order and a request must not carry a body.
  void Serve(Connection& connection) {
    const int fd = connection.fd.get();
    std::string pending;
    char buffer[16384];
    while (true) {
      std::size_t head_end;
      while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
        if (!WaitReadable(fd)) return;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the client closed
        pending.append(buffer, static_cast<std::size_t>(n));
      }
      const std::string head = pending.substr(0, head_end);
      pending.erase(0, head_end + 4);

      Request request;
      request.connection = connection.serial;
      bool close_after = false;
      std::string_view rest = head;
      const auto line_end = rest.find("\r\n");
      request.request_line = std::string(rest.substr(0, line_end));
      rest = line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 2);
      {
        // The target lies between the first and the last space: in "GET /kh?n=404 HTTP/1.1" these
        // are at 3 and 13, which leaves the 9 characters of "/kh?n=404". A line with fewer than
        // two spaces leaves it empty.
        const auto first = request.request_line.find(' ');
        const auto last = request.request_line.rfind(' ');
        if (first != std::string::npos && last > first) {
          request.target = request.request_line.substr(first + 1, last - first - 1);
        }
        request.path = request.target;
        if (request.path.rfind("http://", 0) == 0) {
          const auto slash = request.path.find('/', 7);
          request.path = slash == std::string::npos ? "/" : request.path.substr(slash);
        }
      }
      while (!rest.empty()) {
        const auto end = rest.find("\r\n");
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string name = Lower(line.substr(0, colon));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        // A repeated header stays in this list each time, while the named fields below keep its
        // last value.
        request.headers.emplace_back(name, value);
        if (name == "host") request.host = value;
        if (name == "user-agent") request.user_agent = value;
        if (name == "if-none-match") request.if_none_match = value;
        if (name == "if-modified-since") request.if_modified_since = value;
        if (name == "proxy-authorization") {
          request.has_proxy_authorization = true;
          request.proxy_authorization = value;
        }
        if (name == "connection" && Lower(value) == "close") close_after = true;
      }

      Handler current;
      {
        // The request is logged before its reply goes out, so a client that has the answer finds
        // it counted. The handler is copied and then called without the lock, so it may use the
        // server's own methods, and a slow one does not hold up other connections.
        std::lock_guard lock(mutex);
        requests.push_back(request);
        current = handler;
      }
      Reply reply;
      if (current) {
        reply = current(request);
      } else {
        reply.status = 404;
      }

      // Content-Length gives the size of the full body in all modes; a client can tell a cut body
      // from a complete one by it.
      std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                             ReasonPhrase(reply.status) +
                             "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n";
      for (const auto& [name, value] : reply.headers) response += name + ": " + value + "\r\n";
      if (close_after) response += "Connection: close\r\n";
      response += "\r\n";

      switch (reply.mode) {
        case Reply::Mode::kWhole:
          response += reply.body;
          if (!SendAll(fd, response)) return;
          if (close_after) return;
          break;
        case Reply::Mode::kCloseMidBody:
          // Half is rounded down: a body of 65 bytes sends 32, and a body of 1 byte sends none.
          response.append(reply.body, 0, reply.body.size() / 2);
          SendAll(fd, response);
          return;
        case Reply::Mode::kTrickle:
          if (!SendAll(fd, response)) return;
          for (const char byte : reply.body) {
            // A body of 64 bytes takes at least 3.2 seconds, and the pause ends early when the
            // server stops.
            if (!PauseUnlessStopped(50) || !SendAll(fd, std::string_view(&byte, 1))) return;
          }
          break;
        case Reply::Mode::kStallMidBody:
          response.append(reply.body, 0, reply.body.size() / 2);
          if (!SendAll(fd, response)) return;
          [[fallthrough]];
        case Reply::Mode::kStallAtStart:
          // Silent until the client gives up and closes, or the server stops.
          while (WaitReadable(fd)) {
            // Incoming bytes are read and dropped, since only recv can show that the client has
            // closed.
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno != EINTR)) return;
          }
          return;
      }
    }
  }

  // The caller holds the mutex. Each thread is joined before its entry is erased, because
  // destroying a joinable std::thread ends the process; erasing also closes the socket.
  void ReapFinished() {
    for (auto it = live.begin(); it != live.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        it = live.erase(it);
      } else {
        ++it;
      }
    }
  }

  void Accept() {
    while (WaitReadable(listener.get())) {
      Fd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (fd.get() < 0) continue;
      // With Nagle's delay off, the single bytes of a trickled body leave as they are sent.
      const int one = 1;
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mutex);
      ReapFinished();
      auto connection = std::make_unique<Connection>();
      connection->fd = std::move(fd);
      connection->serial = ++connections;
      // The list owns the object through a pointer, so this address stays valid for the thread
      // until the entry is erased.
      Connection* raw = connection.get();
      live.push_back(std::move(connection));
      raw->thread = std::thread([this, raw] {
        // The shutdown after Serve ends the stream for the client at once, although the descriptor
        // stays open until the entry is reaped or the server is destroyed.
        Serve(*raw);
        ::shutdown(raw->fd.get(), SHUT_RDWR);
        raw->done = true;
      });
    }
  }
};

LoopbackServer::LoopbackServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  impl_->wake_read = Fd(pipe_fds[0]);
  impl_->wake_write = Fd(pipe_fds[1]);

  impl_->listener = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (impl_->listener.get() < 0) throw std::runtime_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;  // ephemeral
  if (::bind(impl_->listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl_->listener.get(), 128) != 0) {
    throw std::runtime_error("bind");
  }
  // The kernel picks the port at bind, so it has to be read back from the socket.
  socklen_t length = sizeof address;
  ::getsockname(impl_->listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last, because Accept uses the listener and the pipe at once, and because a throw
  // further up must not leave a running thread behind.
  impl_->acceptor = std::thread([this] { impl_->Accept(); });
}

LoopbackServer::~LoopbackServer() {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(impl_->wake_write.get(), &byte, 1);
  // Once the acceptor is gone no connection can be added, so the list taken below is complete.
  impl_->acceptor.join();
  std::list<std::unique_ptr<Impl::Connection>> live;
  {
    std::lock_guard lock(impl_->mutex);
    // The threads are joined outside the lock, since one of them may still need the mutex to log a
    // request and would never finish. A handler that blocks delays the join.
    live.swap(impl_->live);
  }
  for (auto& connection : live) connection->thread.join();
}

std::string LoopbackServer::HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
std::string LoopbackServer::Address() const { return "http://" + HostPort(); }

// Applies from the next request on; one already being answered keeps the handler it copied.
void LoopbackServer::SetHandler(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

std::vector<Request> LoopbackServer::Requests() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy, as connection threads may append to the log once the lock is released.
  return impl_->requests;
}

std::size_t LoopbackServer::RequestCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

int LoopbackServer::Connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

// Empties only the request log; the connection count and the serial numbers run on.
void LoopbackServer::Clear() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

}  // namespace quilt::testing
