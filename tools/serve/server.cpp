#include "serve/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <unordered_set>

#include "serve/http.h"
#include "serve/routes.h"
#include "serve/viewer.h"

namespace quilt::serve {
namespace {

// Responses queued on one connection before its further pipelined requests
// wait to be read: the queue, not the client, bounds the memory.
constexpr size_t kMaxQueued = 16;
constexpr size_t kReadChunk = 16384;
constexpr int kSweepMs = 100;
constexpr int kLingerMs = 2000;

int ParsePort(const std::string& text, const std::string& whole) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    throw std::invalid_argument("bad port in \"" + whole + "\"");
  const int port = std::stoi(text);
  if (port > 65535) throw std::invalid_argument("bad port in \"" + whole + "\"");
  return port;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string Display(const Endpoint& endpoint) {
  const bool v6 = endpoint.host.find(':') != std::string::npos;
  return (v6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" + std::to_string(endpoint.port);
}

// A Host header safe to echo into a document: host name or address and port.
bool IsPlainHost(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  for (char c : host)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
          c == '-' || c == ':' || c == '[' || c == ']'))
      return false;
  return true;
}

const char* AssetType(const std::string& name) {
  auto ends = [&](const char* suffix) {
    const size_t n = std::strlen(suffix);
    return name.size() >= n && name.compare(name.size() - n, n, suffix) == 0;
  };
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".png")) return "image/png";
  if (ends(".map")) return "application/json";
  return "application/octet-stream";
}

// One queued response: its head, then a body from memory or from a file.
struct Out {
  std::string head;
  std::string body;
  std::shared_ptr<const platform::File> file;
  uint64_t offset = 0;
  uint64_t remaining = 0;  // file bytes still to send
  size_t head_sent = 0;
  size_t body_sent = 0;
  bool close_after = false;
};

struct Connection {
  int fd = -1;
  std::string in;
  std::deque<Out> out;
  int64_t head_started = 0;   // when the head being read began
  int64_t last_progress = 0;  // the last byte read or written
  bool readable = true;       // edge-triggered: read until EAGAIN
  bool writable = true;
  bool eof = false;
  bool closing = false;         // answer nothing more; close once the queue is sent
  bool dead = false;            // to be dropped at the end of the event round
  bool lingering = false;       // our side shut: discarding what the client still sends
  bool say_keep_alive = false;  // an HTTP/1.0 client asked to keep the connection
  bool peer_shut = false;       // the peer's end of stream was signalled
  bool watch_out = false;       // EPOLLOUT is in the connection's event mask
  std::string peer;
};

}  // namespace

Endpoint ParseEndpoint(const std::string& text) {
  std::string rest = text;
  int port = 0;
  if (rest.rfind("http://", 0) == 0) {
    rest = rest.substr(7);
    port = 80;
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
  }
  if (rest.find('/') != std::string::npos)
    throw std::invalid_argument("\"" + text + "\" is not host:port");
  Endpoint endpoint;
  endpoint.port = port;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string::npos) throw std::invalid_argument("bad address in \"" + text + "\"");
    endpoint.host = rest.substr(1, close - 1);
    const std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw std::invalid_argument("bad address in \"" + text + "\"");
      endpoint.port = ParsePort(after.substr(1), text);
    }
  } else {
    const auto colon = rest.rfind(':');
    if (colon == std::string::npos) {
      endpoint.host = rest;
    } else {
      endpoint.host = rest.substr(0, colon);
      endpoint.port = ParsePort(rest.substr(colon + 1), text);
    }
  }
  if (endpoint.host.empty()) throw std::invalid_argument("no host in \"" + text + "\"");
  return endpoint;
}

