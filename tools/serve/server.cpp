#include "serve/server.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <unordered_set>

#include "platform/served_file.h"
#include "serve/access_log.h"
#include "serve/file_watch.h"
#include "serve/http.h"
#include "serve/metrics.h"
#include "serve/responder.h"
#include "serve/slow_pool.h"
#include "serve/tls_stream.h"

namespace quilt::serve {
namespace {

// Responses queued on one connection before its further pipelined requests
// wait to be read: the queue, not the client, bounds the memory.
constexpr size_t kMaxQueued = 16;
constexpr size_t kReadChunk = 16384;
// The buffer of a plain connection's waiting read: a tile request's head
// fits; a larger one is read on from the socket.
constexpr size_t kReceiveBytes = 2048;
// The most one TLS write takes: one record's worth.
constexpr size_t kTlsChunk = 16384;
// A mapped file body up to this long is copied out with its head in one
// send. A longer one goes by sendfile after its head: the server copies
// nothing, where a copy would fill fresh socket pages, and the peer reads
// from the page cache. So it measured for tiles within a cache or archive;
// a store's tile, a small file mapped whole and kept, measured quicker
// copied, up to the size such files are mapped to.
constexpr uint64_t kInlineFileBytes = 8 * 1024;
constexpr int64_t kInlineWholeFileBytes = 64 * 1024;
constexpr int kSweepMs = 100;
constexpr int kLingerMs = 2000;
// A connection that has been answered this long in one turn lets the
// worker's other connections have theirs before its next request: a client
// that asks again at once for slow answers (maps) would hold the worker.
constexpr int64_t kTurnNs = 500000;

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

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A worker writes its access log lines once it holds this much, and on
// every sweep.
constexpr size_t kLogFlushBytes = 65536;
// Stopping, a connection that has sent nothing yet may still send its
// first request for this long: it may have been accepted just before.
constexpr int kFirstRequestGraceMs = 1000;

std::string Display(const Endpoint& endpoint) {
  const bool v6 = endpoint.host.find(':') != std::string::npos;
  return (v6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" + std::to_string(endpoint.port);
}

// One queued response: its head, then a body from memory or from a file.
struct Out {
  std::string head;
  std::string body;
  std::shared_ptr<const platform::File> file;
  const std::byte* mapped = nullptr;  // set: the file's bytes at offset, sent from memory
  uint64_t offset = 0;
  uint64_t remaining = 0;  // file bytes still to send
  size_t head_sent = 0;
  size_t body_sent = 0;
};

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  std::string in;
  std::deque<Out> out;
  int64_t head_started = 0;   // when the head being read began
  int64_t last_progress = 0;  // the last byte read or written
  bool readable = true;       // false: a wait for readability is pending (or the peer ended)
  bool writable = true;       // false: a wait for writability is pending
  bool eof = false;
  bool closing = false;         // answer nothing more; close once the queue is sent
  bool dead = false;            // closed; pending waits end aborted
  bool lingering = false;       // our side shut: discarding what the client still sends
  bool say_keep_alive = false;  // an HTTP/1.0 client asked to keep the connection
  std::string peer;
  std::unique_ptr<TlsStream> tls;  // null: plain HTTP
  bool tls_wants_write = false;    // the last read would block until the socket is writable
  // Plain HTTP: the last read took all the socket held, so the next waits
  // for more (an edge-triggered wait sees any that came since) instead of
  // finding the socket empty.
  bool drained = false;
  std::unique_ptr<char[]> receive;  // the waiting read's buffer
  // The request first in `in` waits in the slow pool: nothing more is read
  // or parsed until it is answered, so answers keep the requests' order.
  bool waiting = false;
  uint64_t ticket = 0;        // the waiting request's; a reply for another is late
  int64_t waiting_until = 0;  // then it is answered 504
  bool operations = false;    // came to a metrics listener
  int64_t started_ns = 0;     // when the head being answered was whole
  uint64_t served = 0;        // answers queued
  // Stopping: the request under way, or one that comes within the grace,
  // is answered (with Connection: close) before the connection ends.
  bool last_one = false;
};
using ConnectionPtr = std::shared_ptr<Connection>;

// Reads what the connection has: the socket's bytes, or TLS's decrypted
// ones, its wants given as would_block (tls_wants_write for the direction).
size_t ReadSome(Connection& c, char* data, size_t size, ErrorCode& ec) {
  if (!c.tls) return c.socket.read_some(asio::buffer(data, size), ec);
  size_t got = 0;
  ec = {};
  c.tls_wants_write = false;
  switch (c.tls->Read(data, size, got)) {
    case TlsIo::kDone:
      break;
    case TlsIo::kWantWrite:
      c.tls_wants_write = true;
      ec = asio::error::would_block;
      break;
    case TlsIo::kWantRead:
      ec = asio::error::would_block;
      break;
    case TlsIo::kEnd:
      ec = asio::error::eof;
      break;
    case TlsIo::kFailed:
      ec = asio::error::connection_reset;
      break;
  }
  return got;
}

// Whether the client's bytes wait in the socket, unread.
bool Unread(Connection& c) {
  char byte;
  return ::recv(c.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

}  // namespace

Endpoint ParseEndpoint(const std::string& text) {
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos)
    return Endpoint{"127.0.0.1", ParsePort(text, text), true};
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
      endpoint.port_given = true;
    }
  } else {
    const auto colon = rest.rfind(':');
    if (colon == std::string::npos) {
      endpoint.host = rest;
    } else {
      endpoint.host = rest.substr(0, colon);
      endpoint.port = ParsePort(rest.substr(colon + 1), text);
      endpoint.port_given = true;
    }
  }
  if (endpoint.host.empty()) throw std::invalid_argument("no host in \"" + text + "\"");
  return endpoint;
}

