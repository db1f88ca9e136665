// TLS for the server's connections: OpenSSL over the connection's own
// non-blocking socket, driven by the same readiness waits as plain HTTP.
// Asio's ssl::stream is kept to its context here: its synchronous calls on a
// non-blocking socket can lose bytes of a write cut short, and its
// asynchronous ones would own the reading and writing the server does itself.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

struct ssl_st;

namespace quilt::serve {

// A certificate chain and its key, shared by every connection.
class TlsContext {
 public:
  // Reads the PEM files; throws std::runtime_error naming the file and the
  // TLS library's reason when either can't be used or they don't match.
  TlsContext(const std::string& cert_file, const std::string& key_file);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  struct State;

 private:
  friend class TlsStream;
  std::unique_ptr<State> state_;
};

// What a read or a write came to.
enum class TlsIo {
  kDone,       // some bytes moved
  kWantRead,   // wait until the socket is readable, then call again
  kWantWrite,  // wait until the socket is writable, then call again
  kEnd,        // the peer ended the stream (read only)
  kFailed,     // the handshake or the stream failed: close the connection
};

// The server's side of one connection; the handshake happens within the
// first reads. The socket stays the caller's.
class TlsStream {
 public:
  TlsStream(const TlsContext& context, int socket);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  bool ok() const { return ssl_ != nullptr; }
  TlsIo Read(char* data, size_t size, size_t& got);
  // A write cut short must be repeated with the same bytes.
  TlsIo Write(const char* data, size_t size, size_t& sent);
  // Sends the end of the stream if the socket takes it now; best effort.
  void Shutdown();

 private:
  TlsIo Outcome(int result);
  template <typename Call>
  TlsIo Move(Call call, size_t size, size_t& moved);
  ssl_st* ssl_ = nullptr;
};

}  // namespace quilt::serve