struct TileServer::Worker {
  Worker(TileServer& server_in, const std::vector<int>& listeners_in)
      : server(server_in),
        options(server_in.options_),
        source(*server_in.source_),
        listeners(listeners_in),
        epoll(::epoll_create1(EPOLL_CLOEXEC)),
        wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (epoll < 0 || wake < 0) throw std::runtime_error("cannot set up the event loop");
    epoll_event event = {};
    event.events = EPOLLIN;
    event.data.ptr = &wake;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &event);
    for (const int& listener : listeners) {
      // Exclusive: one waiting worker wakes per new connection.
      event.events = EPOLLIN | EPOLLEXCLUSIVE;
      event.data.ptr = const_cast<int*>(&listener);
      ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
    }
  }
  ~Worker() {
    for (Connection* c : connections) Drop(c, false);
    ::close(epoll);
    ::close(wake);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void Run();
  void Accept(int listener);
  void Service(Connection& c);
  bool Flush(Connection& c);
  void Respond(Connection& c, const RequestHead& head);
  void RespondStatus(Connection& c, int status, const std::string& text, bool close);
  void Finish(Connection& c, Out out, int status, const RequestHead* head, uint64_t bytes);
  void AppendCommon(std::string& head, int status);
  void Drop(Connection* c, bool erase = true);
  void Kill(Connection& c) {
    if (!c.dead) dead.push_back(&c);
    c.dead = true;
  }
  void Sweep(int64_t now);
  // The socket is full: from now on its writability wakes the worker.
  bool WaitWritable(Connection& c) {
    c.writable = false;
    if (c.watch_out) return true;
    epoll_event event = {};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.ptr = &c;
    c.watch_out = ::epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &event) == 0;
    return c.watch_out;
  }
  const std::string& Date();

  TileServer& server;
  const ServeOptions& options;
  const TileSource& source;
  const std::vector<int>& listeners;
  int epoll;
  int wake;
  std::atomic<bool> stopping{false};
  bool accept_paused = false;  // out of descriptors: listeners left until the next sweep
  std::unordered_set<Connection*> connections;
  std::vector<Connection*> dead;
  int64_t date_second = -1;
  std::string date;
  int64_t modified_second = -1;  // the last Last-Modified formatted
  std::string modified;
};

TileServer::TileServer(std::shared_ptr<const TileSource> source, ServeOptions options)
    : source_(std::move(source)), options_(std::move(options)) {}

TileServer::~TileServer() { Stop(); }

void TileServer::Start() {
  for (const Endpoint& endpoint : options_.endpoints) {
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(endpoint.port);
    const int resolved = ::getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &found);
    if (resolved != 0)
      throw std::runtime_error("cannot listen on " + Display(endpoint) + ": " +
                               ::gai_strerror(resolved));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
      throw std::runtime_error("cannot listen on " + Display(endpoint) + ": " +
                               std::strerror(errno));
    listeners_.push_back(fd);
    // SO_REUSEADDR only lets a restart bind past connections in TIME_WAIT;
    // without SO_REUSEPORT a port in use by any listener is refused.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (found->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, 1024) != 0)
      throw std::runtime_error("cannot listen on " + Display(endpoint) + ": " +
                               std::strerror(errno));
    sockaddr_storage bound = {};
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    const int real_port = bound.ss_family == AF_INET6
                              ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                              : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    bound_.push_back(Endpoint{endpoint.host, real_port});
  }
  // Each connection takes a descriptor; keep some for tiles and the listeners.
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const int room = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 30)) - 64;
    options_.max_connections = std::max(1, std::min(options_.max_connections, room / 2));
  }
  int count = options_.threads;
  if (count <= 0) count = static_cast<int>(std::thread::hardware_concurrency());
  if (count <= 0) count = 1;
  for (int i = 0; i < count; ++i) workers_.push_back(std::make_unique<Worker>(*this, listeners_));
  for (auto& worker : workers_) threads_.emplace_back([w = worker.get()] { w->Run(); });
}

void TileServer::Stop() {
  for (auto& worker : workers_) {
    worker->stopping.store(true);
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(worker->wake, &one, sizeof one);
  }
  for (auto& thread : threads_)
    if (thread.joinable()) thread.join();
  threads_.clear();
  workers_.clear();
  for (int fd : listeners_) ::close(fd);
  listeners_.clear();
}

