// A raw HTTP/1.1 client for the server tests: sends exactly the bytes given,
// reads Content-Length framed responses, and never waits more than a few
// seconds for anything.
#pragma once

#include <map>
#include <string>

namespace quilt::testing {

class HttpClient {
 public:
  // Connects to the port on 127.0.0.1, or on ::1 when v6.
  explicit HttpClient(int port, bool v6 = false);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  struct Reply {
    int status = 0;  // 0: no response
    std::string content_type;
    std::string body;
    bool close = false;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string Header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? std::string() : it->second;
    }
  };

  // GET (or another method) of a target, with extra header lines ("Name:
  // value\r\n" each), and its response.
  Reply Get(const std::string& target, const std::string& extra = "");
  Reply Request(const std::string& method, const std::string& target,
                const std::string& extra = "");
  // Sends raw bytes; false when they could not all be sent.
  bool Send(const std::string& bytes);
  // Reads one response; a HEAD response (or 304) has no body to read.
  Reply Read(bool no_body = false);
  // Whether the server ends the connection (end of stream or reset) within
  // timeout_ms, discarding whatever else arrives.
  bool ClosedWithin(int timeout_ms);

 private:
  bool Fill();
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

}  // namespace quilt::testing
