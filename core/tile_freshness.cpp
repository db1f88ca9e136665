/*
 * Turns a tile's caching headers into a text record and back, builds the conditional request from
 * them, and works out how long the tile stays fresh. EncodeValidators and DecodeValidators share
 * the header names below, so the two must change together. After a 304, RenewedValidators merges
 * the new headers into the kept ones. The rest parses spans and moments and sorts ages into
 * groups. Parsing reports bad text as nullopt, and numbers go through Digits, which sets their
 * limits.
 */
#include "core/tile_freshness.h"

#include <charconv>
#include <climits>

#include "core/http_date.h"
#include "core/text.h"

namespace quilt::core {
namespace {

constexpr std::string_view kEtag = "ETag";
constexpr std::string_view kLastModified = "Last-Modified";
constexpr std::string_view kCacheControl = "Cache-Control";
constexpr std::string_view kAge = "Age";

bool OneLine(std::string_view value) {
  return value.find('\n') == std::string_view::npos && value.find('\r') == std::string_view::npos;
}

// Drops an empty value, and one holding a line end, which would split into two lines and make
// DecodeValidators refuse or misread the record.
void AppendLine(std::string& out, std::string_view name, std::string_view value) {
  if (value.empty() || !OneLine(value)) return;
  out.append(name).append(": ").append(value).push_back('\n');
}

// Takes plain decimal digits and nothing else. At most 18 are allowed, which always fits an
// int64_t; from_chars would accept a leading minus and stop quietly at a stray character, hence
// the checks on the front and the end.
std::optional<int64_t> Digits(std::string_view text) {
  int64_t value = 0;
  if (text.empty() || text.size() > 18) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.front() == '-' ||
      text.front() == '+')
    return std::nullopt;
  return value;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

}  // namespace

std::string EncodeValidators(const TileValidators& v) {
  std::string record;
  AppendLine(record, kEtag, v.etag);
  AppendLine(record, kLastModified, v.last_modified);
  AppendLine(record, kCacheControl, v.cache_control);
  // An age of 0 is a real value and is written; -1 stands for no header.
  if (v.age >= 0) AppendLine(record, kAge, Decimal(v.age));
  return record;
}

std::optional<TileValidators> DecodeValidators(std::string_view record) {
  if (record.size() > kMaxValidatorsBytes) return std::nullopt;
  TileValidators v;
  while (!record.empty()) {
    const size_t end = record.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // cut short
    const std::string_view line = record.substr(0, end);
    record.remove_prefix(end + 1);
    // The first ": " splits the line, so a value may itself contain one. When a name comes twice,
    // the later line wins.
    const size_t colon = line.find(": ");
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view name = line.substr(0, colon), value = line.substr(colon + 2);
    if (name == kEtag) {
      v.etag = value;
    } else if (name == kLastModified) {
      v.last_modified = value;
    } else if (name == kCacheControl) {
      v.cache_control = value;
    } else if (name == kAge) {
      const auto age = Digits(value);
      // One bad Age refuses the whole record, not just its line.
      if (!age) return std::nullopt;
      v.age = *age;
    }
  }
  return v;
}

std::string ConditionalHeader(const TileValidators& v, int64_t fetched) {
  if (!v.etag.empty()) return "If-None-Match: " + v.etag;
  if (!v.last_modified.empty()) return "If-Modified-Since: " + v.last_modified;
  return "If-Modified-Since: " + HttpDate(fetched);
}

TileValidators RenewedValidators(TileValidators kept, const TileValidators& sent) {
  if (!sent.etag.empty()) kept.etag = sent.etag;
  if (!sent.last_modified.empty()) kept.last_modified = sent.last_modified;
  if (!sent.cache_control.empty()) kept.cache_control = sent.cache_control;
  // Taken even when it is -1: an old age describes the earlier response and would be wrong beside
  // the new fetch.
  kept.age = sent.age;
  return kept;
}

// Walks the comma-separated items and lets the first "directive=value" with a matching name
// decide; if its value is no number the answer is nullopt, even if a later item repeats the name.
// Names match without regard to case, and a quoted "600" reads as 600.
std::optional<int64_t> CacheControlSeconds(std::string_view cache_control,
                                           std::string_view directive) {
  while (!cache_control.empty()) {
    const size_t comma = cache_control.find(',');
    const std::string_view item = core::TrimSpace(cache_control.substr(0, comma));
    cache_control =
        comma == std::string_view::npos ? std::string_view() : cache_control.substr(comma + 1);
    const size_t equals = item.find('=');
    if (equals == std::string_view::npos ||
        !SameNoCase(core::TrimSpace(item.substr(0, equals)), directive))
      continue;
    std::string_view value = core::TrimSpace(item.substr(equals + 1));
    // The size test keeps a lone quote, which is both front and back, from being stripped as a
    // pair.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return Digits(value);
  }
  return std::nullopt;
}

// The whole value is searched for no-cache and no-store before any seconds are read, so
// "max-age=600, no-store" gives 0. An s-maxage that is not a number falls through to max-age.
std::optional<int64_t> FreshLifetime(const TileValidators& v) {
  std::string_view rest = v.cache_control;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view item = core::TrimSpace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (SameNoCase(item, "no-cache") || SameNoCase(item, "no-store")) return 0;
  }
  if (const auto shared = CacheControlSeconds(v.cache_control, "s-maxage")) return shared;
  return CacheControlSeconds(v.cache_control, "max-age");
}

