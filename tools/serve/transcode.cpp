/*
 * Wraps another tile source and re-encodes its JPEG and PNG tiles as WebP or AVIF for requests
 * marked as transcoded. A request first goes to the wrapped source, and a convertible tile in the
 * reply is then swapped in place for its converted form. That form comes from an in-memory cache,
 * from a conversion another thread is already running, or from a new one. The cache and the table
 * of running conversions are shared between threads, each behind its own mutex. A tile that fails
 * to convert is sent in its original form.
 */
#include "serve/transcode.h"

#include <condition_variable>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/text.h"
#include "platform/avif.h"
#include "platform/webp.h"
#include "serve/http.h"
#include "serve/ogc_common.h"
#include "serve/picture.h"

namespace quilt::serve {
namespace {

// The weight of one Accept element's parameters: q=0 (0.0, 0.000) refuses.
bool Refused(std::string_view parameters) {
  while (!parameters.empty()) {
    const size_t semicolon = parameters.find(';');
    const std::string_view p = core::TrimSpace(parameters.substr(0, semicolon));
    parameters =
        semicolon == std::string_view::npos ? std::string_view() : parameters.substr(semicolon + 1);
    // The size test guards both index reads; parameters other than q are skipped. The first q
    // found decides.
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
    const std::string_view value = p.substr(2);
    if (value.empty() || value[0] != '0') return false;
    // With a leading 0, any character but a dot or another 0 makes the weight positive: "0.000"
    // refuses, "0.5" does not.
    for (const char c : value.substr(1))
      if (c != '.' && c != '0') return false;
    return true;
  }
  return false;
}

// A tile converted, as the cache keeps it.
struct Converted {
  std::string bytes;
  std::string etag;
};

// The least recently used conversions go first once they pass the budget.
class ConversionCache {
 public:
  explicit ConversionCache(size_t budget) : budget_(budget) {}

  std::optional<Converted> Find(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    // Splicing relinks the node without invalidating iterators, so the one held in index_ stays
    // good.
    order_.splice(order_.begin(), order_, it->second);
    // Returned as a copy, because another thread may evict the entry once the lock is released.
    return it->second->second;
  }

  void Add(const std::string& key, const Converted& converted) {
    const size_t cost = key.size() + converted.bytes.size();
    // An entry larger than the whole budget is never stored. This also means the eviction loop
    // below stops before it reaches the entry just added.
    if (cost > budget_) return;
    std::lock_guard lock(mutex_);
    // A second list node for the same key would have no index entry of its own, and evicting it
    // would erase the index entry of the first.
    if (index_.contains(key)) return;
    order_.emplace_front(key, converted);
    index_.emplace(key, order_.begin());
    used_ += cost;
    while (used_ > budget_) {
      const auto& [old_key, old] = order_.back();
      used_ -= old_key.size() + old.bytes.size();
      // old_key refers into the list node, so the index entry must go before the node is popped.
      index_.erase(old_key);
      order_.pop_back();
    }
  }

 private:
  using Entry = std::pair<std::string, Converted>;
  const size_t budget_;
  std::mutex mutex_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  size_t used_ = 0;
};

// Other types, WebP among them, pass through unconverted.
bool Convertible(const TileBody& body) {
  return std::strcmp(body.content_type, "image/jpeg") == 0 ||
         std::strcmp(body.content_type, "image/png") == 0;
}

class TranscodingSource final : public TileSource {
 public:
  TranscodingSource(std::shared_ptr<const TileSource> source, TranscodeOptions options)
      : source_(std::move(source)), options_(options), cache_(options.cache_bytes) {}

  std::optional<TileBody> Get(const TileRequest& request) const override {
    return Answer(request).tile;
  }

  SourceReply Answer(const TileRequest& request) const override {
    SourceReply reply = source_->Answer(request);
    // With make set, Convert returns true on every path, so its result carries nothing here.
    if (request.transcoded && reply.tile && Convertible(*reply.tile))
      Convert(request, *reply.tile, true);
    return reply;
  }

  // Converting takes milliseconds of a processor: never on an event loop.
  bool MayBlock() const override { return true; }

