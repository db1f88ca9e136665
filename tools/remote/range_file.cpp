/*
 * Reads spans of one remote file through HTTP Range requests, in fixed-size blocks held in a
 * bounded cache that drops the least recently used. The constructor's request for the first block
 * also yields the file's size and ETag, and later requests are pinned to that ETag so that blocks
 * of two versions never mix. Read takes blocks from the cache, from a request another thread has
 * under way, or from its own through Fetch and Ask. Once the file is constructed, mutex_ guards
 * the cache, the pending blocks and the pool of idle sessions, and it is released while a request
 * runs.
 */
#include "remote/range_file.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <utility>

namespace quilt::tool::remote {
namespace {

namespace http = platform::http;

// Both ends are inclusive, as in the header: "bytes 0-511/2048" is 512 bytes.
struct ContentRange {
  std::uint64_t first = 0, last = 0, total = 0;
};

// "bytes FIRST-LAST/TOTAL", exactly; nothing for anything else.
std::optional<ContentRange> ParseContentRange(std::string_view text) {
  constexpr std::string_view kUnit = "bytes ";
  if (!text.starts_with(kUnit)) return std::nullopt;
  text.remove_prefix(kUnit.size());
  ContentRange range;
  const char* at = text.data();
  const char* end = text.data() + text.size();
  for (auto [value, separator] :
       {std::pair{&range.first, '-'}, std::pair{&range.last, '/'}, std::pair{&range.total, '\0'}}) {
    const auto parsed = std::from_chars(at, end, *value);
    if (parsed.ec != std::errc() || parsed.ptr == at) return std::nullopt;
    at = parsed.ptr;
    if (separator == '\0') break;
    if (at == end || *at != separator) return std::nullopt;
    ++at;
  }
  // Past this check last - first + 1 is at least 1 and the range lies inside the file, so total is
  // never 0.
  if (at != end || range.first > range.last || range.last >= range.total) return std::nullopt;
  return range;
}

std::string WhyFailed(const http::Session& session) {
  switch (session.LastFailure()) {
    case http::Failure::kUnreachable:
      return "cannot be reached";
    case http::Failure::kTimeout:
      return "stalled: no answer within the time allowed";
    case http::Failure::kTls:
      return "TLS failed: " + session.FailureReason();
    default:
      return "the answer broke off or was malformed";
  }
}

}  // namespace

bool IsUrl(std::string_view text) {
  return text.starts_with("http://") || text.starts_with("https://");
}

// Throws unless the server honours ranges and sends a strong ETag, so an object that exists has
// its size, its ETag and block 0 in place.
RangeFile::RangeFile(std::string url, RangeOptions options)
    : url_(std::move(url)), options_(std::move(options)) {
  options_.block_bytes = std::max<std::size_t>(options_.block_bytes, 512);
  // The cache has room for at least one full block, whatever the caller asked for.
  options_.cache_bytes = std::max(options_.cache_bytes, options_.block_bytes);
  std::unique_ptr<http::Session> session = TakeSession();
  const std::string range = "Range: bytes=0-" + std::to_string(options_.block_bytes - 1);
  const http::GetResult result = session->Get(url_, range, options_.block_bytes);
  ++requests_;
  const long status = session->Status();
  // Tested before the result, since a whole file would often also be too large or broken off, and
  // the status is the more useful reason.
  if (status == 200)
    throw Failure(url_ + ": the server answered a Range request with the whole file (200)");
  if (result == http::GetResult::kFailed) throw Failure(url_ + ": " + WhyFailed(*session));
  if (result == http::GetResult::kTooLarge)
    throw Failure(url_ + ": the server sent more bytes than the range asked for");
  if (status != 206)
    throw Failure(url_ + ": the server answered " + std::to_string(status) + " to a Range request");
  const std::string& etag = session->Validators().etag;
  // A weak ETag starts with W/ and so fails the quote test. If-Match compares strongly, so a weak
  // one could never match in the later requests.
  if (etag.size() < 2 || etag.front() != '"' || etag.back() != '"')
    throw Failure(url_ + ": the server sent no strong ETag to pin the file by");
  const std::optional<ContentRange> got = ParseContentRange(session->ContentRange());
  const std::span<const std::byte> body = session->Body();
  if (!got || got->first != 0 ||
      got->last != std::min<std::uint64_t>(options_.block_bytes, got->total) - 1 ||
      body.size() != got->last + 1)
    throw Failure(url_ + ": the server's answer is not the range asked for (Content-Range \"" +
                  session->ContentRange() + "\", " + std::to_string(body.size()) + " bytes)");
  size_ = got->total;
  etag_ = etag;
  std::lock_guard<std::mutex> lock(mutex_);
  Keep(0, std::make_shared<const std::vector<std::byte>>(body.begin(), body.end()));
  sessions_.push_back(std::move(session));
}

RangeFile::~RangeFile() = default;

std::vector<std::byte> RangeFile::Head(const std::string& url, std::size_t n,
                                       RangeOptions options) {
  // With a block at least n long, the constructor's single request already brings all that is
  // wanted, and Read below finds it in the cache. A file shorter than n gives a shorter result.
  options.block_bytes = std::max<std::size_t>(n, 512);
  const RangeFile file(url, std::move(options));
  std::vector<std::byte> head(static_cast<std::size_t>(std::min<std::uint64_t>(n, file.size())));
  file.Read(0, head);
  return head;
}

std::uint64_t RangeFile::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// Hands the caller sole use of a session, an idle one if there is one. A new one is opened after
// the lock is released, so that other readers aren't held up meanwhile.
std::unique_ptr<http::Session> RangeFile::TakeSession() const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!sessions_.empty()) {
      std::unique_ptr<http::Session> session = std::move(sessions_.back());
      sessions_.pop_back();
      return session;
    }
  }
  const std::string agent = options_.user_agent.empty() ? "quilt" : options_.user_agent;
  std::unique_ptr<http::Session> session = url_.starts_with("https://")
                                               ? http::Session::OpenTls(agent, "", options_.tls)
                                               : http::Session::Open(agent, "");
  if (session == nullptr) throw Failure(url_ + ": cannot set up an HTTP session");
  return session;
}

