/*
 * Assembles cache, journal and bookmark images as strings on top of one little-endian writer, and
 * reads or patches single fields in them. The builders do not check that the values make sense, so
 * a test can describe a damaged file just as well. JournalBytes starts from a finished cache image
 * such as CacheBytes returns.
 */
#include "support/cache_files.h"

namespace quilt::testing {

// `bytes` may be at most 8, since shifting a 64-bit value by 64 or more is undefined.
void PutLittleEndian(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::string LittleEndian(std::uint64_t value, int bytes) {
  std::string out;
  PutLittleEndian(out, value, bytes);
  return out;
}

std::uint64_t GetLittleEndian(const std::string& in, std::size_t at, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    // Without the unsigned cast a byte from 0x80 up would sign-extend and set all the higher bits.
    value |= std::uint64_t{static_cast<unsigned char>(in.at(at + static_cast<std::size_t>(i)))}
             << (8 * i);
  }
  return value;
}

std::string WithByte(std::string bytes, std::size_t at, char value) {
  bytes.at(at) = value;
  return bytes;
}

std::string WithField(std::string bytes, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) {
    bytes.at(at + static_cast<std::size_t>(i)) = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
  return bytes;
}

std::uint64_t Fnv1a64(const std::string& bytes) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
  return hash;
}

std::string JournalBytes(const std::string& old, std::size_t index_offset, std::uint32_t* mark) {
  const std::string tail = old.substr(index_offset);
  std::string j("\x20\x71\x63\x6A\x02\0\0\0", 8);
  j += old.substr(0, 16);  // the old header
  PutLittleEndian(j, old.size(), 8);
  // The fingerprint: up to 4096 tile bytes before the index.
  const std::size_t from = index_offset > 16 + 4096 ? index_offset - 4096 : 16;
  PutLittleEndian(j, Fnv1a64(old.substr(from, index_offset - from)), 8);
  PutLittleEndian(j, Fnv1a64(tail), 8);
  // Bytes 8 to 47 are the old header, the old size and both hashes, without the journal's magic.
  const std::uint64_t identity = Fnv1a64(j.substr(8, 40));
  std::uint32_t folded = static_cast<std::uint32_t>(identity ^ (identity >> 32));
  if (folded == 0) folded = 1;
  *mark = folded;
  PutLittleEndian(j, folded, 4);
  PutLittleEndian(j, 0, 4);
  // This hash covers the 56 header bytes before it and the tail, and fills the header up to 64
  // bytes.
  PutLittleEndian(j, Fnv1a64(j + tail), 8);
  return j + tail;
}

std::string CacheBytes(const std::string& data, const std::vector<RawEntry>& entries) {
  std::string out = kCacheMagic;
  PutLittleEndian(out, 16 + data.size(), 8);
  out += data;
  PutLittleEndian(out, entries.size(), 4);
  for (const RawEntry& e : entries) {
    PutLittleEndian(out, static_cast<std::uint64_t>(e.key), 8);
    PutLittleEndian(out, static_cast<std::uint64_t>(e.offset), 8);
    PutLittleEndian(out, static_cast<std::uint32_t>(e.size), 4);
  }
  return out;
}

std::string BookmarkHeader(std::int32_t count) {
  std::string out = "qbk ";
  PutLittleEndian(out, static_cast<std::uint32_t>(count), 4);
  return out;
}

std::string BookmarkRecord(std::int32_t first, std::int32_t second, const std::string& name) {
  std::string out;
  PutLittleEndian(out, static_cast<std::uint32_t>(first), 4);
  PutLittleEndian(out, static_cast<std::uint32_t>(second), 4);
  out += name;
  // A longer name is cut to 256 bytes here, so the record keeps its fixed size.
  out.resize(264, '\0');
  return out;
}

}  // namespace quilt::testing
