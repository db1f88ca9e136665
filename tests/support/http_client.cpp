/*
 * Speaks HTTP/1.1 over one blocking loopback socket. Requests go out as plain text, and replies
 * are cut out of a buffer that the socket refills; bytes beyond one reply stay there for the next,
 * so replies must be read in the order they were asked for. Failures come back as false or as a
 * partly filled reply, not as exceptions.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace quilt::testing {

HttpClient::HttpClient(int port, bool v6) : fd_(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0)) {
  if (fd_ < 0) return;
  // Every read gives up after 10 s, so a server that hangs fails a test
  // instead of stopping it.
  timeval timeout = {10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (v6) {
    sockaddr_in6 address = {};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    address.sin6_addr = in6addr_loopback;
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  } else {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
}

HttpClient::~HttpClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool HttpClient::Send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process. A send may take only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

HttpClient::Reply HttpClient::Request(const std::string& method, const std::string& target,
                                      const std::string& extra) {
  if (!Send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\n" + extra +
            "\r\n"))
    return {};
  // A HEAD reply may state the length of a body that never follows; waiting for it would last
  // until the read timeout.
  return Read(method == "HEAD");
}

HttpClient::Reply HttpClient::Get(const std::string& target, const std::string& extra) {
  return Request("GET", target, extra);
}

HttpClient::Reply HttpClient::Read(bool no_body) {
  Reply reply;
  size_t header_end;
  while ((header_end = buffer_.find("\r\n\r\n")) == std::string::npos)
    if (!Fill()) return reply;
  const std::string head = buffer_.substr(0, header_end);
  buffer_.erase(0, header_end + 4);
  // In "HTTP/1.1 404 Not Found" the first space is at 8, so parsing starts at 9 and stops after
  // 404.
  reply.status = std::atoi(head.c_str() + head.find(' ') + 1);
  size_t at = head.find("\r\n");
  while (at != std::string::npos) {
    const size_t start = at + 2;
    const size_t end = head.find("\r\n", start);
    const std::string line = head.substr(start, end == std::string::npos ? end : end - start);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t value = colon + 1;
      while (value < line.size() && line[value] == ' ') ++value;
      // A repeated header keeps its last value.
      reply.headers[name] = line.substr(value);
    }
    at = end;
  }
  reply.content_type = reply.Header("content-type");
  reply.close = reply.Header("connection") == "close";
  if (no_body || reply.status == 304 || reply.status == 204) return reply;
  // Without a Content-Length the string is empty, the length 0 and so the body empty. If the
  // stream ends early, the reply keeps its status and headers but has no body.
  const size_t length = std::strtoul(reply.Header("content-length").c_str(), nullptr, 10);
  while (buffer_.size() < length)
    if (!Fill()) return reply;
  reply.body = buffer_.substr(0, length);
  buffer_.erase(0, length);
  return reply;
}

bool HttpClient::ClosedWithin(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    pollfd p = {fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which alone decides when
    // to give up.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[4096];
    // MSG_DONTWAIT keeps a false wake-up from blocking for the socket's own 10 s, past the
    // deadline.
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
}

bool HttpClient::Fill() {
  char chunk[65536];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  // End of stream, timeout and error all look the same to callers.
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<size_t>(n));
  return true;
}

}  // namespace quilt::testing
