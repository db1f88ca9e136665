/*
 * Answers tile requests from a file on an HTTP server, with one opened version of it in service at
 * a time behind an atomically swapped pointer. An answer takes its own reference to that version
 * and looks the tile up in it; if a read or the periodic check finds the file changed, it opens a
 * new version and tries once more. A format's parser reads through ReadAt, which returns just true
 * or false and leaves the cause in a thread-local string, where Reason picks it up on the same
 * thread. Opens after construction run under reopen_, which look-ups don't take while a version is
 * in service.
 */
#include "serve/remote_source.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cli/errors.h"
#include "core/cache_format.h"
#include "core/tile_format.h"
#include "core/web_geometry.h"

namespace quilt::serve {
namespace {

namespace remote = tool::remote;

// Why the last read of this thread failed, as the range reader said.
thread_local std::string t_read_failure;
// Set while a look-up may read kept blocks only, never the network.
thread_local bool t_kept_only = false;

// The reader's own words where it gave some, else the parser's.
std::string Reason(const std::exception& e) {
  std::string reason = t_read_failure.empty() ? e.what() : t_read_failure;
  // Cleared once used, or a later parser failure on this thread would be blamed on this read.
  t_read_failure.clear();
  return reason;
}

class RemoteSource final : public TileSource {
 public:
  RemoteSource(std::string url, OpenRemoteVersion open, CacheOptions checks,
               std::function<void()> reloaded)
      : url_(std::move(url)),
        open_(std::move(open)),
        checks_(checks),
        reloaded_(std::move(reloaded)) {
    // The first open needs no lock, since no other thread has the object yet, and it doesn't call
    // reloaded_.
    try {
      t_read_failure.clear();
      version_ = open_();
    } catch (const tool::Failure& e) {
      throw std::runtime_error(Reason(e));
    }
  }

  std::optional<TileBody> Get(const TileRequest& request) const override {
    return Answer(request).tile;
  }

  bool MayBlock() const override { return true; }

  SourceReply Answer(const TileRequest& request) const override {
    // The second attempt is for a file that changed during the first. If it changes again, the
    // version is still replaced for later requests, but this one gets the answer after the loop.
    for (int attempt = 0; attempt < 2; ++attempt) {
      t_read_failure.clear();
      const std::shared_ptr<const RemoteVersion> version = Current();
      if (!version) return Unavailable(url_, Failed());
      try {
        // Before the look-up, so that a change the check finds is known before a tile is taken
        // from the old version.
        MaybeCheck(*version);
        return version->Lookup(request);
      } catch (const tool::Failure& e) {
        // A failure without a change keeps the version in service, so its index and kept blocks
        // still serve the next requests.
        if (!version->changed()) {
          SourceReply reply;
          reply.status = 502;
          reply.reason = Reason(e);
          return reply;
        }
        Reopen(version);
      }
    }
    return Unavailable(url_, "the file changed on the server while it was read");
  }

  // Answers without waiting, or gives nothing so that the caller falls back on Answer. A check
  // that is due also gives nothing, because asking the server could block.
  std::optional<SourceReply> TryAnswer(const TileRequest& request) const override {
    // Loaded directly and not through Current, which can wait for reopen_ and open the URL.
    const std::shared_ptr<const RemoteVersion> version = std::atomic_load(&version_);
    if (!version || SteadyMs() >= next_check_.load(std::memory_order_relaxed)) return std::nullopt;
    // The destructor resets the flag on return and on a throw alike; left set, it would keep this
    // thread's later reads off the network.
    struct KeptOnly {
      KeptOnly() { t_kept_only = true; }
      ~KeptOnly() { t_kept_only = false; }
    } kept_only;
    try {
      return version->Lookup(request);
    } catch (const tool::Failure&) {
      t_read_failure.clear();
      return std::nullopt;
    }
  }

  std::optional<Extent> Coverage(TileKind kind) const override {
    const std::shared_ptr<const RemoteVersion> version = Current();
    if (!version) return std::nullopt;
    try {
      return version->Coverage(kind);
    } catch (const tool::Failure&) {
      t_read_failure.clear();
      return std::nullopt;  // asked again next time
    }
  }

  std::string Unready() const override {
    return Current() ? std::string() : url_ + ": " + Failed();
  }