void RangeFile::ReturnSession(std::unique_ptr<http::Session> session) const {
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_.push_back(std::move(session));
}

// The caller holds mutex_. ages_ runs from newest to oldest, and each entry in kept_ stores its
// place in that list, so a hit can move it to the front without a search.
void RangeFile::Keep(std::uint64_t index, const Block& block) const {
  if (kept_.count(index) != 0) return;
  ages_.push_front(index);
  kept_.emplace(index, Kept{block, ages_.begin()});
  kept_bytes_ += block->size();
  // The newest block is never dropped. Dropping one only releases the cache's share of it; a
  // reader still copying from it holds its own pointer.
  while (kept_bytes_ > options_.cache_bytes && ages_.size() > 1) {
    auto oldest = kept_.find(ages_.back());
    kept_bytes_ -= oldest->second.block->size();
    kept_.erase(oldest);
    ages_.pop_back();
  }
}

// Asks for the bytes from..to, both inclusive, and returns exactly those or throws.
std::vector<std::byte> RangeFile::Ask(std::uint64_t from, std::uint64_t to) const {
  const std::size_t length = static_cast<std::size_t>(to - from + 1);
  std::unique_ptr<http::Session> session = TakeSession();
  // If-Match has the server answer 412 instead of sending bytes of a newer file.
  const std::string headers =
      "Range: bytes=" + std::to_string(from) + "-" + std::to_string(to) + "\r\nIf-Match: " + etag_;
  const http::GetResult result = session->Get(url_, headers, length);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++requests_;
  }
  const long status = session->Status();
  // Everything needed from the answer is copied out before the session goes back to the pool,
  // where another thread may take it and start a new request at once.
  const std::string etag = session->Validators().etag;
  const std::optional<ContentRange> got = ParseContentRange(session->ContentRange());
  std::vector<std::byte> body(session->Body().begin(), session->Body().end());
  const std::string why = result == http::GetResult::kFailed ? WhyFailed(*session) : "";
  // The session is sound for another request whatever this one's answer was.
  ReturnSession(std::move(session));
  // The ETag of a 206 is compared too, which catches a server that ignores If-Match. This comes
  // ahead of the other checks so that a change is told as Changed, not as a general failure.
  if (status == 412 || (status == 206 && etag != etag_))
    throw Changed(url_ + ": the file changed on the server (its ETag is no longer " + etag_ + ")");
  if (status == 200)
    throw Failure(url_ + ": the server answered a Range request with the whole file (200)");
  if (result == http::GetResult::kFailed) throw Failure(url_ + ": " + why);
  if (result == http::GetResult::kTooLarge)
    throw Failure(url_ + ": the server sent more bytes than the range asked for");
  if (status != 206)
    throw Failure(url_ + ": the server answered " + std::to_string(status) + " to a Range request");
  if (!got || got->first != from || got->last != to || got->total != size_ ||
      body.size() != length) {
    throw Failure(url_ + ": the server's answer is not the range asked for (bytes " +
                  std::to_string(from) + "-" + std::to_string(to) + ", got " +
                  std::to_string(body.size()) + " bytes)");
  }
  return body;
}

