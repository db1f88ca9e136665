// A tile source that can be opened anew while it serves (on SIGHUP): a
// replaced cache file, an edited store root, a new raster. Opening anew
// makes a fresh source from the same settings; when that fails, the source
// it has goes on serving.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "serve/tile_source.h"

namespace quilt::serve {

class ReloadableSource final : public TileSource {
 public:
  // Makes the source; throws (anything derived from std::exception) when it can't.
  using Open = std::function<std::shared_ptr<const TileSource>()>;
  // Why what the source reads from can't be read now; empty when it can.
  using Check = std::function<std::string()>;

  // Opens the first source at once (what `open` throws comes through).
  // `name` is the source's kind ("cache"), for the metrics' label.
  ReloadableSource(std::string name, Open open, Check check);

  const std::string& name() const { return name_; }
  // Opens anew and serves the new source from the next request on; on
  // failure keeps the current one and returns why (empty: reloaded).
  // Requests under way finish on the source they began with.
  std::string Reload();

  std::optional<TileBody> Get(const TileRequest& request) const override;
  SourceReply Answer(const TileRequest& request) const override;
  SourceReply AnswerDouble(const TileRequest& request) const override;
  // Fixed by the first source: the server sets up its slow pool once.
  bool MayBlock() const override { return may_block_; }
  std::optional<SourceReply> TryAnswer(const TileRequest& request) const override;
  std::optional<Extent> Coverage(TileKind kind) const override;
  std::string Unready() const override;

 private:
  // The source now, as this thread last saw it: a lock only after a reload.
  const TileSource& Current() const;
  std::shared_ptr<const TileSource> Shared() const;

  std::string name_;
  Open open_;
  Check check_;
  bool may_block_ = false;
  mutable std::mutex mutex_;
  std::shared_ptr<const TileSource> current_;  // under mutex_
  std::atomic<uint64_t> generation_{0};        // unique to each source ever current
};

}  // namespace quilt::serve