const std::string& TileServer::Worker::Date() {
  const auto now = static_cast<int64_t>(::time(nullptr));
  if (now != date_second) {
    date_second = now;
    date = HttpDate(now);
  }
  return date;
}

void TileServer::Worker::Run() {
  epoll_event events[128];
  bool draining = false;
  int64_t drain_deadline = 0;
  int64_t next_sweep = NowMs() + kSweepMs;
  for (;;) {
    const int n = ::epoll_wait(epoll, events, 128, kSweepMs);
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &wake) continue;
      bool is_listener = false;
      for (const int& listener : listeners)
        if (tag == &listener) {
          is_listener = true;
          if (!draining) Accept(listener);
        }
      if (is_listener) continue;
      auto* c = static_cast<Connection*>(tag);
      if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c->readable = true;
      if (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c->peer_shut = true;
      if (events[i].events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) c->writable = true;
      Service(*c);
    }
    for (Connection* c : dead) {
      connections.erase(c);
      Drop(c, false);
    }
    dead.clear();
    const int64_t now = NowMs();
    if (!draining && stopping.load()) {
      draining = true;
      drain_deadline = now + options.drain_timeout_ms;
      for (const int& listener : listeners) ::epoll_ctl(epoll, EPOLL_CTL_DEL, listener, nullptr);
      // Requests already received are answered; nothing more is read.
      for (Connection* c : connections) {
        c->closing = true;
        if (c->out.empty()) Kill(*c);
      }
    }
    if (draining) {
      for (Connection* c : connections)
        if (c->out.empty() || now >= drain_deadline) Kill(*c);
      for (Connection* c : dead) {
        connections.erase(c);
        Drop(c, false);
      }
      dead.clear();
      if (connections.empty()) return;
    }
    if (now >= next_sweep) {
      Sweep(now);
      next_sweep = now + kSweepMs;
      if (accept_paused && !draining) {
        accept_paused = false;
        for (const int& listener : listeners) {
          epoll_event event = {};
          event.events = EPOLLIN | EPOLLEXCLUSIVE;
          event.data.ptr = const_cast<int*>(&listener);
          ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
        }
      }
    }
  }
}

void TileServer::Worker::Accept(int listener) {
  // One connection per wake-up: the listening socket stays ready while more
  // wait, and the next one wakes another worker, which spreads a burst of
  // connections over the workers instead of piling it on the first.
  for (int i = 0; i < 1; ++i) {
    sockaddr_storage peer = {};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: the waiting connection stays, and a level-
      // triggered listener would wake this worker at once, again and again.
      // Leave the listeners alone until the next sweep.
      if ((errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) &&
          !accept_paused) {
        accept_paused = true;
        for (const int& l : listeners) ::epoll_ctl(epoll, EPOLL_CTL_DEL, l, nullptr);
      }
      return;  // EAGAIN, or a connection that went before it was taken
    }
    if (server.connections_.fetch_add(1) >= options.max_connections) {
      server.connections_.fetch_sub(1);
      ::close(fd);
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto* c = new Connection;
    c->fd = fd;
    c->head_started = c->last_progress = NowMs();
    if (options.log) {
      char text[INET6_ADDRSTRLEN] = "?";
      if (peer.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
      else if (peer.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, text,
                    sizeof text);
      c->peer = text;
    }
    epoll_event event = {};
    // Writability is asked for only once a write has filled the socket: a
    // response that fits its buffer then costs no wake-up of its own.
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    event.data.ptr = c;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
      Drop(c, false);
      continue;
    }
    connections.insert(c);
    Service(*c);
  }
}

void TileServer::Worker::Drop(Connection* c, bool erase) {
  if (erase) connections.erase(c);
  ::close(c->fd);  // also leaves the epoll set
  server.connections_.fetch_sub(1);
  delete c;
}