  std::optional<SourceReply> TryAnswer(const TileRequest& request) const override {
    std::optional<SourceReply> reply = source_->TryAnswer(request);
    if (!reply || !request.transcoded || !reply->tile || !Convertible(*reply->tile)) return reply;
    // The wrapped source had its reply at hand but the conversion is not, so the caller has to go
    // through Answer, which asks the source again. A tile without a usable tag takes this path
    // each time.
    if (!Convert(request, *reply->tile, false)) return std::nullopt;
    return reply;
  }

  std::optional<Extent> Coverage(TileKind kind) const override { return source_->Coverage(kind); }
  std::string Unready() const override { return source_->Unready(); }

 private:
  // The body converted, from the cache or, with `make`, now. False when it
  // is in neither; a tile that won't convert stays as it is.
  bool Convert(const TileRequest& request, TileBody& body, bool make) const {
    std::string etag = ConvertedEtag(body.etag, options_.format);
    if (!etag.empty() && !request.if_none_match.empty() &&
        EtagListMatches(request.if_none_match, etag)) {
      // The client holds the conversion: the responder answers 304 by the tag alone.
      Take(Converted{{}, std::move(etag)}, body);
      return true;
    }
    // The key joins kind, tile name and converted tag. When the source's tag changes, the old
    // conversion is no longer looked up and ages out of the cache.
    std::string key;
    if (!etag.empty()) {
      key.reserve(request.tile.name.size() + etag.size() + 2);
      key.append(1, request.kind == TileKind::kSatellite ? 'k' : 'm')
          .append(request.tile.name)
          .append(1, ' ')
          .append(etag);
      if (std::optional<Converted> found = cache_.Find(key)) {
        Take(std::move(*found), body);
        return true;
      }
    }
    if (!make) return false;
    // Without a tag nothing could tell an outdated conversion from a current one, so the result is
    // neither cached nor shared with other requests.
    if (key.empty()) {
      if (std::optional<Converted> made = Make(body, etag)) Take(std::move(*made), body);
      return true;
    }
    auto ours = std::make_shared<Flight>();
    std::shared_ptr<Flight> flight;
    {
      // Lock order is flights_mutex_, then the cache's own mutex; the cache never takes
      // flights_mutex_, so the two can't deadlock.
      std::lock_guard lock(flights_mutex_);
      // Found now: made and kept since the look-up above.
      if (std::optional<Converted> found = cache_.Find(key)) {
        Take(std::move(*found), body);
        return true;
      }
      // try_emplace keeps a flight that is already there. Getting back our own pointer means this
      // thread makes the conversion; any other pointer means it waits.
      flight = flights_.try_emplace(key, ours).first->second;
    }
    if (flight != ours) {
      if (options_.joined) options_.joined();
      std::unique_lock lock(flight->mutex);
      // The predicate covers a flight that landed before the wait began, as well as spurious
      // wake-ups.
      flight->done.wait(lock, [&] { return flight->landed; });
      if (flight->made) Take(*flight->made, body);
      return true;
    }
    // Its destructor runs on leaving this scope, after the cache has been filled. A request that
    // finds the flight gone can therefore find the result in the cache.
    Landing landing{*this, key, std::nullopt};
    landing.made = Make(body, etag);
    if (landing.made) {
      cache_.Add(key, *landing.made);
      // Passed as a copy, since the destructor still has to move the original into the flight for
      // the waiters.
      Take(*landing.made, body);
    }
    return true;
  }

  // One conversion in progress, which the requests for the same tile and tag wait for.
  struct Flight {
    std::mutex mutex;
    std::condition_variable done;
    bool landed = false;
    std::optional<Converted> made;  // nothing: the tile wouldn't convert
  };

  // Ends the flight of `key` with what was made, even when making threw.
  struct Landing {
    const TranscodingSource& source;
    // Refers to Convert's local key, which is declared before the Landing and so outlives it.
    const std::string& key;
    std::optional<Converted> made;
    ~Landing() {
      std::shared_ptr<Flight> flight;
      {
        // The flight leaves the table first, so later requests start afresh, while those already
        // waiting hold it by their own shared_ptr. The two mutexes are never held together.
        std::lock_guard lock(source.flights_mutex_);
        const auto it = source.flights_.find(key);
        flight = std::move(it->second);
        source.flights_.erase(it);
      }
      {
        std::lock_guard lock(flight->mutex);
        flight->made = std::move(made);
        flight->landed = true;
      }
      flight->done.notify_all();
    }
  };

