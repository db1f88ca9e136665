#include "serve/server.h"

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "serve/tile_request.h"

namespace quilt::serve {
namespace {

// Requests of a keep-alive connection before the server closes it; a fetch
// session sends thousands over one connection.
constexpr size_t kKeepAliveRequests = 1000000;
constexpr time_t kKeepAliveSeconds = 30;

int ParsePort(const std::string& text, const std::string& whole) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    throw std::invalid_argument("bad port in \"" + whole + "\"");
  const int port = std::stoi(text);
  if (port > 65535) throw std::invalid_argument("bad port in \"" + whole + "\"");
  return port;
}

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
  const auto colon = rest.rfind(':');
  Endpoint endpoint;
  if (colon == std::string::npos) {
    endpoint.host = rest;
    endpoint.port = port;
  } else {
    endpoint.host = rest.substr(0, colon);
    endpoint.port = ParsePort(rest.substr(colon + 1), text);
  }
  if (endpoint.host.empty()) throw std::invalid_argument("no host in \"" + text + "\"");
  return endpoint;
}

struct TileServer::Listener {
  httplib::Server server;
  int socket_port = 0;
  std::thread thread;
};

TileServer::TileServer(std::shared_ptr<const TileSource> source, ServeOptions options)
    : source_(std::move(source)), options_(std::move(options)) {}

TileServer::~TileServer() { Stop(); }

void TileServer::Start() {
  auto log_mutex = std::make_shared<std::mutex>();
  for (const Endpoint& endpoint : options_.endpoints) {
    auto listener = std::make_unique<Listener>();
    httplib::Server& server = listener->server;
    server.set_keep_alive_max_count(kKeepAliveRequests);
    server.set_keep_alive_timeout(kKeepAliveSeconds);
    // The head and the body go out in separate writes; without this the body
    // waits for the client's delayed acknowledgement of the head.
    server.set_tcp_nodelay(true);
    std::shared_ptr<const TileSource> source = source_;
    // Every path goes through one handler: the path may carry a scheme and
    // authority (absolute form), which route patterns would not see past.
    auto handler = [source](const httplib::Request& request, httplib::Response& response) {
      const auto tile = ParseTileRequest(request.path, request.params);
      if (!tile) {
        response.status = request.path.find("/kh") != std::string::npos ||
                                  request.path.find("/mt") != std::string::npos
                              ? 404
                              : 400;
        response.set_content("no such tile\n", "text/plain");
        return;
      }
      auto body = source->Get(*tile);
      if (!body) {
        response.status = 404;
        response.set_content("no such tile\n", "text/plain");
        return;
      }
      response.status = 200;
      response.set_content(std::move(body->bytes), body->content_type.c_str());
    };
    server.Get(R"(.*)", handler);
    if (options_.log) {
      std::FILE* stream = options_.log_stream;
      server.set_logger(
          [stream, log_mutex](const httplib::Request& request, const httplib::Response& response) {
            std::lock_guard<std::mutex> lock(*log_mutex);
            std::fprintf(stream, "%s %s %s %d %zu\n", request.remote_addr.c_str(),
                         request.method.c_str(), request.target.c_str(), response.status,
                         response.body.size());
            std::fflush(stream);
          });
    }
    int port = endpoint.port;
    if (port == 0) {
      port = server.bind_to_any_port(endpoint.host.c_str());
      if (port < 0) throw std::runtime_error("cannot listen on " + endpoint.host + ":0");
    } else if (!server.bind_to_port(endpoint.host.c_str(), port)) {
      throw std::runtime_error("cannot listen on " + endpoint.host + ":" + std::to_string(port));
    }
    listener->socket_port = port;
    bound_.push_back(Endpoint{endpoint.host, port});
    listeners_.push_back(std::move(listener));
  }
  for (auto& listener : listeners_) {
    Listener* raw = listener.get();
    raw->thread = std::thread([raw] { raw->server.listen_after_bind(); });
  }
  // Stop must find every server running, or it would not wake its thread.
  for (auto& listener : listeners_)
    while (!listener->server.is_running())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TileServer::Stop() {
  for (auto& listener : listeners_) listener->server.stop();
  for (auto& listener : listeners_)
    if (listener->thread.joinable()) listener->thread.join();
  listeners_.clear();
}

}  // namespace quilt::serve
