// The access log of `quilt serve`: one line per answered request, in the
// combined log format or as JSON lines.
//
// Each worker formats its lines into a buffer of its own and hands whole
// buffers to the log, which writes each in one write(2) to a file opened
// for appending, so lines of different workers never mix. Reopen takes the
// path anew, for a log rotated away under the server.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/file.h"

namespace quilt::serve {

enum class AccessLogFormat { kCombined, kJson };

struct AccessEntry {
  std::string_view peer;            // the client's address
  int64_t time = 0;                 // seconds since the epoch
  std::string_view method, target;  // empty when the head could not be parsed
  int minor_version = 1;
  int status = 0;
  uint64_t bytes = 0;  // of the body
  std::string_view referer, user_agent;
  int64_t duration_ns = 0;  // from the whole head to the answer (JSON only)
};

// Appends the entry's line, newline included. The combined format writes
// times in UTC and escapes quotes, backslashes and bytes outside printable
// ASCII as \xHH; JSON escapes them as JSON does, bytes above 0x7f as
// \u00HH, so each line is valid JSON whatever the client sent.
void AppendAccessLine(std::string& out, const AccessEntry& entry, AccessLogFormat format);

class AccessLog {
 public:
  // "-" is stderr. Throws std::runtime_error naming the file when it can't
  // be opened for appending.
  AccessLog(std::string path, AccessLogFormat format);
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  AccessLogFormat format() const { return format_; }
  const std::string& path() const { return path_; }
  // Writes whole lines; the caller's buffer is left as it was.
  void Write(std::string_view lines);
  // Opens the path anew and writes there from now on; on failure keeps the
  // file it has and returns why (empty: reopened).
  std::string Reopen();

 private:
  std::string path_;
  AccessLogFormat format_;
  std::mutex mutex_;
  platform::File file_;
};

}  // namespace quilt::serve