  // The body converted to the format, tagged `etag`; nothing when it
  // doesn't decode or encode.
  std::optional<Converted> Make(const TileBody& body, const std::string& etag) const {
    if (options_.converting) options_.converting();
    std::string bytes;
    if (body.file) {
      bytes.resize(static_cast<size_t>(body.size));
      // A failed read yields nothing, and the body keeps its file span.
      if (!body.file->ReadAt(bytes.data(), bytes.size(), static_cast<int64_t>(body.offset)))
        return std::nullopt;
    } else {
      bytes = body.bytes;
    }
    platform::DecodedPicture picture;
    if (!DecodeTile(std::as_bytes(std::span(bytes)), picture)) return std::nullopt;
    // The source type picks the settings: a PNG asks for lossless WebP or full-chroma AVIF, a JPEG
    // for neither.
    const bool png = std::strcmp(body.content_type, "image/png") == 0;
    Converted converted;
    if (options_.format == TranscodeFormat::kWebp) {
      platform::WebpOptions webp;
      webp.lossless = png;
      // Any negative quality means the default, 80 here and 60 for AVIF; 0 is passed on as given.
      webp.quality = options_.quality < 0 ? 80 : options_.quality;
      if (!platform::EncodeWebp(picture, webp, converted.bytes)) return std::nullopt;
    } else {
      platform::AvifOptions avif;
      avif.full_chroma = png;
      avif.quality = options_.quality < 0 ? 60 : options_.quality;
      if (!platform::EncodeAvif(picture, avif, converted.bytes)) return std::nullopt;
    }
    converted.etag = etag;
    return converted;
  }

  void Take(Converted converted, TileBody& body) const {
    // length() reports size while a file is set, so the file must be dropped for the new bytes to
    // count. The source's last_modified, cache_control and age are kept.
    body.file.reset();
    body.offset = 0;
    body.size = 0;
    body.bytes = std::move(converted.bytes);
    body.etag = std::move(converted.etag);
    body.content_type = ContentTypeOf(options_.format);
  }

  std::shared_ptr<const TileSource> source_;
  TranscodeOptions options_;
  // Mutable because the request methods are const yet fill the cache and the flights table.
  mutable ConversionCache cache_;
  mutable std::mutex flights_mutex_;
  mutable std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
};

}  // namespace

// Matches the exact lower-case names only.
std::optional<TranscodeFormat> TranscodeFormatOfName(std::string_view name) {
  if (name == "webp") return TranscodeFormat::kWebp;
  if (name == "avif") return TranscodeFormat::kAvif;
  return std::nullopt;
}

// Returns string literals, so a TileBody can keep the pointer without owning it.
const char* ContentTypeOf(TranscodeFormat format) {
  return format == TranscodeFormat::kWebp ? "image/webp" : "image/avif";
}

bool Accepts(std::string_view accept, std::string_view wanted) {
  while (!accept.empty()) {
    const size_t comma = accept.find(',');
    const std::string_view element = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    const size_t semicolon = element.find(';');
    const std::string_view type = core::TrimSpace(element.substr(0, semicolon));
    if (!SameWord(type, wanted)) continue;
    return semicolon == std::string_view::npos || !Refused(element.substr(semicolon + 1));
  }
  return false;
}

// Puts the format inside the closing quote, so "a1" becomes "a1.webp" and differs from the
// original's tag. A weak tag such as W/"a1" doesn't start with a quote and gives an empty result,
// which Convert treats as having no tag.
std::string ConvertedEtag(std::string_view etag, TranscodeFormat format) {
  if (etag.size() < 2 || etag.front() != '"' || etag.back() != '"') return {};
  std::string tag(etag.substr(0, etag.size() - 1));
  tag.append(format == TranscodeFormat::kWebp ? ".webp\"" : ".avif\"");
  return tag;
}

// The source must not be null: the wrapper calls through it without checking.
std::unique_ptr<TileSource> MakeTranscodingSource(std::shared_ptr<const TileSource> source,
                                                  TranscodeOptions options) {
  return std::make_unique<TranscodingSource>(std::move(source), options);
}

}  // namespace quilt::serve