// Goes past the cache to the server for a single byte, which is enough for Ask to compare the
// ETag.
void RangeFile::Check() const { Ask(0, 0); }

// One request covers the blocks first..last, both inclusive, and its body is cut back into blocks.
std::vector<RangeFile::Block> RangeFile::Fetch(std::uint64_t first, std::uint64_t last) const {
  const std::uint64_t from = first * options_.block_bytes;
  // The file's last block may be short: with blocks of 512 and a size of 1300, blocks 1..2 are
  // bytes 512-1299, cut into 512 and 276.
  const std::uint64_t to = std::min<std::uint64_t>((last + 1) * options_.block_bytes, size_) - 1;
  const std::size_t length = static_cast<std::size_t>(to - from + 1);
  const std::vector<std::byte> body = Ask(from, to);
  std::vector<Block> blocks;
  for (std::uint64_t at = 0; at < length; at += options_.block_bytes) {
    const std::size_t n = std::min<std::size_t>(options_.block_bytes, length - at);
    blocks.push_back(std::make_shared<const std::vector<std::byte>>(
        body.begin() + static_cast<std::ptrdiff_t>(at),
        body.begin() + static_cast<std::ptrdiff_t>(at + n)));
  }
  return blocks;
}

// Never asks the server or waits: false means that some block isn't in the cache, even if another
// thread is fetching it, and out is then untouched.
bool RangeFile::ReadKept(std::uint64_t offset, std::span<std::byte> out) const {
  if (out.empty()) return true;
  // Compared by subtraction, because offset + out.size() could overflow.
  if (offset > size_ || out.size() > size_ - offset) return false;
  const std::uint64_t first = offset / options_.block_bytes;
  const std::uint64_t last = (offset + out.size() - 1) / options_.block_bytes;
  std::vector<Block> blocks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::uint64_t b = first; b <= last; ++b) {
      auto kept = kept_.find(b);
      if (kept == kept_.end()) return false;
      blocks.push_back(kept->second.block);
      ages_.splice(ages_.begin(), ages_, kept->second.age);
    }
  }
  CopyOut(blocks, first, offset, out);
  return true;
}