void TileServer::Worker::Sweep(int64_t now) {
  for (Connection* c : connections) {
    if (c->lingering) {
      if (now - c->head_started > kLingerMs) Kill(*c);
    } else if (!c->out.empty()) {
      // A client that takes none of its response holds nothing for long.
      if (now - c->last_progress > options.idle_timeout_ms) Kill(*c);
    } else if (c->in.empty() && !c->closing) {
      // Idle between requests (or never sent one): the keep-alive timeout
      // for a connection that was served, the head deadline for one that
      // wasn't.
      const int64_t limit =
          c->head_started == 0 ? options.idle_timeout_ms : options.header_timeout_ms;
      const int64_t since = c->head_started == 0 ? c->last_progress : c->head_started;
      if (now - since > limit) Kill(*c);
    } else if (now - c->head_started > options.header_timeout_ms) {
      Kill(*c);  // a head that drips in: its deadline does not move
    }
  }
  for (Connection* c : dead) Drop(c);
  dead.clear();
}

void TileServer::Worker::Service(Connection& c) {
  if (c.dead) return;
  for (;;) {
    bool progress = false;
    // Answer the complete requests in the buffer, in order.
    while (!c.closing && c.out.size() < kMaxQueued && !c.in.empty()) {
      RequestHead head;
      size_t consumed = 0;
      std::string reason;
      const HeadStatus status = ParseHead(c.in, head, consumed, reason);
      if (status == HeadStatus::kIncomplete) break;
      progress = true;
      if (status == HeadStatus::kComplete) {
        Respond(c, head);
        c.in.erase(0, consumed);
        c.head_started = c.in.empty() ? 0 : NowMs();
        continue;
      }
      // The stream can't be framed past a bad head: answer and close.
      switch (status) {
        case HeadStatus::kTooLarge:
          RespondStatus(c, 431, "request head too large", true);
          break;
        case HeadStatus::kTargetLong:
          RespondStatus(c, 414, "request target too long", true);
          break;
        case HeadStatus::kBadVersion:
          RespondStatus(c, 505, "HTTP/1.0 and HTTP/1.1 only", true);
          break;
        default:
          RespondStatus(c, 400, reason, true);
          break;
      }
      c.in.clear();
    }
    if (!c.out.empty() && c.writable) {
      if (!Flush(c)) {
        Kill(c);
        return;
      }
      progress = progress || c.out.empty();
    }
    if (c.out.empty() && (c.closing || c.eof)) {
      if (c.eof) {
        Kill(c);
        return;
      }
      // Closing with the client's bytes unread would reset the connection
      // and could destroy the answer before it is read: shut our side and
      // discard what still comes, for a short while.
      if (!c.lingering) {
        ::shutdown(c.fd, SHUT_WR);
        c.lingering = true;
        c.head_started = NowMs();
      }
      char sink[kReadChunk];
      for (;;) {
        const ssize_t n = ::recv(c.fd, sink, sizeof sink, 0);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        Kill(c);
        return;
      }
    }
    // Read more only while the queue has room and the head has room.
    if (c.readable && !c.closing && c.out.size() < kMaxQueued && c.in.size() <= kMaxHead) {
      char chunk[kReadChunk];
      const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        if (c.in.empty() && c.head_started == 0) c.head_started = NowMs();
        c.in.append(chunk, static_cast<size_t>(n));
        // A short read emptied the socket: more data will raise a new edge,
        // so the read that would only say EAGAIN is saved. Not so once the
        // peer has shut its side: its end raises no further edge.
        if (static_cast<size_t>(n) < sizeof chunk && !c.peer_shut) c.readable = false;
        c.last_progress = NowMs();
        progress = true;
      } else if (n == 0) {
        c.eof = true;  // half-closed: answer what came, then close
        c.readable = false;
        c.closing = c.in.empty() || c.closing;
        progress = true;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        c.readable = false;
      } else if (errno != EINTR) {
        Kill(c);
        return;
      }
    }
    if (c.eof && !c.in.empty() && c.out.empty()) {
      // What is left after the peer's end can't become a whole request.
      RequestHead head;
      size_t consumed = 0;
      std::string reason;
      if (ParseHead(c.in, head, consumed, reason) == HeadStatus::kIncomplete) {
        Kill(c);
        return;
      }
    }
    if (!progress) return;
  }
}