// Where the slow pool sends a reply back: the worker's loop, until the
// server stops (a straggling job then finds none).
struct Mailbox {
  std::mutex mutex;
  TileServer::Worker* worker = nullptr;
};

// One event loop of Asio: its own io_context on its own thread, so a
// connection's handlers never run concurrently and need no lock.
struct TileServer::Worker {
  explicit Worker(TileServer& server_in)
      : server(server_in),
        options(server_in.options_),
        operations_options(server_in.operations_options_),
        source(*server_in.source_),
        io(1),
        work(asio::make_work_guard(io)),
        sweep(io),
        accept_retry(io),
        mailbox(std::make_shared<Mailbox>()) {
    mailbox->worker = this;
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void Run() {
    listening = Display(server.bound_.empty() ? server.metrics_bound_.at(0) : server.bound_.at(0));
    ArmSweep();
    WatchNotices();
    io.run();
    FlushLog();
  }
  void Adopt(tcp::socket socket, bool operations);
  void FlushLog();
  void Service(const ConnectionPtr& c);
  bool Flush(Connection& c, const ConnectionPtr& owner);
  bool FlushTls(Connection& c, const ConnectionPtr& owner);
  void WaitReadable(const ConnectionPtr& c);
  void WaitWritable(const ConnectionPtr& c);
  void Queue(Connection& c, Response response, const RequestHead* head);
  void Answered(Connection& c, const RequestHead& head, size_t consumed, Response response);
  void Defer(const ConnectionPtr& c, const TileRequest& request);
  void Resume(Connection& c, SourceReply reply);
  void Kill(const ConnectionPtr& c);
  void ArmSweep();
  void WatchNotices();
  void Sweep(int64_t now);
  void Drain();
  const std::string& Date();

  TileServer& server;
  const ServeOptions& options;
  const ServeOptions& operations_options;
  const TileSource& source;
  // Declared first, destroyed last: every socket and timer below is its.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  asio::steady_timer sweep;
  asio::steady_timer accept_retry;  // out of descriptors: accepting waits for it
  // The sources' file notices (serve/file_watch.h): read here before the
  // requests that came after them. Null: the kernel gives none.
  std::unique_ptr<asio::posix::stream_descriptor> notices;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;  // the first worker's only
  std::unordered_set<ConnectionPtr> connections;
  bool draining = false;
  int64_t drain_started = 0;
  int64_t drain_deadline = 0;
  int64_t date_second = -1;
  std::string date;
  std::string listening;  // the first endpoint: where TileJSON points without a usable Host
  std::string tls_out;    // the bytes of the TLS write under way, made again on each try
  std::shared_ptr<Mailbox> mailbox;
  std::shared_ptr<WorkerCounters> counters;  // null: no metrics
  std::string log_lines;                     // access log lines not yet written
};

TileServer::TileServer(std::shared_ptr<const TileSource> source, ServeOptions options)
    : source_(std::move(source)), options_(std::move(options)) {}

TileServer::~TileServer() { Stop(); }

void TileServer::Start() {
  // The metrics page is answered on the serving listeners unless it has
  // listeners of its own.
  const bool own_metrics = !options_.metrics_endpoints.empty() || !options_.metrics_fds.empty();
  options_.metrics_page = options_.metrics && !own_metrics;
  options_.operations_only = false;
  operations_options_ = options_;
  operations_options_.metrics_page = options_.metrics != nullptr;
  operations_options_.operations_only = true;
  int count = options_.threads;
  if (count <= 0) count = static_cast<int>(std::thread::hardware_concurrency());
  if (count <= 0) count = 1;
  for (int i = 0; i < count; ++i) workers_.push_back(std::make_unique<Worker>(*this));
  if (options_.metrics)
    for (auto& worker : workers_) worker->counters = options_.metrics->AddWorker();
  // Every loop or none: a request is trusted to a notice only where its
  // own loop reads the notices.
  if (const int queue = NoticeDescriptor(); queue >= 0) {
    try {
      for (auto& worker : workers_) {
        const int copy = ::dup(queue);
        if (copy < 0) throw boost::system::system_error(errno, boost::system::system_category());
        worker->notices = std::make_unique<asio::posix::stream_descriptor>(worker->io, copy);
      }
    } catch (const boost::system::system_error&) {
      for (auto& worker : workers_) worker->notices.reset();
    }
  }
  if (source_->MayBlock() && !slow_)
    slow_ = std::make_unique<SlowPool>(std::max(1, options_.slow_threads),
                                       static_cast<size_t>(std::max(0, options_.slow_queue)));
  if (!options_.tls_cert.empty() || !options_.tls_key.empty()) {
    try {
      tls_ = std::make_unique<TlsContext>(options_.tls_cert, options_.tls_key);
    } catch (const std::runtime_error&) {
      workers_.clear();
      throw;
    }
  }
  try {
    for (const int fd : options_.listen_fds) Listen(nullptr, fd, false);
    for (const int fd : options_.metrics_fds) Listen(nullptr, fd, true);
    for (const Endpoint& endpoint : options_.endpoints) Listen(&endpoint, -1, false);
    for (const Endpoint& endpoint : options_.metrics_endpoints) Listen(&endpoint, -1, true);
  } catch (const std::runtime_error&) {
    workers_.clear();
    bound_.clear();
    metrics_bound_.clear();
    operations_.clear();
    throw;
  }
  // Each connection takes a descriptor; keep some for tiles and the listeners.
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const int room = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 30)) - 64;
    options_.max_connections = std::max(1, std::min(options_.max_connections, room / 2));
  }
  for (size_t i = 0; i < workers_.front()->acceptors.size(); ++i) Accept(i);
  if (workers_.front()->notices) {
    CountNoticeReader(1);
    reads_notices_ = true;
  }
  for (auto& worker : workers_) threads_.emplace_back([w = worker.get()] { w->Run(); });
}