// The last character picks the unit and the rest is the count: "30d" is 30 * 86400 = 2592000
// seconds. The limit is divided by the unit before comparing, so the product cannot overflow.
std::optional<int64_t> ParseSpan(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  int64_t unit = 0;
  switch (text.back()) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'd':
      unit = 86400;
      break;
    case 'w':
      unit = 7 * 86400;
      break;
    default:
      return std::nullopt;
  }
  const auto count = Digits(text.substr(0, text.size() - 1));
  // Up to about 30 000 years, far from overflowing what it is added to.
  if (!count || *count > (int64_t{1} << 40) / unit) return std::nullopt;
  return *count * unit;
}

std::optional<int64_t> ParseMoment(std::string_view text) {
  // HTTP dates are tried first; the length test that follows makes the fixed positions read below
  // lie inside the text.
  if (const auto http = ParseHttpDate(text)) return http;
  // YYYY-MM-DD, then optionally THH:MM:SSZ.
  if (text.size() != 10 && text.size() != 20) return std::nullopt;
  if (text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto year = Digits(text.substr(0, 4)), month = Digits(text.substr(5, 2)),
             day = Digits(text.substr(8, 2));
  if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31)
    return std::nullopt;
  int64_t seconds = DaysFromCivil(*year, *month, *day) * 86400;
  if (text.size() == 20) {
    if (text[10] != 'T' || text[13] != ':' || text[16] != ':' || text[19] != 'Z')
      return std::nullopt;
    const auto hour = Digits(text.substr(11, 2)), minute = Digits(text.substr(14, 2)),
               second = Digits(text.substr(17, 2));
    // A second of 60 admits a leap second; 23:59:60 comes out as the next day's midnight.
    if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 60)
      return std::nullopt;
    seconds += *hour * 3600 + *minute * 60 + *second;
  }
  return seconds;
}

const std::vector<AgeGroup>& AgeGroups() {
  static const std::vector<AgeGroup> groups = {
      {"< 1h", 3600},        {"< 1d", 86400},         {"< 7d", 7 * 86400},
      {"< 30d", 30 * 86400}, {"< 365d", 365 * 86400}, {">= 365d", INT64_MAX},
  };
  return groups;
}

// Bounds are exclusive, so an age of exactly 3600 falls in "< 1d". The first match wins, which
// relies on the groups rising in order; the final return serves an age of INT64_MAX, which is
// below no bound.
size_t AgeGroupOf(int64_t age) {
  const auto& groups = AgeGroups();
  for (size_t i = 0; i < groups.size(); ++i)
    if (age < groups[i].below) return i;
  return groups.size() - 1;
}

}  // namespace quilt::core
