// A loopback HTTP/1.1 server for tests: listens on 127.0.0.1 at an ephemeral
// port, answers as a tile server and as a forward proxy (absolute-form
// targets), records every request and answers from a per-test handler.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quilt::testing {

struct Request {
  std::string request_line;  // "GET /kh?n=404 HTTP/1.1"
  std::string target;        // as sent: origin form, or absolute form through a proxy
  std::string path;          // origin form of the target (path and query)
  std::string host;
  std::string user_agent;
  bool has_proxy_authorization = false;
  std::string proxy_authorization;
  std::vector<std::pair<std::string, std::string>> headers;  // all of them, names in lower case
  std::string if_none_match;  // the conditional headers, empty when absent
  std::string if_modified_since;
  int connection = 0;  // serial number of the connection it came on, from 1
};

struct Reply {
  enum class Mode {
    kWhole,         // status line, headers and the whole body
    kCloseMidBody,  // announces the whole body, sends half of it, closes
    kStallMidBody,  // announces the whole body, sends half of it, goes silent
    kStallAtStart,  // reads the request and never answers
    kTrickle,       // announces the whole body, then sends one byte every 50 ms
  };
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"Location", "/x"}
  Mode mode = Mode::kWhole;
};

// The value of `key` in the query of an origin-form target; empty when absent.
std::string QueryValue(std::string_view path, std::string_view key);

// Bodies of tiles: a JPEG with its JFIF segment (FF D8 FF E0 ...) or a PNG
// (89 50 4E 47 ...) of `size` bytes (at least 46 and 57), whole pictures by
// their structure (core/tile_body.h), filled with a pattern.
std::string JpegBody(std::size_t size = 64);
std::string PngBody(std::size_t size = 64);

class LoopbackServer {
 public:
  using Handler = std::function<Reply(const Request&)>;

  // Without a handler every request gets a 404 with an empty body.
  explicit LoopbackServer(Handler handler = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string HostPort() const;  // "127.0.0.1:port"
  std::string Address() const;   // "http://127.0.0.1:port"

  void SetHandler(Handler handler);
  // Every request so far, in the order they arrived.
  std::vector<Request> Requests() const;
  std::size_t RequestCount() const;
  int Connections() const;
  void Clear();

  struct Impl;

 private:
  int port_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quilt::testing