// Binds an endpoint, or takes a listening socket passed already bound.
void TileServer::Listen(const Endpoint* endpoint, int fd, bool operations) {
  Worker& first = *workers_.front();
  auto acceptor = std::make_unique<tcp::acceptor>(first.io);
  std::string host;
  try {
    if (endpoint == nullptr) {
      sockaddr_storage address{};
      socklen_t size = sizeof address;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
          (address.ss_family != AF_INET && address.ss_family != AF_INET6))
        throw std::runtime_error("passed descriptor " + std::to_string(fd) +
                                 " is not an IP socket");
      acceptor->assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd);
      host = acceptor->local_endpoint().address().to_string();
    } else {
      host = endpoint->host;
      tcp::resolver resolver(first.io);
      const auto found = resolver.resolve(endpoint->host, std::to_string(endpoint->port),
                                          tcp::resolver::passive | tcp::resolver::numeric_service);
      const tcp::endpoint address = found.begin()->endpoint();
      acceptor->open(address.protocol());
      // SO_REUSEADDR only lets a restart bind past connections in TIME_WAIT;
      // without SO_REUSEPORT (never set) a port in use by any listener is
      // refused.
      acceptor->set_option(tcp::acceptor::reuse_address(true));
      if (address.address().is_v6()) acceptor->set_option(asio::ip::v6_only(true));
      acceptor->bind(address);
      acceptor->listen(1024);
    }
    acceptor->non_blocking(true);
  } catch (const boost::system::system_error& e) {
    if (endpoint == nullptr)
      throw std::runtime_error("cannot listen on passed descriptor " + std::to_string(fd) + ": " +
                               e.code().message());
    throw std::runtime_error("cannot listen on " + Display(*endpoint) + ": " + e.code().message());
  }
  (operations ? metrics_bound_ : bound_)
      .push_back(Endpoint{host, acceptor->local_endpoint().port(), true});
  operations_.push_back(operations);
  first.acceptors.push_back(std::move(acceptor));
}

