// A file on an HTTP(S) server read by byte ranges, as an archive on an
// object store is: blocks of it fetched with Range requests, kept in a
// bounded cache in memory, neighbouring missing blocks fetched in one
// request, and a block several threads miss at once fetched once for all.
//
// The file is pinned by the strong ETag of its first answer: every later
// request carries If-Match with it, so each byte read comes from that one
// version. A server that answers 412, or another ETag, has another file
// now: Read throws Changed, and the caller opens the URL anew; nothing read
// before is mixed with the new file's bytes. Blocks already kept are read
// without asking: Check asks whether the file is still the same. Any other answer than the
// exact range asked for (a 200 with the whole file, another range, another
// length, fewer or more bytes, no answer within the stall time) throws
// Failure naming the URL.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cli/errors.h"
#include "platform/http.h"

namespace quilt::tool::remote {

// Whether a path or source names a URL this reader reads: http:// or https://.
bool IsUrl(std::string_view text);

struct RangeOptions {
  std::size_t block_bytes = std::size_t{64} << 10;
  std::size_t cache_bytes = std::size_t{64} << 20;  // the blocks kept, at least one
  std::string user_agent;                           // empty: quilt
  platform::http::Tls tls;                          // for https:// URLs
};

// The file at the URL is no longer the one pinned.
struct Changed : Failure {
  using Failure::Failure;
};

class RangeFile {
 public:
  // Reads the first block, which pins the file. Throws Failure naming the
  // URL when the server can't be reached, doesn't serve ranges or sends
  // no strong ETag.
  RangeFile(std::string url, RangeOptions options = {});
  ~RangeFile();
  RangeFile(const RangeFile&) = delete;
  RangeFile& operator=(const RangeFile&) = delete;

  // The first `n` bytes at a URL (fewer when the file is shorter), by one
  // small range request, to tell its format; throws Failure as the open does.
  static std::vector<std::byte> Head(const std::string& url, std::size_t n,
                                     RangeOptions options = {});

  const std::string& url() const { return url_; }
  std::uint64_t size() const { return size_; }
  const std::string& etag() const { return etag_; }

  // Fills `out` with the bytes at `offset`, which must lie inside the file.
  // Safe from many threads at once. Throws Changed or Failure.
  void Read(std::uint64_t offset, std::span<std::byte> out) const;

  // As Read, from the blocks kept alone: false, asking nothing, when one is missing.
  bool ReadKept(std::uint64_t offset, std::span<std::byte> out) const;

  // Asks the server (for one byte, with If-Match) whether the file is still
  // the one pinned. Throws Changed when it is not, Failure when the server fails.
  void Check() const;

  // Range requests sent so far, the first included.
  std::uint64_t requests() const;

 private:
  using Block = std::shared_ptr<const std::vector<std::byte>>;
  struct Pending {
    bool done = false;
    Block block;
    std::exception_ptr error;
  };
  struct Kept {
    Block block;
    std::list<std::uint64_t>::iterator age;
  };

  // Bytes from..to in one request, checked as the header says.
  std::vector<std::byte> Ask(std::uint64_t from, std::uint64_t to) const;
  // Blocks first..last in one request.
  std::vector<Block> Fetch(std::uint64_t first, std::uint64_t last) const;
  void Keep(std::uint64_t index, const Block& block) const;  // under mutex_
  // Copies the bytes at `offset` out of blocks first, first + 1, ...
  void CopyOut(const std::vector<Block>& blocks, std::uint64_t first, std::uint64_t offset,
               std::span<std::byte> out) const;
  std::unique_ptr<platform::http::Session> TakeSession() const;
  void ReturnSession(std::unique_ptr<platform::http::Session> session) const;

  std::string url_;
  RangeOptions options_;
  std::uint64_t size_ = 0;
  std::string etag_;

  mutable std::mutex mutex_;
  mutable std::condition_variable fetched_;
  mutable std::unordered_map<std::uint64_t, Kept> kept_;
  mutable std::list<std::uint64_t> ages_;  // most recent first
  mutable std::size_t kept_bytes_ = 0;
  mutable std::unordered_map<std::uint64_t, std::shared_ptr<Pending>> pending_;
  mutable std::vector<std::unique_ptr<platform::http::Session>> sessions_;
  mutable std::uint64_t requests_ = 0;
};

}  // namespace quilt::tool::remote
