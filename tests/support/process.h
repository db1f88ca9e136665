// Running the quilt tool from tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quilt::test {

struct Outcome {
  int exit_code = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Runs argv[0] with the arguments and waits for it.
Outcome Run(const std::vector<std::string>& argv);

// A program running in the background, stopped by pid (SIGTERM, then
// waited for) when the object goes.
class Background {
 public:
  explicit Background(const std::vector<std::string>& argv);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  // The next line of the program's stdout, without its newline; empty at its end.
  std::string ReadLine();
  // Sends a signal (SIGINT, as Ctrl-C would) without waiting.
  void Signal(int signal);
  // Sends SIGTERM and waits; returns the exit code (-1 when killed by a signal).
  int Stop();
  // Waits for the program to end by itself (after a Signal); its exit code as Stop's.
  int Wait();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// The port of a "listening on http://host:port" line, or -1.
int PortOf(const std::string& line);

}  // namespace quilt::test