// Connections go to the workers in turn, so a burst of them is spread evenly.
void TileServer::Accept(size_t listener) {
  Worker& first = *workers_.front();
  Worker& next = *workers_[next_worker_++ % workers_.size()];
  first.acceptors[listener]->async_accept(next.io, [this, listener, &first, &next](
                                                       const ErrorCode& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      if (first.draining) return;
      // Out of descriptors, the waiting connection stays and accepting again
      // at once would spin: wait for the next sweep's worth of time.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory) {
        first.accept_retry.expires_after(std::chrono::milliseconds(kSweepMs));
        first.accept_retry.async_wait([this, listener](const ErrorCode& e) {
          if (!e) Accept(listener);
        });
        return;
      }
      return Accept(listener);  // a connection that went before it was taken
    }
    if (connections_.fetch_add(1) >= options_.max_connections) {
      connections_.fetch_sub(1);
      ErrorCode ignored;
      socket.close(ignored);
    } else {
      if (options_.metrics)
        options_.metrics->open_connections.fetch_add(1, std::memory_order_relaxed);
      if (first.draining) {
        // Taken from the queue as the listener closed: served here, where
        // nothing stops before it is.
        first.Adopt(std::move(socket), operations_[listener]);
        return;
      }
      asio::post(next.io, [w = &next, s = std::move(socket),
                           ops = operations_[listener]]() mutable { w->Adopt(std::move(s), ops); });
    }
    if (!first.draining) Accept(listener);
  });
}

void TileServer::Stop() {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.drain_timeout_ms);
  for (auto& worker : workers_) asio::post(worker->io, [w = worker.get()] { w->Drain(); });
  for (auto& thread : threads_)
    if (thread.joinable()) thread.join();
  threads_.clear();
  if (reads_notices_) CountNoticeReader(-1);
  reads_notices_ = false;
  for (auto& worker : workers_) {
    std::lock_guard lock(worker->mailbox->mutex);
    worker->mailbox->worker = nullptr;
  }
  // Every connection is gone: what the pool still does only fills a store.
  if (slow_) slow_->Stop(deadline);
  slow_.reset();
  workers_.clear();
}

const std::string& TileServer::Worker::Date() {
  const auto now = static_cast<int64_t>(::time(nullptr));
  if (now != date_second) {
    date_second = now;
    date = HttpDate(now);
  }
  return date;
}

void TileServer::Worker::Adopt(tcp::socket socket, bool operations) {
  ErrorCode ec;
  socket.non_blocking(true, ec);
  socket.set_option(tcp::no_delay(true), ec);
  auto c = std::make_shared<Connection>(std::move(socket));
  c->head_started = c->last_progress = NowMs();
  c->operations = operations;
  if (server.tls_) c->tls = std::make_unique<TlsStream>(*server.tls_, c->socket.native_handle());
  if (options.access_log) {
    const auto peer = c->socket.remote_endpoint(ec);
    c->peer = ec ? "?" : peer.address().to_string();
  }
  if (c->tls && !c->tls->ok()) {
    connections.insert(c);
    return Kill(c);
  }
  c->last_one = draining;
  connections.insert(c);
  Service(c);
}

void TileServer::Worker::Kill(const ConnectionPtr& c) {
  if (c->dead) return;
  c->dead = true;
  ErrorCode ignored;
  c->socket.close(ignored);  // pending waits end with operation_aborted
  server.connections_.fetch_sub(1);
  if (options.metrics) options.metrics->open_connections.fetch_sub(1, std::memory_order_relaxed);
  connections.erase(c);
}

// Requests already received are answered. So is the request of a
// connection that has sent none yet or whose bytes wait unread: it may have
// been accepted just before the stop, and a server handing its socket to
// the next one loses no request. Idle kept-alive connections close. The
// loop stops at a sweep once no connection is left, so that connections
// accepted or handed over meanwhile are still served.
void TileServer::Worker::Drain() {
  if (draining) return;
  draining = true;
  drain_started = NowMs();
  drain_deadline = drain_started + options.drain_timeout_ms;
  ErrorCode ignored;
  for (auto& acceptor : acceptors) acceptor->close(ignored);
  accept_retry.cancel();
  std::vector<ConnectionPtr> idle;
  for (const ConnectionPtr& c : connections) {
    if (!c->out.empty() || c->waiting) {
      c->closing = true;
    } else if (!c->closing && !c->eof && !c->lingering &&
               (c->served == 0 || !c->in.empty() || Unread(*c))) {
      c->last_one = true;
    } else {
      idle.push_back(c);
    }
  }
  for (const ConnectionPtr& c : idle) Kill(c);
}

void TileServer::Worker::ArmSweep() {
  sweep.expires_after(std::chrono::milliseconds(kSweepMs));
  sweep.async_wait([this](const ErrorCode& ec) {
    if (ec) return;
    Sweep(NowMs());
    ArmSweep();
  });
}

// The wait is armed before the queue is read: the reactor wakes on edges,
// and a notice that came between a read finding the queue empty and a wait
// armed after it would wake nobody.
void TileServer::Worker::WatchNotices() {
  if (!notices) return;
  notices->async_wait(asio::posix::stream_descriptor::wait_read, [this](const ErrorCode& ec) {
    if (!ec) WatchNotices();
  });
  ReadNotices();
}

