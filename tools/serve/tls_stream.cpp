#include "serve/tls_stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/ssl/context.hpp>
#include <climits>
#include <stdexcept>

namespace quilt::serve {
namespace {

namespace ssl = boost::asio::ssl;

// Offers HTTP/1.1 only: a client that asks for h2 by ALPN falls back to it.
int SelectProtocol(SSL*, const unsigned char** out, unsigned char* out_size,
                   const unsigned char* offered, unsigned int offered_size, void*) {
  static const unsigned char kOurs[] = "\x08http/1.1";
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, out_size, kOurs, sizeof kOurs - 1, offered, offered_size) !=
      OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

struct TlsContext::State {
  ssl::context context{ssl::context::tls_server};
};

TlsContext::TlsContext(const std::string& cert_file, const std::string& key_file)
    : state_(std::make_unique<State>()) {
  ssl::context& context = state_->context;
  context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                      ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  SSL_CTX* native = context.native_handle();
  // A client that closes without the TLS goodbye (most do) ends the stream
  // as a plain close would.
  SSL_CTX_set_options(native, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(native, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                               SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_alpn_select_cb(native, &SelectProtocol, nullptr);
  // An encrypted key fails to load rather than ask for its passphrase.
  context.set_password_callback([](std::size_t, ssl::context::password_purpose) { return ""; });
  const auto load = [](const std::string& file, auto&& step) {
    boost::system::error_code ec;
    step(ec);
    if (ec) throw std::runtime_error(file + ": " + ec.message());
  };
  load(cert_file, [&](auto& ec) { context.use_certificate_chain_file(cert_file, ec); });
  // Also refuses a key that is not the certificate's.
  load(key_file, [&](auto& ec) { context.use_private_key_file(key_file, ssl::context::pem, ec); });
}

TlsContext::~TlsContext() = default;

TlsStream::TlsStream(const TlsContext& context, int socket) {
  ssl_ = SSL_new(const_cast<TlsContext&>(context).state_->context.native_handle());
  if (ssl_ == nullptr) return;
  if (SSL_set_fd(ssl_, socket) != 1) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    return;
  }
  SSL_set_accept_state(ssl_);
}

TlsStream::~TlsStream() {
  if (ssl_ != nullptr) SSL_free(ssl_);  // the socket BIO leaves the descriptor open
}

TlsIo TlsStream::Outcome(int result) {
  const int error = SSL_get_error(ssl_, result);
  // The thread's error queue is shared by every connection of the worker.
  ERR_clear_error();
  switch (error) {
    case SSL_ERROR_NONE:
      return TlsIo::kDone;
    case SSL_ERROR_WANT_READ:
      return TlsIo::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return TlsIo::kWantWrite;
    case SSL_ERROR_ZERO_RETURN:
      return TlsIo::kEnd;
    default:
      return TlsIo::kFailed;
  }
}

// SSL_read or SSL_write, whose result is the bytes moved or a failure.
template <typename Call>
TlsIo TlsStream::Move(Call call, size_t size, size_t& moved) {
  moved = 0;
  ERR_clear_error();
  const int n = call(static_cast<int>(std::min<size_t>(size, INT_MAX)));
  if (n <= 0) return Outcome(n);
  moved = static_cast<size_t>(n);
  return TlsIo::kDone;
}

TlsIo TlsStream::Read(char* data, size_t size, size_t& got) {
  return Move([&](int n) { return SSL_read(ssl_, data, n); }, size, got);
}

TlsIo TlsStream::Write(const char* data, size_t size, size_t& sent) {
  return Move([&](int n) { return SSL_write(ssl_, data, n); }, size, sent);
}

void TlsStream::Shutdown() {
  ERR_clear_error();
  if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
  ERR_clear_error();
}

}  // namespace quilt::serve
