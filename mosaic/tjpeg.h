// The tile image of a composition: holds the bytes of one tile at a time and
// decodes them on the first request for the picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/jpeg.h"

namespace quilt::mosaic {

class TJpeg {
 public:
  TJpeg() = default;
  TJpeg(const TJpeg&) = delete;
  TJpeg& operator=(const TJpeg&) = delete;

  // Loads the bytes of the file at `path`, replacing the previous tile. False,
  // leaving no tile, when the file can't be opened or read, is not a plain
  // file (a folder, a pipe, a device) or is larger than core::kMaxTileFileBytes.
  bool LoadTileFile(const std::string& path);
  // Loads a copy of `bytes`, replacing the previous tile. False, leaving no
  // tile, when the memory can't be had.
  bool LoadTileStream(std::span<const std::byte> bytes);
  // Takes the contents of `bytes` as the tile, leaving it the previous
  // tile's buffer (so that both keep their memory for the next tile).
  bool TakeTileBytes(std::vector<std::byte>& bytes);

  // Decodes the loaded tile into Picture() on the first request after a
  // load; false when nothing is loaded or the bytes don't decode. `rows` asks
  // for at least that many rows from the top (rows below may be 0), so that
  // the decoder can stop early; a later request for more rows decodes again.
  bool TileBitmap(int rows = platform::kMaxJpegSide);
  // The picture of the last TileBitmap that gave true.
  const platform::DecodedPicture& Picture() const { return picture_; }

  // Decodes the region of the loaded tile into `sink`, as
  // platform::DecodeJpegRows does; nothing when nothing is loaded.
  std::optional<platform::DecodedRows> DecodeRows(platform::RowSink& sink,
                                                  platform::PictureRegion region);

 private:
  void Unload();

  std::vector<std::byte> bytes_;
  bool loaded_ = false;
  platform::DecodedPicture picture_;
  int decoded_rows_ = -1;  // rows asked of the last decode; -1: not decoded
  bool decoded_ok_ = false;
};

}  // namespace quilt::mosaic