void TileServer::Worker::Sweep(int64_t now) {
  std::vector<ConnectionPtr> expired;
  std::vector<ConnectionPtr> late;
  for (const ConnectionPtr& c : connections) {
    if (c->waiting && now >= c->waiting_until) late.push_back(c);
    if (draining && (now >= drain_deadline || !c->last_one)) {
      if ((c->out.empty() && !c->waiting) || now >= drain_deadline) expired.push_back(c);
    } else if (draining && !c->lingering && c->out.empty() && !c->waiting && c->in.empty()) {
      if (now - drain_started > kFirstRequestGraceMs) expired.push_back(c);
    } else if (c->lingering) {
      if (now - c->head_started > kLingerMs) expired.push_back(c);
    } else if (!c->out.empty()) {
      // A client that takes none of its response holds nothing for long.
      if (now - c->last_progress > options.idle_timeout_ms) expired.push_back(c);
    } else if (c->waiting) {
      // Its head came whole; the slow deadline above bounds the wait.
    } else if (c->in.empty() && !c->closing) {
      // Idle between requests (or never sent one): the keep-alive timeout
      // for a connection that was served, the head deadline for one that
      // wasn't.
      const int64_t limit =
          c->head_started == 0 ? options.idle_timeout_ms : options.header_timeout_ms;
      const int64_t since = c->head_started == 0 ? c->last_progress : c->head_started;
      if (now - since > limit) expired.push_back(c);
    } else if (now - c->head_started > options.header_timeout_ms) {
      expired.push_back(c);  // a head that drips in: its deadline does not move
    }
  }
  for (const ConnectionPtr& c : expired) Kill(c);
  for (const ConnectionPtr& c : late) {
    if (c->dead || !c->waiting) continue;
    SourceReply timeout;
    timeout.status = 504;
    timeout.reason = "the tile source took too long";
    Resume(*c, std::move(timeout));
    Service(c);
  }
  FlushLog();
  if (draining && connections.empty() && now - drain_started >= kSweepMs) io.stop();
}

void TileServer::Worker::FlushLog() {
  if (log_lines.empty()) return;
  options.access_log->Write(log_lines);
  log_lines.clear();
}

void TileServer::FlushAccessLog() {
  if (!options_.access_log) return;
  std::vector<std::future<void>> done;
  for (auto& worker : workers_) {
    auto flushed = std::make_shared<std::promise<void>>();
    done.push_back(flushed->get_future());
    asio::post(worker->io, [w = worker.get(), flushed] {
      w->FlushLog();
      flushed->set_value();
    });
  }
  // A loop that stopped already wrote its lines as it ended.
  for (auto& future : done) future.wait_for(std::chrono::seconds(1));
}

void TileServer::Worker::WaitReadable(const ConnectionPtr& c) {
  if (!c->readable) return;  // already waiting
  c->readable = false;
  if (c->tls) {
    c->socket.async_wait(tcp::socket::wait_read, [this, c](const ErrorCode& ec) {
      if (ec || c->dead) return;
      c->readable = true;
      Service(c);
    });
    return;
  }
  // A read that waits with a buffer of its own: the loop reads when the
  // bytes come, where a bare wait would re-arm the descriptor each time.
  // An end or a failure is left for Service's next read to meet.
  if (!c->receive) c->receive = std::make_unique<char[]>(kReceiveBytes);
  c->socket.async_receive(asio::buffer(c->receive.get(), kReceiveBytes),
                          [this, c](const ErrorCode& ec, size_t n) {
                            if (ec == asio::error::operation_aborted || c->dead) return;
                            c->readable = true;
                            // Closing, what still comes is never parsed.
                            if (!ec && n > 0 && !c->closing) {
                              if (c->in.empty() && c->head_started == 0) c->head_started = NowMs();
                              c->in.append(c->receive.get(), n);
                              c->last_progress = NowMs();
                              c->drained = n < kReceiveBytes;
                            }
                            Service(c);
                          });
}

void TileServer::Worker::WaitWritable(const ConnectionPtr& c) {
  if (!c->writable) return;
  c->writable = false;
  c->socket.async_wait(tcp::socket::wait_write, [this, c](const ErrorCode& ec) {
    if (ec || c->dead) return;
    c->writable = true;
    Service(c);
  });
}