// Expects blocks to be consecutive from first and to cover the whole span. For 1000 bytes at
// offset 700 in blocks of 512, it takes 324 bytes from byte 188 of block 1, all 512 of block 2 and
// 164 of block 3.
void RangeFile::CopyOut(const std::vector<Block>& blocks, std::uint64_t first, std::uint64_t offset,
                        std::span<std::byte> out) const {
  std::size_t written = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const std::uint64_t block_start = (first + i) * options_.block_bytes;
    const std::uint64_t from = std::max(offset, block_start) - block_start;
    const std::size_t n = std::min<std::size_t>(blocks[i]->size() - static_cast<std::size_t>(from),
                                                out.size() - written);
    std::memcpy(out.data() + written, blocks[i]->data() + from, n);
    written += n;
  }
}

// Sorts the blocks into kept, pending elsewhere and its own to fetch, fetches its own, then waits
// for the others. Fetching before waiting matters: two overlapping reads that waited first could
// each wait for the other for ever.
void RangeFile::Read(std::uint64_t offset, std::span<std::byte> out) const {
  if (out.empty()) return;
  if (offset > size_ || out.size() > size_ - offset)
    throw Failure(url_ + ": a read past the end of the file");
  const std::uint64_t first = offset / options_.block_bytes;
  const std::uint64_t last = (offset + out.size() - 1) / options_.block_bytes;
  std::vector<Block> blocks(static_cast<std::size_t>(last - first + 1));
  std::vector<std::shared_ptr<Pending>> waits(blocks.size());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;  // fetched here
  std::vector<std::shared_ptr<Pending>> mine(blocks.size());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::uint64_t b = first; b <= last; ++b) {
      const std::size_t i = static_cast<std::size_t>(b - first);
      if (auto kept = kept_.find(b); kept != kept_.end()) {
        blocks[i] = kept->second.block;
        ages_.splice(ages_.begin(), ages_, kept->second.age);
      } else if (auto pending = pending_.find(b); pending != pending_.end()) {
        waits[i] = pending->second;
      } else {
        mine[i] = std::make_shared<Pending>();
        // Registered under the same lock as the lookup, so two threads can't both decide to fetch
        // one block.
        pending_.emplace(b, mine[i]);
        // Neighbouring blocks share a request: if 3..7 are wanted and 5 is kept, the runs are 3-4
        // and 6-7.
        if (!runs.empty() && runs.back().second + 1 == b)
          runs.back().second = b;
        else
          runs.emplace_back(b, b);
      }
    }
  }
  std::exception_ptr error;
  for (const auto& [run_first, run_last] : runs) {
    std::vector<Block> got;
    std::exception_ptr failed;
    // Past a failure the other runs fail with it, unasked.
    if (error) {
      failed = error;
    } else {
      try {
        got = Fetch(run_first, run_last);
      } catch (...) {
        // Held back rather than thrown here, because this read's pending blocks must first be
        // marked done or their waiters would never wake.
        failed = std::current_exception();
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (std::uint64_t b = run_first; b <= run_last; ++b) {
        const std::size_t i = static_cast<std::size_t>(b - first);
        Pending& p = *mine[i];
        p.done = true;
        if (failed) {
          p.error = failed;
        } else {
          // Waiters take the block from Pending, not from the cache, which may have dropped it by
          // the time they run.
          p.block = got[static_cast<std::size_t>(b - run_first)];
          blocks[i] = p.block;
          Keep(b, p.block);
        }
        // Erased after a failure as well, so a later read asks again instead of meeting the old
        // error. Waiters keep the Pending alive through their own pointers.
        pending_.erase(b);
      }
    }
    fetched_.notify_all();
    if (failed && !error) error = failed;
  }
  if (error) std::rethrow_exception(error);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < waits.size(); ++i) {
      if (!waits[i]) continue;
      // done is set under mutex_, so a fetch that finished before this point is seen at once and
      // no wake-up is missed.
      fetched_.wait(lock, [&] { return waits[i]->done; });
      if (waits[i]->error) std::rethrow_exception(waits[i]->error);
      blocks[i] = waits[i]->block;
    }
  }
  CopyOut(blocks, first, offset, out);
}

}  // namespace quilt::tool::remote
