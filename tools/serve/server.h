// `quilt serve`: an HTTP/1.1 tile server for the requests the library's
// fetch sends, in origin form or absolute form (so that it also works as the
// fetch's proxy).
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "serve/tile_source.h"

namespace quilt::serve {

struct Endpoint {
  std::string host;
  int port = 0;  // 0: an ephemeral port
};

// "http://host:port", "host:port" or "host" (port 80 for a URL, else 0) to
// an endpoint; throws std::invalid_argument for anything else.
Endpoint ParseEndpoint(const std::string& text);

struct ServeOptions {
  std::vector<Endpoint> endpoints;
  bool log = false;  // one line per request on the log stream
  std::FILE* log_stream = stderr;
};

// Listens on every endpoint and serves tiles from source until Stop. Bound
// endpoints carry their real ports.
class TileServer {
 public:
  TileServer(std::shared_ptr<const TileSource> source, ServeOptions options);
  ~TileServer();
  TileServer(const TileServer&) = delete;
  TileServer& operator=(const TileServer&) = delete;

  // Binds every endpoint and starts serving on threads of its own. Throws
  // std::runtime_error naming the endpoint that can't be bound.
  void Start();
  const std::vector<Endpoint>& Bound() const { return bound_; }
  // Stops listening, closes the connections and joins the threads.
  void Stop();

 private:
  struct Listener;
  std::shared_ptr<const TileSource> source_;
  ServeOptions options_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::vector<Endpoint> bound_;
};

}  // namespace quilt::serve