void TileServer::Worker::Service(const ConnectionPtr& owner) {
  Connection& c = *owner;
  if (c.dead) return;
  const int64_t turn_began = NowNs();
  auto turn_over = [&] { return NowNs() - turn_began > kTurnNs; };
  for (;;) {
    bool progress = false;
    // Answer the complete requests in the buffer, in order.
    // Cut short once the turn is over; the rest waits for the next.
    bool cut = false;
    while (!c.closing && !c.waiting && c.out.size() < kMaxQueued && !c.in.empty()) {
      if (turn_over()) {
        cut = true;
        break;
      }
      RequestHead head;
      size_t consumed = 0;
      std::string reason;
      const HeadStatus status = ParseHead(c.in, head, consumed, reason);
      if (status == HeadStatus::kIncomplete) break;
      progress = true;
      c.started_ns = NowNs();
      const ServeOptions& asked = c.operations ? operations_options : options;
      if (status == HeadStatus::kComplete) {
        c.say_keep_alive = head.minor_version == 0 && head.keep_alive;
        TileRequest slow;
        if (auto response = TryRespond(head, source, asked, listening, slow)) {
          Answered(c, head, consumed, std::move(*response));
        } else {
          Defer(owner, slow);
        }
        continue;
      }
      // The stream can't be framed past a bad head: answer and close.
      Queue(c, Refuse(status, reason, asked), nullptr);
      c.in.clear();
    }
    if (!c.out.empty() && c.writable) {
      const size_t queued = c.out.size();
      if (!Flush(c, owner)) return Kill(owner);
      progress = progress || c.out.size() < queued;
    }
    const bool drained = draining && !c.last_one;
    if (!cut && c.out.empty() && !c.waiting && (c.closing || c.eof || drained)) {
      if (c.eof || drained) return Kill(owner);
      // Closing with the client's bytes unread would reset the connection
      // and could destroy the answer before it is read: shut our side and
      // discard what still comes, for a short while.
      if (!c.lingering) {
        ErrorCode ignored;
        if (c.tls) c.tls->Shutdown();
        c.socket.shutdown(tcp::socket::shutdown_send, ignored);
        c.lingering = true;
        c.head_started = NowMs();
      }
      char sink[kReadChunk];
      for (;;) {
        ErrorCode ec;
        c.socket.read_some(asio::buffer(sink), ec);
        if (!ec) continue;
        if (ec == asio::error::would_block || ec == asio::error::try_again)
          return WaitReadable(owner);
        return Kill(owner);
      }
    }
    // Read more only while the queue has room and the head has room.
    if (c.readable && !c.closing && !c.waiting && c.out.size() < kMaxQueued &&
        c.in.size() <= kMaxHead && c.drained) {
      c.drained = false;
      WaitReadable(owner);
    } else if (c.readable && !c.closing && !c.waiting && c.out.size() < kMaxQueued &&
               c.in.size() <= kMaxHead) {
      char chunk[kReadChunk];
      ErrorCode ec;
      const size_t n = ReadSome(c, chunk, sizeof chunk, ec);
      if (!ec) {
        if (c.in.empty() && c.head_started == 0) c.head_started = NowMs();
        c.in.append(chunk, n);
        c.last_progress = NowMs();
        c.drained = !c.tls && n < sizeof chunk;
        progress = true;
      } else if (ec == asio::error::eof) {
        c.eof = true;  // half-closed: answer what came, then close
        c.readable = false;
        c.closing = c.in.empty() || c.closing;
        progress = true;
      } else if (ec == asio::error::would_block || ec == asio::error::try_again) {
        if (c.tls_wants_write)
          WaitWritable(owner);
        else
          WaitReadable(owner);
      } else if (ec != asio::error::interrupted) {
        return Kill(owner);
      }
    }
    if (c.eof && !c.waiting && !c.in.empty() && c.out.empty()) {
      // What is left after the peer's end can't become a whole request.
      RequestHead head;
      size_t consumed = 0;
      std::string reason;
      if (ParseHead(c.in, head, consumed, reason) == HeadStatus::kIncomplete) return Kill(owner);
    }
    if (cut || (progress && turn_over())) {
      asio::post(io, [this, owner] { Service(owner); });
      return;
    }
    if (!progress) return;
  }
}