// Sends what the socket takes; false when the connection failed.
bool TileServer::Worker::Flush(Connection& c) {
  while (!c.out.empty()) {
    Out& o = c.out.front();
    if (o.head_sent < o.head.size()) {
      ssize_t n;
      if (o.file && o.remaining > 0) {
        // MSG_MORE: the head leaves in one segment with the file's first bytes.
        n = ::send(c.fd, o.head.data() + o.head_sent, o.head.size() - o.head_sent,
                   MSG_NOSIGNAL | MSG_MORE);
      } else {
        iovec parts[2] = {{o.head.data() + o.head_sent, o.head.size() - o.head_sent},
                          {o.body.data() + o.body_sent, o.body.size() - o.body_sent}};
        msghdr message = {};
        message.msg_iov = parts;
        message.msg_iovlen = o.body.size() > o.body_sent ? 2 : 1;
        n = ::sendmsg(c.fd, &message, MSG_NOSIGNAL);
      }
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          return WaitWritable(c);
        }
        if (errno == EINTR) continue;
        return false;
      }
      c.last_progress = NowMs();
      size_t sent = static_cast<size_t>(n);
      const size_t head_part = std::min(sent, o.head.size() - o.head_sent);
      o.head_sent += head_part;
      o.body_sent += sent - head_part;
      continue;
    }
    if (o.body_sent < o.body.size()) {
      const ssize_t n =
          ::send(c.fd, o.body.data() + o.body_sent, o.body.size() - o.body_sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          return WaitWritable(c);
        }
        if (errno == EINTR) continue;
        return false;
      }
      c.last_progress = NowMs();
      o.body_sent += static_cast<size_t>(n);
      continue;
    }
    if (o.file && o.remaining > 0) {
      off_t offset = static_cast<off_t>(o.offset);
      const ssize_t n = ::sendfile(c.fd, o.file->fd(), &offset, o.remaining);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          return WaitWritable(c);
        }
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) return false;  // the file shrank under us: the length can't be kept
      c.last_progress = NowMs();
      o.offset += static_cast<uint64_t>(n);
      o.remaining -= static_cast<uint64_t>(n);
      continue;
    }
    c.out.pop_front();
  }
  return true;
}

void TileServer::Worker::AppendCommon(std::string& head, int status) {
  head += "HTTP/1.1 ";
  head += std::to_string(status);
  head += ' ';
  head += StatusText(status);
  head += "\r\nServer: quilt\r\nDate: ";
  head += Date();
  head += "\r\n";
  if (!options.cors.empty()) {
    head += "Access-Control-Allow-Origin: ";
    head += options.cors;
    head += "\r\n";
    if (options.cors != "*") head += "Vary: Origin\r\n";
  }
}

void TileServer::Worker::Finish(Connection& c, Out out, int status, const RequestHead* head,
                                uint64_t bytes) {
  if (out.close_after) {
    out.head += "Connection: close\r\n";
    c.closing = true;  // nothing after this request is answered
  } else if (c.say_keep_alive) {
    out.head += "Connection: keep-alive\r\n";
  }
  out.head += "\r\n";
  if (options.log) {
    static std::mutex log_mutex;
    std::lock_guard<std::mutex> lock(log_mutex);
    std::fprintf(options.log_stream, "%s %.*s %.*s %d %llu\n", c.peer.c_str(),
                 head ? static_cast<int>(head->method.size()) : 1, head ? head->method.data() : "-",
                 head ? static_cast<int>(head->target.size()) : 1, head ? head->target.data() : "-",
                 status, static_cast<unsigned long long>(bytes));
    std::fflush(options.log_stream);
  }
  c.out.push_back(std::move(out));
}

