// `quilt serve`: an HTTP/1.1 tile server for the requests the library's
// fetch sends, in origin form or absolute form (so that it also works as the
// fetch's proxy), and for web map clients (serve/routes.h).
//
// With a certificate and key, every endpoint speaks HTTPS instead
// (serve/tls_stream.h).
//
// Event-driven on Boost.Asio: a few worker threads, each running an
// io_context of its own; the first accepts and hands connections to each in
// turn. A connection costs a small buffer and no thread, so idle, half-open or
// dripping connections only hold a slot until their deadline.
//
// The loops never wait on a source that may block (TileSource::MayBlock):
// what such a source can't answer at once goes to a bounded pool of threads
// of its own (serve/slow_pool.h), and the answer comes back to the
// connection's loop. Meanwhile that connection's later requests wait behind
// it; every other connection goes on.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "serve/tile_source.h"

namespace quilt::serve {

class AccessLog;
class Metrics;

struct Endpoint {
  std::string host;
  int port = 0;             // 0: an ephemeral port
  bool port_given = false;  // the text parsed named the port
};

// "http://host:port", "host:port", "[v6]:port", "host" (port 80 for a URL,
// else 0) or a port alone (on 127.0.0.1) to an endpoint; throws
// std::invalid_argument for anything else.
Endpoint ParseEndpoint(const std::string& text);

struct ServeOptions {
  std::vector<Endpoint> endpoints;
  // One line per answered request when set (serve/access_log.h).
  std::shared_ptr<AccessLog> access_log;
  // Counted into when set (serve/metrics.h), and shown at /metrics.
  std::shared_ptr<Metrics> metrics;
  // Listeners that answer /metrics, /health and /ready only; with any,
  // /metrics is answered there alone.
  std::vector<Endpoint> metrics_endpoints;
  // Listening sockets already bound (passed by a service manager), served
  // as endpoints and as metrics endpoints are. The server takes them.
  std::vector<int> listen_fds;
  std::vector<int> metrics_fds;
  // Set by the server for each listener: whether /metrics is answered,
  // and whether nothing but /metrics, /health and /ready is.
  bool metrics_page = true;
  bool operations_only = false;
  int max_age = 3600;  // Cache-Control max-age in seconds; -1: no Cache-Control
  // Cross-origin use: "*" from anywhere, an origin ("https://host[:port]",
  // as ParseBaseUrl leaves it) from that one only; empty: no CORS fields.
  std::string cors = "*";
  // Where clients reach the server ("https://host/prefix", as ParseBaseUrl
  // leaves it): TileJSON's tile URLs start with it. Empty: from the request.
  std::string public_url;
  int threads = 0;  // worker threads; 0: one per processor
  // A request's head must arrive whole within this time of its first byte
  // (or of the connection's opening), however slowly it drips.
  int header_timeout_ms = 10000;
  // A keep-alive connection with nothing to do, or a client that takes no
  // bytes of its response, is closed after this long.
  int idle_timeout_ms = 30000;
  int max_connections = 10000;  // beyond this, new connections are closed at once
  int drain_timeout_ms = 5000;  // Stop waits this long for responses in flight
  std::string leaflet_dir;      // where /leaflet/... is read from
  // For a source that may block: the threads that wait on it, and how many
  // requests may wait for one of them (beyond, 503 with Retry-After).
  int slow_threads = 64;
  int slow_queue = 1024;
  // A request the source has not answered this long after it came is
  // answered 504; the source's late reply is dropped.
  int slow_deadline_ms = 30000;
  // PEM files of the certificate chain and its key; both empty: plain HTTP.
  std::string tls_cert;
  std::string tls_key;
  // When set, tiles are negotiated (serve/transcode.h): answers vary by
  // Accept, and requests whose Accept lists this type ask the source for it.
  std::string transcode_type;
};

class TlsContext;
class SlowPool;

// Listens on every endpoint and serves tiles from source until Stop. Bound
// endpoints carry their real ports.
class TileServer {
 public:
  TileServer(std::shared_ptr<const TileSource> source, ServeOptions options);
  ~TileServer();
  TileServer(const TileServer&) = delete;
  TileServer& operator=(const TileServer&) = delete;

  // Binds every endpoint and starts serving on threads of its own. Throws
  // std::runtime_error naming the endpoint that can't be bound (one already
  // in use included: its port is never shared), or the certificate or key
  // file that can't be used.
  void Start();
  const std::vector<Endpoint>& Bound() const { return bound_; }
  const std::vector<Endpoint>& MetricsBound() const { return metrics_bound_; }
  // Writes what each worker holds of the access log, and waits until it has.
  void FlushAccessLog();
  // Stops accepting, finishes the responses to requests already received
  // (within drain_timeout_ms), closes every connection and joins the threads.
  void Stop();

  struct Worker;

 private:
  std::shared_ptr<const TileSource> source_;
  ServeOptions options_;
  ServeOptions operations_options_;  // of the metrics listeners
  std::unique_ptr<TlsContext> tls_;  // null: plain HTTP
  std::unique_ptr<SlowPool> slow_;   // null: the source never blocks
  void Accept(size_t listener);

  void Listen(const Endpoint* endpoint, int fd, bool operations);

  std::vector<Endpoint> bound_;
  std::vector<Endpoint> metrics_bound_;
  std::vector<bool> operations_;  // by listener: a metrics listener
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
  std::atomic<int> connections_{0};
  size_t next_worker_ = 0;      // the worker of the next connection; the first worker's own
  bool reads_notices_ = false;  // its loops read the file notices (serve/file_watch.h)
};

}  // namespace quilt::serve
