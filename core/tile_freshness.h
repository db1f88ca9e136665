// What a tile store keeps of each fetched tile so that its server can be
// asked again later: when it was fetched, and the server's validators.
//
// The fetch time is the tile file's modification time: every copy that
// keeps times (cp -a, rsync -a, tar) keeps it, and it costs nothing. The
// validators and the caching headers that came with the tile go in one
// extended attribute of the file, kValidatorsAttribute, which cp -a also
// keeps; the record is text, one header a line, in the order below:
//
//   ETag: "abc"\n
//   Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\n
//   Cache-Control: max-age=86400\n
//   Age: 12\n
//
// each line only when the server sent that header. Lines of other names
// are passed over, so a later writer may add some. Where a file system has
// no extended attributes the tile keeps its time alone, and a conditional
// request then asks If-Modified-Since the fetch time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilt::core {

inline constexpr const char* kValidatorsAttribute = "user.quilt.validators";
// The longest record read or written; servers' validators are far shorter.
inline constexpr std::size_t kMaxValidatorsBytes = 2048;

struct TileValidators {
  std::string etag;           // empty: none came
  std::string last_modified;  // an HTTP date as sent; empty: none came
  std::string cache_control;  // empty: none came
  std::int64_t age = -1;      // the Age the server sent, in seconds; -1: none
  bool Empty() const {
    return etag.empty() && last_modified.empty() && cache_control.empty() && age < 0;
  }
};

// The record of a tile's validators; empty when it has none. Values holding
// a line end (which no header value holds) are left out.
std::string EncodeValidators(const TileValidators& validators);
// Back; nothing when the text is no record (too long, a line without ": ").
std::optional<TileValidators> DecodeValidators(std::string_view record);

// The header of a request that asks again for a tile fetched at `fetched`
// (seconds since 1970): If-None-Match its ETag, else If-Modified-Since its
// Last-Modified, else If-Modified-Since the fetch time. A server compares
// only one of the two when both come, so one is enough.
std::string ConditionalHeader(const TileValidators& validators, std::int64_t fetched);

// The validators to keep after a 304: those it sent replace the old ones,
// the rest stand; its Age is the new one.
TileValidators RenewedValidators(TileValidators kept, const TileValidators& sent);

// A directive's seconds in a Cache-Control value ("max-age" in
// "public, max-age=600" is 600); nothing when absent or not a number.
std::optional<std::int64_t> CacheControlSeconds(std::string_view cache_control,
                                                std::string_view directive);
// How long a tile stays fresh by its server's word: s-maxage, else max-age
// (the proxy is a shared cache); 0 for no-cache or no-store; nothing when
// the server said neither.
std::optional<std::int64_t> FreshLifetime(const TileValidators& validators);

// A span of time: a count and a unit, s m h d w ("30d", "12h"); nothing for
// other text or a count too large.
std::optional<std::int64_t> ParseSpan(std::string_view text);
// A moment: YYYY-MM-DD (its midnight, UTC), YYYY-MM-DDTHH:MM:SSZ or an HTTP
// date; nothing for other text.
std::optional<std::int64_t> ParseMoment(std::string_view text);

// The age groups a store's summary counts tiles in: under an hour, a day, a
// week, 30 days, a year, and older. A tile of a time to come (a clock set
// back) counts as under an hour.
struct AgeGroup {
  const char* label;
  std::int64_t below;  // seconds; the last group's is INT64_MAX
};
const std::vector<AgeGroup>& AgeGroups();
std::size_t AgeGroupOf(std::int64_t age);

}  // namespace quilt::core
