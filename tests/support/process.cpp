/*
 * Runs programs with posix_spawn, either to their end with all output collected (Run) or in the
 * background with stdout read line by line through a pipe (Background). Both take stdin from
 * /dev/null and get the exit code through Reap. Background sets pid_ to -1 once the child is
 * reaped, so a later Signal, Stop or Wait can't reach a process that has since been given the same
 * pid.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace quilt::test {
namespace {

// The pointers borrow the strings of argv, which must outlive the spawn; the closing null is how
// posix_spawn finds the end of the list.
std::vector<char*> Pointers(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (const auto& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// A read error ends the text just as the end of the file does; only an interrupted read is tried
// again.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// Waits for the child and frees its pid. A death by signal has no exit status and gives -1, as a
// failed waitpid does.
int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

Outcome Run(const std::vector<std::string>& argv) {
  // stdout and stderr go to temporary files, so neither pipe can fill up.
  char out_name[] = "/tmp/quilt-run-out-XXXXXX";
  char err_name[] = "/tmp/quilt-run-err-XXXXXX";
  const int out = ::mkstemp(out_name);
  const int err = ::mkstemp(err_name);
  if (out < 0 || err < 0) throw std::runtime_error("mkstemp failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  auto pointers = Pointers(argv);
  const int spawned = posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  Outcome outcome;
  // A program that can't be spawned leaves exit_code at -1 rather than throwing, unlike
  // Background.
  if (spawned == 0) outcome.exit_code = Reap(pid);
  ::lseek(out, 0, SEEK_SET);
  ::lseek(err, 0, SEEK_SET);
  // The child wrote through duplicates sharing these descriptors' file offsets, hence the rewind
  // to 0 before reading.
  outcome.out = ReadAll(out);
  outcome.err = ReadAll(err);
  ::close(out);
  ::close(err);
  ::unlink(out_name);
  ::unlink(err_name);
  return outcome;
}

Background::Background(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of spawned programs; the child's stdout survives
  // because dup2 clears the flag on the copy.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  auto pointers = Pointers(argv);
  const int spawned = posix_spawn(&pid_, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // With the parent's write end closed, reads here can reach the end of the output once the child
  // is gone.
  out_ = pipe_fds[0];
  if (spawned != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0]);
  }
}

Background::~Background() {
  Stop();
  if (out_ >= 0) ::close(out_);
}

// Blocks until a whole line or the end arrives. Bytes read beyond the newline wait in buffer_:
// after "a\nb" the calls give "a", then "b" at the end, then "".
std::string Background::ReadLine() {
  for (;;) {
    const auto newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    char chunk[256];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string rest;
      rest.swap(buffer_);
      return rest;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

void Background::Signal(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

int Background::Stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  return Wait();
}

int Background::Wait() {
  if (pid_ <= 0) return -1;
  const int code = Reap(pid_);
  pid_ = -1;
  return code;
}

int PortOf(const std::string& line) {
  const auto colon = line.rfind(':');
  if (line.rfind("listening on http://", 0) != 0 || colon == std::string::npos) return -1;
  return std::atoi(line.c_str() + colon + 1);
}

}  // namespace quilt::test