void TileServer::Worker::RespondStatus(Connection& c, int status, const std::string& text,
                                       bool close) {
  Out out;
  AppendCommon(out.head, status);
  out.body = text + "\n";
  out.head += "Content-Type: text/plain; charset=utf-8\r\nContent-Length: ";
  out.head += std::to_string(out.body.size());
  out.head += "\r\n";
  out.close_after = close;
  const uint64_t bytes = out.body.size();
  Finish(c, std::move(out), status, nullptr, bytes);
}

void TileServer::Worker::Respond(Connection& c, const RequestHead& head) {
  const bool close = !head.keep_alive;
  c.say_keep_alive = head.minor_version == 0 && head.keep_alive;
  auto plain = [&](int status, const std::string& text, const char* extra = nullptr) {
    Out out;
    out.close_after = close || c.closing;
    AppendCommon(out.head, status);
    if (extra != nullptr) out.head += extra;
    out.body = text + "\n";
    out.head += "Content-Type: text/plain; charset=utf-8\r\nContent-Length: ";
    out.head += std::to_string(out.body.size());
    out.head += "\r\n";
    if (head.method == "HEAD") out.body.clear();
    const uint64_t bytes = out.body.size();
    Finish(c, std::move(out), status, &head, bytes);
  };
  if (head.method == "OPTIONS") {
    Out out;
    AppendCommon(out.head, 204);
    out.head += "Allow: GET, HEAD, OPTIONS\r\n";
    if (!options.cors.empty())
      out.head +=
          "Access-Control-Allow-Methods: GET, HEAD, OPTIONS\r\n"
          "Access-Control-Allow-Headers: Range, If-None-Match, If-Modified-Since\r\n"
          "Access-Control-Max-Age: 86400\r\n";
    out.close_after = close || head.has_body;
    Finish(c, std::move(out), 204, &head, 0);
    return;
  }
  if (head.method != "GET" && head.method != "HEAD") {
    // A body is never read, so the stream can't go on after one.
    if (head.has_body) c.closing = true;
    return plain(405, "only GET, HEAD and OPTIONS", "Allow: GET, HEAD, OPTIONS\r\n");
  }
  if (head.has_body) {
    // A body is never read, so the stream can't go on after it.
    Out out;
    AppendCommon(out.head, 413);
    out.body = "a request here carries no body\n";
    out.head += "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                std::to_string(out.body.size()) + "\r\n";
    out.close_after = true;
    c.closing = true;
    Finish(c, std::move(out), 413, &head, 0);
    return;
  }

  const Route route = ParseRoute(head.target);
  TileBody body;
  switch (route.kind) {
    case RouteKind::kBad:
      return plain(400, route.reason);
    case RouteKind::kNotFound:
      return plain(404, "no such tile");
    case RouteKind::kViewer:
      body.bytes = ViewerPage();
      body.content_type = "text/html; charset=utf-8";
      body.etag = ViewerEtag();
      break;
    case RouteKind::kLeaflet: {
      platform::File file = options.leaflet_dir.empty()
                                ? platform::File()
                                : platform::OpenPlainRead(options.leaflet_dir + "/" + route.asset);
      const std::optional<platform::FileStatus> status = platform::StatusOf(file);
      if (!status) return plain(404, "no such file");
      body.size = static_cast<uint64_t>(status->size);
      body.content_type = AssetType(route.asset);
      body.etag = "\"l" + std::to_string(status->inode) + "-" + std::to_string(status->size) + "-" +
                  std::to_string(status->modified_ns) + "\"";
      body.last_modified = status->modified_ns / 1000000000;
      body.file = std::make_shared<const platform::File>(std::move(file));
      break;
    }
    case RouteKind::kTileJson: {
      std::string base = "http://";
      if (IsPlainHost(head.host)) {
        base += head.host;
      } else {
        base += Display(server.bound_.at(0));
      }
      body.bytes = TileJson(route.json_kind, source.Coverage(route.json_kind), base);
      body.content_type = "application/json";
      break;
    }
    case RouteKind::kTile: {
      SourceReply reply = source.Answer(route.tile);
      if (reply.drop) {
        // Closed unanswered, as a failing network would; answers queued
        // before this one still go out.
        c.closing = true;
        return;
      }
      if (!reply.tile) {
        if (reply.status == 0) return plain(404, "no such tile");
        const std::string retry_after =
            reply.retry_after.empty() ? "" : "Retry-After: " + reply.retry_after + "\r\n";
        return plain(reply.status, reply.reason,
                     retry_after.empty() ? nullptr : retry_after.c_str());
      }
      body = std::move(*reply.tile);
      break;
    }
  }

  const uint64_t size = body.length();
  int status = 200;
  // Validators: an entity tag list wins over a date.
  bool not_modified = false;
  if (!head.if_none_match.empty()) {
    not_modified = !body.etag.empty() && EtagListMatches(head.if_none_match, body.etag);
  } else if (!head.if_modified_since.empty() && body.last_modified >= 0) {
    const auto since = ParseHttpDate(head.if_modified_since);
    not_modified = since && body.last_modified <= *since;
  }
  ByteRange range;
  RangeStatus range_status = RangeStatus::kIgnore;
  if (!not_modified && !head.range.empty()) {
    // If-Range with another tag (or a date) asks for the whole body.
    const bool range_valid = head.if_range.empty() || head.if_range == body.etag;
    if (range_valid) range_status = ParseRange(head.range, size, range);
  }
  if (not_modified) {
    status = 304;
  } else if (range_status == RangeStatus::kSatisfiable) {
    status = 206;
  } else if (range_status == RangeStatus::kUnsatisfiable) {
    status = 416;
  }

  Out out;
  out.head.reserve(400);
  AppendCommon(out.head, status);
  if (!body.etag.empty()) {
    out.head += "ETag: ";
    out.head += body.etag;
    out.head += "\r\n";
  }
  if (body.last_modified >= 0) {
    if (body.last_modified != modified_second) {
      modified_second = body.last_modified;
      modified = HttpDate(modified_second);
    }
    out.head += "Last-Modified: ";
    out.head += modified;
    out.head += "\r\n";
  }
  if (options.max_age >= 0) {
    out.head += "Cache-Control: public, max-age=";
    out.head += std::to_string(options.max_age);
    out.head += "\r\n";
  }
  out.close_after = close;
  if (status == 304) {
    Finish(c, std::move(out), status, &head, 0);
    return;
  }
  if (status == 416) {
    out.head += "Content-Range: bytes */" + std::to_string(size) + "\r\nContent-Length: 0\r\n";
    Finish(c, std::move(out), status, &head, 0);
    return;
  }
  uint64_t first = 0, length = size;
  if (status == 206) {
    first = range.first;
    length = range.last - range.first + 1;
    out.head += "Content-Range: bytes " + std::to_string(range.first) + "-" +
                std::to_string(range.last) + "/" + std::to_string(size) + "\r\n";
  }
  out.head += "Content-Type: ";
  out.head += body.content_type;
  out.head += "\r\nAccept-Ranges: bytes\r\nContent-Length: ";
  out.head += std::to_string(length);
  out.head += "\r\n";
  const bool send_body = head.method != "HEAD";
  if (send_body) {
    if (body.file) {
      out.file = std::move(body.file);
      out.offset = body.offset + first;
      out.remaining = length;
    } else if (status == 206) {
      out.body = body.bytes.substr(static_cast<size_t>(first), static_cast<size_t>(length));
    } else {
      out.body = std::move(body.bytes);
    }
  }
  Finish(c, std::move(out), status, &head, send_body ? length : 0);
}

}  // namespace quilt::serve
