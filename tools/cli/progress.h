// Progress of long commands, on stderr.
#pragma once

#include <cstdint>
#include <string>

namespace quilt::tool {

// Seconds on a monotonic clock.
double Now();

// A progress display on stderr: a bar redrawn in place on a terminal, else a
// plain line about once a second.
class Progress {
 public:
  Progress(std::string what, int64_t total, std::string unit);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  void Update(int64_t done);
  void Finish();

 private:
  std::string what_;
  int64_t total_;
  std::string unit_;
  bool terminal_;
  double start_;
  double last_ = -1;
  int64_t done_ = 0;
  bool finished_ = false;
  bool printed_last_ = false;
};

}  // namespace quilt::tool
