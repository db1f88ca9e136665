/*
 * Holds one tile's encoded bytes and puts off decoding until a picture is asked for. Each load
 * first forgets the previous tile, so a failed load leaves nothing to decode. TileBitmap remembers
 * its outcome until the next load, while DecodeRows decodes afresh on every call.
 */
#include "mosaic/tjpeg.h"

#include <new>

#include "core/limits.h"
#include "platform/file.h"

namespace quilt::mosaic {

void TJpeg::Unload() {
  // bytes_ keeps its old contents and memory for reuse; only this flag stops them from being
  // decoded.
  loaded_ = false;
  decoded_rows_ = -1;
  decoded_ok_ = false;
}

bool TJpeg::LoadTileFile(const std::string& path) {
  Unload();
  // A pipe in the store can't hold the call; only a plain file is read.
  platform::File file = platform::OpenPlainRead(path);
  if (!file.IsOpen()) return false;
  const std::optional<std::int64_t> size = file.Size();
  if (!size || *size > core::kMaxTileFileBytes) return false;
  try {
    bytes_.resize(static_cast<std::size_t>(*size));
  } catch (const std::bad_alloc&) {
    return false;
  }
  // A file that changed size since: take what is there now, up to the size.
  const std::optional<std::size_t> got = file.Read(bytes_.data(), bytes_.size());
  if (!got) return false;
  // Cuts off the unread tail when the file shrank.
  bytes_.resize(*got);
  loaded_ = true;
  return true;
}

bool TJpeg::LoadTileStream(std::span<const std::byte> bytes) {
  Unload();
  try {
    bytes_.assign(bytes.begin(), bytes.end());
  } catch (const std::bad_alloc&) {
    return false;
  }
  loaded_ = true;
  return true;
}

bool TJpeg::TakeTileBytes(std::vector<std::byte>& bytes) {
  Unload();
  bytes_.swap(bytes);
  loaded_ = true;
  return true;
}

std::optional<platform::DecodedRows> TJpeg::DecodeRows(platform::RowSink& sink,
                                                       platform::PictureRegion region) {
  if (!loaded_) return std::nullopt;
  return platform::DecodeJpegRows(bytes_, sink, region);
}

bool TJpeg::TileBitmap(int rows) {
  if (!loaded_) return false;
  // A failed decode isn't retried. With 64 rows decoded of 256, a request for 32 reuses them and
  // one for 128 decodes again.
  if (decoded_rows_ < 0 ||
      (decoded_ok_ && rows > decoded_rows_ && decoded_rows_ < picture_.height)) {
    decoded_ok_ = platform::DecodeJpeg(bytes_, picture_, rows);
    decoded_rows_ = rows;
  }
  return decoded_ok_;
}

}  // namespace quilt::mosaic