 private:
  // Kept blocks are read without asking the server: at most once per
  // recheck period, one request asks whether the file is still the one
  // pinned.
  void MaybeCheck(const RemoteVersion& version) const {
    int64_t due = next_check_.load(std::memory_order_relaxed);
    const int64_t now = SteadyMs();
    // The exchange lets one of several threads arriving together make the check; the others go on
    // with the version they have. The due time moves before the check, so a failed check isn't
    // repeated at once either: with recheck_ms 5000 and now 20000, the next is due at 25000.
    if (now < due || !next_check_.compare_exchange_strong(due, now + checks_.recheck_ms,
                                                          std::memory_order_relaxed))
      return;
    try {
      version.file().Check();
    } catch (const remote::Changed&) {
      // Marked before the rethrow, because Answer reopens only when changed() is true.
      version.MarkChanged();
      throw;
    }
  }

  // The version in service; after a failed open, nothing until another
  // try, at most once a second, opens one.
  std::shared_ptr<const RemoteVersion> Current() const {
    std::shared_ptr<const RemoteVersion> version = std::atomic_load(&version_);
    if (version) return version;
    std::lock_guard<std::mutex> lock(reopen_);
    // Loaded again under the lock, as another thread may have opened a version while this one
    // waited.
    version = std::atomic_load(&version_);
    if (version || SteadyMs() < retry_at_) return version;
    Open();
    return std::atomic_load(&version_);
  }

  // Opens the URL anew unless another thread already replaced `stale`.
  void Reopen(const std::shared_ptr<const RemoteVersion>& stale) const {
    std::lock_guard<std::mutex> lock(reopen_);
    // Threads that saw the same change queue here, and the first one's open serves them all. The
    // caller's reference keeps the old version alive, so a new one can't have its address and pass
    // for it.
    if (std::atomic_load(&version_) != stale) return;
    Open();
  }

  // Replaces the version, or on failure takes it out of service and keeps the reason. Requests
  // still using the old version hold their own references. reloaded_ runs after the new version is
  // visible but with reopen_ held, so it must not call anything that takes that mutex.
  void Open() const {  // under reopen_
    try {
      t_read_failure.clear();
      std::atomic_store(&version_, open_());
      failed_.clear();
      if (reloaded_) reloaded_();
    } catch (const tool::Failure& e) {
      failed_ = Reason(e);
      std::atomic_store(&version_, std::shared_ptr<const RemoteVersion>());
      // A failure at 5000 ms makes Current return nothing, without trying, until 6000 ms.
      retry_at_ = SteadyMs() + 1000;
    }
  }

  // Takes reopen_, which isn't recursive, so it must not be called with that mutex held.
  std::string Failed() const {
    std::lock_guard<std::mutex> lock(reopen_);
    return failed_;
  }

  std::string url_;
  OpenRemoteVersion open_;
  CacheOptions checks_;
  std::function<void()> reloaded_;
  mutable std::shared_ptr<const RemoteVersion> version_;
  // Starts at 0, so the first Answer makes a check.
  mutable std::atomic<int64_t> next_check_{0};
  mutable std::mutex reopen_;
  mutable std::string failed_;    // under reopen_
  mutable int64_t retry_at_ = 0;  // under reopen_
};

// A compact cache's version: its index, each entry's content type once read.
class RemoteCache final : public RemoteVersion {
 public:
  explicit RemoteCache(std::shared_ptr<const remote::RangeFile> file)
      : RemoteVersion(std::move(file)) {
    const std::uint64_t size = this->file().size();
    // The index reader takes the size as a signed 64-bit number, which a larger one would not fit.
    if (size > static_cast<std::uint64_t>(std::numeric_limits<int64_t>::max()))
      throw tool::Failure(this->file().url() + ": not a compact cache");
    // A negative offset is refused before the cast, which would turn -1 into 2^64 - 1.
    const core::ReadAt read_at = [this](void* out, size_t n, int64_t offset) {
      return offset >= 0 &&
             ReadAt(static_cast<std::uint64_t>(offset), std::span(static_cast<std::byte*>(out), n));
    };
    std::string error;
    std::optional<CacheIndex> index =
        ReadCacheIndex(read_at, static_cast<int64_t>(size), this->file().url(), error);
    if (!index) throw tool::Failure(this->file().url() + ": " + error);
    entries_.reserve(index->entries.size());
    for (const auto& [key, place] : index->entries) entries_.emplace(key, place);
  }

