// Whether a tile's bytes are a whole picture: a body whose first bytes say
// JPEG, PNG or WebP is still no tile when it was cut short, padded or holds
// junk after its signature. Only the structure is read (segments, chunks and
// their lengths), never the pixels.
#pragma once

#include <cstddef>
#include <span>

namespace quilt::core {

// JPEG: SOI, marker segments whose lengths lie within the body, a frame
// header (SOF) of a non-empty picture before the first scan, scans, and EOI
// as the body's last two bytes. PNG: the signature, IHDR first with a
// non-empty picture, chunks whose lengths lie within the body, and IEND
// ending it. WebP: a RIFF whose size is the body's, WEBP, and a VP8, VP8L or
// VP8X chunk first. Anything else is no whole tile.
bool IsWholeTile(std::span<const std::byte> bytes);

}  // namespace quilt::core
