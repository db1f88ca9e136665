#include "serve/reloadable_source.h"

#include <array>
#include <exception>

namespace quilt::serve {
namespace {

// Across every reloadable source, so that a number names one source ever.
std::atomic<uint64_t> next_generation{1};

// A thread's view of the few reloadable sources it asks: a reference taken
// here stays valid until the thread asks another source's Current.
struct Seen {
  const void* owner = nullptr;
  uint64_t generation = 0;
  std::shared_ptr<const TileSource> source;
};
constexpr size_t kSeen = 4;

}  // namespace

ReloadableSource::ReloadableSource(std::string name, Open open, Check check)
    : name_(std::move(name)), open_(std::move(open)), check_(std::move(check)) {
  current_ = open_();
  may_block_ = current_->MayBlock();
  generation_.store(next_generation.fetch_add(1), std::memory_order_release);
}

std::string ReloadableSource::Reload() {
  std::shared_ptr<const TileSource> fresh;
  try {
    fresh = open_();
  } catch (const std::exception& e) {
    return e.what();
  }
  std::lock_guard lock(mutex_);
  current_ = std::move(fresh);
  generation_.store(next_generation.fetch_add(1), std::memory_order_release);
  return {};
}

std::shared_ptr<const TileSource> ReloadableSource::Shared() const {
  std::lock_guard lock(mutex_);
  return current_;
}

const TileSource& ReloadableSource::Current() const {
  thread_local std::array<Seen, kSeen> seen;
  thread_local size_t next_slot = 0;
  const uint64_t generation = generation_.load(std::memory_order_acquire);
  Seen* slot = nullptr;
  for (Seen& s : seen)
    if (s.owner == this) slot = &s;
  if (slot != nullptr && slot->generation == generation) return *slot->source;
  if (slot == nullptr) slot = &seen[next_slot++ % kSeen];
  std::lock_guard lock(mutex_);
  slot->owner = this;
  slot->source = current_;
  slot->generation = generation_.load(std::memory_order_relaxed);
  return *slot->source;
}

std::optional<TileBody> ReloadableSource::Get(const TileRequest& request) const {
  return Current().Get(request);
}

// It may wait long: the source it began with stays alive through it.
SourceReply ReloadableSource::Answer(const TileRequest& request) const {
  return Shared()->Answer(request);
}

SourceReply ReloadableSource::AnswerDouble(const TileRequest& request) const {
  return Shared()->AnswerDouble(request);
}

std::optional<SourceReply> ReloadableSource::TryAnswer(const TileRequest& request) const {
  return Current().TryAnswer(request);
}

std::optional<Extent> ReloadableSource::Coverage(TileKind kind) const {
  return Current().Coverage(kind);
}

std::string ReloadableSource::Unready() const {
  if (check_) {
    std::string why = check_();
    if (!why.empty()) return why;
  }
  return Shared()->Unready();
}

}  // namespace quilt::serve