// Sends what the socket takes, waiting for writability once it is full;
// false when the connection failed. Heads and bodies in memory go through
// Asio; a body in a file goes by sendfile from the file, at its offset.
bool TileServer::Worker::Flush(Connection& c, const ConnectionPtr& owner) {
  if (c.tls) return FlushTls(c, owner);
  auto full = [](const ErrorCode& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
  };
  while (!c.out.empty()) {
    Out& o = c.out.front();
    const bool from_memory = o.mapped != nullptr && o.remaining > 0;
    if (o.head_sent < o.head.size() || o.body_sent < o.body.size() || from_memory) {
      ErrorCode ec;
      size_t sent;
      const asio::const_buffer head(o.head.data() + o.head_sent, o.head.size() - o.head_sent);
      if (o.file && o.remaining > 0 && !from_memory) {
        // MSG_MORE: the head leaves in one segment with the file's first bytes.
        sent = c.socket.send(head, MSG_MORE, ec);
      } else {
        const std::array<asio::const_buffer, 2> parts = {
            head, from_memory ? asio::const_buffer(o.mapped, static_cast<size_t>(o.remaining))
                              : asio::const_buffer(o.body.data() + o.body_sent,
                                                   o.body.size() - o.body_sent)};
        sent = c.socket.send(parts, 0, ec);
      }
      if (ec) {
        if (full(ec)) {
          WaitWritable(owner);
          return true;
        }
        if (ec == asio::error::interrupted) continue;
        return false;
      }
      c.last_progress = NowMs();
      if (counters) counters->sent_bytes.Add(sent);
      const size_t head_part = std::min(sent, o.head.size() - o.head_sent);
      o.head_sent += head_part;
      if (from_memory) {
        o.mapped += sent - head_part;
        o.offset += sent - head_part;
        o.remaining -= sent - head_part;
      } else {
        o.body_sent += sent - head_part;
      }
      continue;
    }
    if (o.file && o.remaining > 0) {
      std::int64_t offset = static_cast<std::int64_t>(o.offset);
      const std::int64_t n =
          platform::SendFileBytes(c.socket.native_handle(), *o.file, offset, o.remaining);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          WaitWritable(owner);
          return true;
        }
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) return false;  // the file shrank under us: the length can't be kept
      c.last_progress = NowMs();
      if (counters) counters->sent_bytes.Add(static_cast<uint64_t>(n));
      o.offset += static_cast<uint64_t>(n);
      o.remaining -= static_cast<uint64_t>(n);
      continue;
    }
    c.out.pop_front();
  }
  return true;
}

// Flush over TLS: sendfile can't encrypt, so a file's bytes are read at
// their offset and written through the stream like the rest; a head and a
// body in memory go out together in one record where they fit.
bool TileServer::Worker::FlushTls(Connection& c, const ConnectionPtr& owner) {
  while (!c.out.empty()) {
    Out& o = c.out.front();
    const size_t head_left = o.head.size() - o.head_sent;
    const size_t body_left = o.body.size() - o.body_sent;
    const bool from_file = head_left == 0 && body_left == 0;
    if (from_file && (!o.file || o.remaining == 0)) {
      c.out.pop_front();
      continue;
    }
    if (from_file) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(o.remaining, kTlsChunk));
      tls_out.resize(want);
      const ssize_t n = ::pread(o.file->fd(), tls_out.data(), want, static_cast<off_t>(o.offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // unreadable, or the file shrank: the length can't be kept
      tls_out.resize(static_cast<size_t>(n));
    } else {
      const size_t from_head = std::min(head_left, kTlsChunk);
      tls_out.assign(o.head, o.head_sent, from_head);
      tls_out.append(o.body, o.body_sent, std::min(body_left, kTlsChunk - from_head));
    }
    size_t sent = 0;
    switch (c.tls->Write(tls_out.data(), tls_out.size(), sent)) {
      case TlsIo::kDone:
        break;
      case TlsIo::kWantWrite:
        WaitWritable(owner);
        return true;
      case TlsIo::kWantRead:
        WaitReadable(owner);
        return true;
      default:
        return false;
    }
    c.last_progress = NowMs();
    if (counters) counters->sent_bytes.Add(sent);
    if (from_file) {
      o.offset += sent;
      o.remaining -= sent;
    } else {
      const size_t head_part = std::min(sent, head_left);
      o.head_sent += head_part;
      o.body_sent += sent - head_part;
    }
  }
  return true;
}

// Queues the answer to the head first in the buffer and takes the head out.
void TileServer::Worker::Answered(Connection& c, const RequestHead& head, size_t consumed,
                                  Response response) {
  Queue(c, std::move(response), &head);
  c.in.erase(0, consumed);
  c.head_started = c.in.empty() ? 0 : NowMs();
}