  SourceReply Lookup(const TileRequest& request) const override {
    SourceReply reply;
    const auto it = entries_.find(core::TileKey(request.tile.name));
    if (it == entries_.end()) return reply;
    const CacheIndex::Place& at = it->second;
    std::string bytes(at.size, '\0');
    if (!ReadAt(at.offset, std::as_writable_bytes(std::span(bytes.data(), bytes.size()))))
      throw tool::Failure(file().url() + ": cannot read a tile at " + std::to_string(at.offset));
    TileBody body;
    body.content_type = ContentTypeOf(bytes);
    // The kind shows only in the tile's bytes, so they are read first; a tile of the other kind
    // gives the same empty reply as an absent one.
    if (!IsOfKind(body.content_type, request.kind)) return reply;
    body.bytes = std::move(bytes);
    // The version's identity is part of the tag, so a tile's tag changes with the file even where
    // its offset and size stay the same.
    body.etag = Etag('c', identity(), at.offset, at.size);
    reply.tile = std::move(body);
    return reply;
  }

  std::optional<Extent> Coverage(TileKind kind) const override {
    // If a read throws, call_once leaves the flag unset and the next call starts over with fresh
    // extents; coverage_ is written only after all the reads succeed.
    std::call_once(covered_, [this] {
      // In file order, so that each block is fetched once.
      std::vector<std::pair<int64_t, CacheIndex::Place>> by_offset(entries_.begin(),
                                                                   entries_.end());
      std::sort(by_offset.begin(), by_offset.end(),
                [](const auto& a, const auto& b) { return a.second.offset < b.second.offset; });
      core::TileSetExtent tiles[2];
      for (const auto& [key, at] : by_offset) {
        unsigned char head[core::kFormatSignatureBytes] = {};
        // An entry shorter than the signature is read only to its own end, not into what follows
        // it.
        const size_t n = std::min<size_t>(at.size, sizeof head);
        if (!ReadAt(at.offset, std::as_writable_bytes(std::span(head, n))))
          throw tool::Failure(file().url() + ": cannot read a tile");
        const char* type = ContentTypeOf(head, n);
        const auto name = core::TileNameOfKey(key);
        const auto tile = name ? TileFromName(*name) : std::nullopt;
        for (const TileKind k : {TileKind::kSatellite, TileKind::kMap})
          if (tile && IsOfKind(type, k))
            tiles[k == TileKind::kMap].Add({tile->zoom - 1, tile->column, tile->row});
      }
      // Index 0 is satellite and 1 is map, matching the comparison with kMap above and in the
      // return.
      for (int k = 0; k < 2; ++k) coverage_[k] = ExtentOf(tiles[k]);
    });
    return coverage_[kind == TileKind::kMap];
  }

 private:
  std::unordered_map<int64_t, CacheIndex::Place> entries_;
  mutable std::once_flag covered_;
  mutable std::optional<Extent> coverage_[2];
};

}  // namespace

RemoteVersion::RemoteVersion(std::shared_ptr<const remote::RangeFile> file)
    : file_(std::move(file)) {
  std::uint64_t hash = 0xcbf29ce484222325;  // 64-bit FNV-1a
  // The cast keeps bytes from 0x80 up from being sign-extended, which would make the hash differ
  // between platforms.
  for (const char c : file_->etag()) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3;
  identity_ = hash;
}

// Turns the range reader's exceptions into false, as the parsers' read callback expects. In
// kept-only mode it neither records a reason nor marks a change.
bool RemoteVersion::ReadAt(std::uint64_t offset, std::span<std::byte> out) const {
  if (t_kept_only) return file_->ReadKept(offset, out);
  try {
    file_->Read(offset, out);
    return true;
  } catch (const remote::Changed& e) {
    changed_ = true;
    t_read_failure = e.what();
  } catch (const tool::Failure& e) {
    t_read_failure = e.what();
  }
  return false;
}

std::unique_ptr<TileSource> MakeRemoteSource(std::string url, OpenRemoteVersion open,
                                             CacheOptions checks, std::function<void()> reloaded) {
  return std::make_unique<RemoteSource>(std::move(url), std::move(open), checks,
                                        std::move(reloaded));
}

std::unique_ptr<TileSource> MakeRemoteCacheSource(const std::string& url,
                                                  remote::RangeOptions options, CacheOptions checks,
                                                  std::function<void()> reloaded) {
  return MakeRemoteSource(
      url,
      [url, options]() -> std::shared_ptr<const RemoteVersion> {
        // Each open makes a new RangeFile and reads the index again, so offsets of an old version
        // are never used on a new one.
        return std::make_shared<RemoteCache>(std::make_shared<remote::RangeFile>(url, options));
      },
      checks, std::move(reloaded));
}

}  // namespace quilt::serve
