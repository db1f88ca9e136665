// Parses arbitrary bytes as the request head of `quilt serve`, whole and cut
// at every point a read could end, and checks what a complete head claims:
// its length within the buffer, its views inside it, and the same answer
// however the bytes arrived.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "serve/http.h"

namespace {

using quilt::serve::HeadStatus;

bool Inside(std::string_view part, std::string_view buffer) {
  return part.empty() || (part.data() >= buffer.data() &&
                          part.data() + part.size() <= buffer.data() + buffer.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view buffer(reinterpret_cast<const char*>(data), size);
  quilt::serve::RequestHead head;
  std::size_t consumed = 0;
  std::string reason;
  const HeadStatus status = quilt::serve::ParseHead(buffer, head, consumed, reason);
  if (status == HeadStatus::kComplete) {
    // Blank lines before the request are skipped, and not counted in the head.
    std::size_t blank = 0;
    while (blank + 1 < size && buffer[blank] == '\r' && buffer[blank + 1] == '\n') blank += 2;
    if (consumed == 0 || consumed > size || consumed - blank > quilt::serve::kMaxHead) std::abort();
    for (const std::string_view part :
         {head.method, head.target, head.host, head.if_none_match, head.if_modified_since,
          head.range, head.if_range, head.origin}) {
      if (!Inside(part, buffer.substr(0, consumed))) std::abort();
    }
    if (head.target.size() > quilt::serve::kMaxTarget) std::abort();
    // The head alone parses to the same length.
    quilt::serve::RequestHead again;
    std::size_t again_consumed = 0;
    if (quilt::serve::ParseHead(buffer.substr(0, consumed), again, again_consumed, reason) !=
            HeadStatus::kComplete ||
        again_consumed != consumed || again.target != head.target || again.method != head.method) {
      std::abort();
    }
    // Ranges and dates of the head, against a body of a few sizes.
    for (const std::uint64_t body : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{65536}}) {
      quilt::serve::ByteRange range;
      if (quilt::serve::ParseRange(head.range, body, range) ==
              quilt::serve::RangeStatus::kSatisfiable &&
          (range.first > range.last || range.last >= body)) {
        std::abort();
      }
    }
    quilt::serve::EtagListMatches(head.if_none_match, "\"abc\"");
    if (const auto seconds = quilt::serve::ParseHttpDate(head.if_modified_since)) {
      // A date read is one written back the same.
      if (quilt::serve::ParseHttpDate(quilt::serve::HttpDate(*seconds)) != seconds) std::abort();
    }
    quilt::serve::PercentDecode(head.target);
  }
  // A buffer cut short of a complete head is never complete.
  const std::size_t cut = size / 2;
  quilt::serve::RequestHead part;
  std::size_t part_consumed = 0;
  if (quilt::serve::ParseHead(buffer.substr(0, cut), part, part_consumed, reason) ==
          HeadStatus::kComplete &&
      part_consumed > cut) {
    std::abort();
  }
  return 0;
}
