#include "cli/progress.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/ioctl.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace quilt::tool {

double Now() {
  using Clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

namespace {

// The terminal's width on stderr; 80 when it won't say.
size_t TerminalColumns() {
#if defined(_WIN32)
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info)) {
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    if (columns > 0) return static_cast<size_t>(columns);
  }
#else
  winsize size = {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
#endif
  return 80;
}

std::string Clock(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return "--:--";
  const auto s = static_cast<int64_t>(seconds + 0.5);
  char text[32];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  else
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(s / 60),
                  static_cast<long long>(s % 60));
  return text;
}

}  // namespace

Progress::Progress(std::string what, int64_t total, std::string unit)
    : what_(std::move(what)),
      total_(total),
      unit_(std::move(unit)),
      terminal_(::isatty(STDERR_FILENO) == 1),
      start_(Now()) {
  // Plain lines (a log, a pipe) start after the first second; short runs
  // print only their last line.
  if (!terminal_) last_ = start_;
}

Progress::~Progress() { Finish(); }

void Progress::Update(int64_t done) {
  done_ = done;
  const double now = Now();
  const bool last = done >= total_;
  if (!last && now - last_ < (terminal_ ? 0.1 : 1.0)) return;
  if (last && printed_last_) return;
  printed_last_ = last;
  last_ = now;
  const double elapsed = now - start_;
  const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
  const double left = rate > 0 ? static_cast<double>(total_ - done) / rate : -1;
  char tail[160];
  std::snprintf(tail, sizeof tail, " %lld/%lld %s  %.0f %s/s  %s left",
                static_cast<long long>(done), static_cast<long long>(total_), unit_.c_str(), rate,
                unit_.c_str(), Clock(left).c_str());
  if (terminal_) {
    // One column short of the width, so the line never wraps (a wrapped line
    // can't be redrawn with \r); the bar takes what the text leaves.
    const size_t width = TerminalColumns() - 1;
    std::string line = what_;
    const size_t fixed = line.size() + 3 + std::strlen(tail);
    if (fixed + 5 <= width) {
      const size_t bar = std::min<size_t>(40, width - fixed);
      const size_t filled = total_ > 0
                                ? bar * static_cast<size_t>(std::min<int64_t>(done, total_)) /
                                      static_cast<size_t>(total_)
                                : bar;
      line += " [" + std::string(filled, '#') + std::string(bar - filled, '.') + "]";
    }
    line += tail;
    if (line.size() > width) line.resize(width);
    // \033[K clears what a longer earlier line left to the right.
    std::fprintf(stderr, "\r%s\033[K", line.c_str());
  } else {
    std::fprintf(stderr, "%s:%s\n", what_.c_str(), tail);
  }
  std::fflush(stderr);
}

void Progress::Finish() {
  if (finished_) return;
  finished_ = true;
  if (terminal_ && last_ >= 0) std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace quilt::tool
