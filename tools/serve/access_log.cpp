/*
 * Turns request records into text lines and writes them to a file or stderr. AppendAccessLine only
 * appends to the caller's string, escaping client text through Combined or Json and taking the
 * time from a per-thread memo, so formatting needs no lock. Finished lines then go to Write, which
 * shares one mutex with Reopen, so the file is never swapped in the middle of a write.
 */
#include "serve/access_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace quilt::serve {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// An empty field becomes a dash, so the line keeps its number of fields. A newline sent by a
// client comes out as \x0a and can't begin a forged line.
void Combined(std::string& out, std::string_view text) {
  if (text.empty()) {
    out += '-';
    return;
  }
  for (const char c : text) {
    // Where char is signed, a byte such as 0xe9 would be negative and index kHex out of bounds. As
    // unsigned it gives 'e' and '9'.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f || c == '"' || c == '\\') {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
}

void Json(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x7f) {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  out += '"';
}

// The time of a line, made once per second per thread and format.
const std::string& TimeText(int64_t seconds, AccessLogFormat format) {
  // Slot 0 is for the combined format and slot 1 for JSON, with -1 marking a slot not yet made.
  // The returned reference holds its text until this thread asks for another second in the same
  // format.
  thread_local int64_t made[2] = {-1, -1};
  thread_local std::string text[2];
  const int which = format == AccessLogFormat::kJson;
  if (made[which] != seconds) {
    const auto t = static_cast<time_t>(seconds);
    tm parts;
    gmtime_r(&t, &parts);
    char buffer[40];
    std::strftime(buffer, sizeof buffer, which ? "%Y-%m-%dT%H:%M:%SZ" : "%d/%b/%Y:%H:%M:%S +0000",
                  &parts);
    text[which] = buffer;
    made[which] = seconds;
  }
  return text[which];
}

// With O_APPEND each write lands at the file's current end, even when something else has appended
// to it or truncated it.
int OpenAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
}

}  // namespace

void AppendAccessLine(std::string& out, const AccessEntry& e, AccessLogFormat format) {
  const std::string status = std::to_string(e.status);
  if (format == AccessLogFormat::kCombined) {
    // host ident authuser [time] "request" status bytes "referer" "agent"
    Combined(out, e.peer);
    out += " - - [";
    out += TimeText(e.time, format);
    out += "] \"";
    // An empty method means the head was not parsed, so a single dash stands for the whole
    // request.
    if (e.method.empty()) {
      out += '-';
    } else {
      Combined(out, e.method);
      out += ' ';
      Combined(out, e.target);
      out += e.minor_version == 0 ? " HTTP/1.0" : " HTTP/1.1";
    }
    out += "\" ";
    out += status;
    out += ' ';
    // The combined format shows an empty body as a dash, while JSON below keeps the number 0.
    out += e.bytes == 0 ? std::string("-") : std::to_string(e.bytes);
    out += " \"";
    Combined(out, e.referer);
    out += "\" \"";
    Combined(out, e.user_agent);
    out += "\"\n";
    return;
  }
  out += "{\"time\":\"";
  out += TimeText(e.time, format);
  out += "\",\"remote_addr\":";
  Json(out, e.peer);
  out += ",\"method\":";
  Json(out, e.method);
  out += ",\"target\":";
  Json(out, e.target);
  out += ",\"protocol\":";
  Json(out, e.method.empty() ? "" : e.minor_version == 0 ? "HTTP/1.0" : "HTTP/1.1");
  out += ",\"status\":";
  out += status;
  out += ",\"bytes\":";
  out += std::to_string(e.bytes);
  out += ",\"referer\":";
  Json(out, e.referer);
  out += ",\"user_agent\":";
  Json(out, e.user_agent);
  char duration[48];
  // Nanoseconds are printed as seconds to the microsecond: 1500000 gives 0.001500. The buffer
  // holds even the largest 64-bit duration.
  std::snprintf(duration, sizeof duration, ",\"duration_s\":%.6f}\n",
                static_cast<double>(e.duration_ns) / 1e9);
  out += duration;
}

// For "-" the descriptor is duplicated to number 3 or above, so closing the copy leaves the
// process's own stderr open.
AccessLog::AccessLog(std::string path, AccessLogFormat format)
    : path_(std::move(path)), format_(format) {
  // stderr is written through a copy of its own, like any file.
  file_ =
      platform::File(path_ == "-" ? ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3) : OpenAppend(path_));
  if (!file_.IsOpen()) throw std::runtime_error(path_ + ": " + std::strerror(errno));
}

void AccessLog::Write(std::string_view lines) {
  std::lock_guard lock(mutex_);
  // A full disk loses lines, never the server.
  file_.WriteAll(lines.data(), lines.size());
}

std::string AccessLog::Reopen() {
  if (path_ == "-") return {};
  // Opened before the lock is taken, so writers don't wait on the file system, and a failure
  // leaves the current file in use.
  platform::File fresh(OpenAppend(path_));
  if (!fresh.IsOpen()) return path_ + ": " + std::strerror(errno);
  std::lock_guard lock(mutex_);
  file_ = std::move(fresh);
  return {};
}

}  // namespace quilt::serve