// Hands a tile request to the slow pool; its head stays first in the buffer
// until Resume. The job holds the connection weakly: one that closes
// meanwhile is not kept, and its reply is dropped.
void TileServer::Worker::Defer(const ConnectionPtr& c, const TileRequest& request) {
  c->waiting = true;
  c->waiting_until = NowMs() + options.slow_deadline_ms;
  const uint64_t ticket = ++c->ticket;
  Metrics* metrics = options.metrics.get();
  auto job = [source = server.source_, box = mailbox, weak = std::weak_ptr<Connection>(c), ticket,
              request, until = c->waiting_until, counted = options.metrics] {
    if (counted) counted->slow_queued.fetch_sub(1, std::memory_order_relaxed);
    // Answered 504 already, or gone: not worth the wait.
    if (NowMs() >= until || weak.expired()) return;
    SourceReply reply = source->Reply(request);
    std::lock_guard lock(box->mutex);
    if (box->worker == nullptr) return;
    asio::post(box->worker->io,
               [w = box->worker, weak, ticket, reply = std::move(reply)]() mutable {
                 const ConnectionPtr owner = weak.lock();
                 if (!owner || owner->dead || !owner->waiting || owner->ticket != ticket) return;
                 w->Resume(*owner, std::move(reply));
                 w->Service(owner);
               });
  };
  if (metrics) metrics->slow_queued.fetch_add(1, std::memory_order_relaxed);
  if (server.slow_ && server.slow_->Submit(std::move(job))) return;
  if (metrics) {
    metrics->slow_queued.fetch_sub(1, std::memory_order_relaxed);
    counters->slow_rejections.Add();
  }
  SourceReply busy;
  busy.status = 503;
  busy.reason = "too many requests wait for the tile source";
  busy.retry_after = "1";
  Resume(*c, std::move(busy));
}

// Answers the waiting request with the source's reply, or one standing in
// for it; the caller goes on with the connection.
void TileServer::Worker::Resume(Connection& c, SourceReply reply) {
  RequestHead head;
  size_t consumed = 0;
  std::string reason;
  // The buffer is untouched while the request waits: the same head parses again.
  ParseHead(c.in, head, consumed, reason);
  c.waiting = false;
  c.last_progress = NowMs();
  Answered(c, head, consumed,
           RespondWith(head, std::move(reply), source, c.operations ? operations_options : options,
                       listening));
}

// Frames a response: the status line, the fields every answer carries, the
// response's own, and how the connection goes on.
void TileServer::Worker::Queue(Connection& c, Response response, const RequestHead* head) {
  if (response.drop) {
    c.closing = true;  // answers queued before this one still go out
    return;
  }
  // The size the source saw as it looked the tile up spares a look here.
  if (response.file &&
      static_cast<uint64_t>(response.file_size >= 0 ? response.file_size
                                                    : response.file->Size().value_or(0)) <
          response.offset + response.length) {
    // The file shrank since its tile was looked up: no head may promise it.
    Response gone;
    gone.status = 503;
    gone.body = "the tile's file changed; try again\n";
    gone.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                    {"Content-Length", std::to_string(gone.body.size())},
                    {"Retry-After", "1"}};
    gone.close = response.close;
    response = std::move(gone);
  }
  Out out;
  out.head.reserve(400);
  out.head += "HTTP/1.1 ";
  out.head += std::to_string(response.status);
  out.head += ' ';
  out.head += StatusText(response.status);
  out.head += "\r\nServer: quilt\r\nDate: ";
  out.head += Date();
  out.head += "\r\n";
  for (const auto& [name, value] : response.headers) {
    out.head += name;
    out.head += ": ";
    out.head += value;
    out.head += "\r\n";
  }
  // Stopping: this is the connection's last answer.
  if (response.close || draining) {
    out.head += "Connection: close\r\n";
    c.closing = true;  // nothing after this request is answered
  } else if (c.say_keep_alive) {
    out.head += "Connection: keep-alive\r\n";
  }
  out.head += "\r\n";
  const uint64_t bytes = response.BodySize();
  ++c.served;
  if (counters) {
    options.metrics->CountRequest(*counters, response.route, response.kind, response.status,
                                  NowNs() - c.started_ns);
  }
  if (options.access_log) {
    AccessEntry entry;
    entry.peer = c.peer;
    entry.time = date_second;  // Date() made it for this answer
    if (head) {
      entry.method = head->method;
      entry.target = head->target;
      entry.minor_version = head->minor_version;
      entry.referer = head->referer;
      entry.user_agent = head->user_agent;
    }
    entry.status = response.status;
    entry.bytes = bytes;
    if (options.access_log->format() == AccessLogFormat::kJson)
      entry.duration_ns = NowNs() - c.started_ns;
    AppendAccessLine(log_lines, entry, options.access_log->format());
    if (log_lines.size() >= kLogFlushBytes) FlushLog();
  }
  out.body = std::move(response.body);
  out.file = std::move(response.file);
  out.offset = response.offset;
  out.remaining = out.file ? response.length : 0;
  const bool small_file = response.file_size >= 0 && response.file_size <= kInlineWholeFileBytes;
  if (out.remaining <=
      (small_file ? static_cast<uint64_t>(kInlineWholeFileBytes) : kInlineFileBytes))
    out.mapped = response.mapped;
  c.out.push_back(std::move(out));
}

}  // namespace quilt::serve
