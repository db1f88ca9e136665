// The freshness record a store keeps of each tile, HTTP dates, and the
// spans, moments and age groups the commands read and print.
#include "core/tile_freshness.h"

#include <gtest/gtest.h>

#include <string>

#include "core/http_date.h"

namespace quilt::core {
namespace {

// Expected dates from Python's email.utils.formatdate and calendar.timegm,
// an independent reckoning: 784111777 is RFC 9110's own example, 951782400
// the leap day of 2000, -1 the second before 1970.
TEST(HttpDate, WritesAndReadsImfFixdates) {
  const struct {
    int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HttpDate(c.seconds), c.text) << c.seconds;
    EXPECT_EQ(ParseHttpDate(c.text), c.seconds) << c.text;
  }
  for (const char* bad : {"Sunday, 06-Nov-94 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 UTC",
                          "Sun, 06 Nox 1994 08:49:37 GMT", "Sun, 32 Nov 1994 08:49:37 GMT",
                          "Sun, -6 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT", ""})
    EXPECT_FALSE(ParseHttpDate(bad)) << bad;
}

TEST(TileValidators, RecordIsOneHeaderALineAndReadsBack) {
  TileValidators v;
  v.etag = "\"abc\"";
  v.last_modified = "Sun, 06 Nov 1994 08:49:37 GMT";
  v.cache_control = "public, max-age=600";
  v.age = 12;
  const std::string record = EncodeValidators(v);
  EXPECT_EQ(record,
            "ETag: \"abc\"\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\n"
            "Cache-Control: public, max-age=600\nAge: 12\n");
  const auto back = DecodeValidators(record);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->etag, v.etag);
  EXPECT_EQ(back->last_modified, v.last_modified);
  EXPECT_EQ(back->cache_control, v.cache_control);
  EXPECT_EQ(back->age, 12);

  EXPECT_EQ(EncodeValidators({}), "");
  EXPECT_TRUE(DecodeValidators("")->Empty());
  // A value with a line end would split the record: left out.
  TileValidators split;
  split.etag = "\"a\"\nAge: 5";
  EXPECT_EQ(EncodeValidators(split), "");
  // Lines of other names are passed over; broken records are none.
  const auto other = DecodeValidators("X-Later: 1\nETag: \"e\"\n");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->etag, "\"e\"");
  for (const char* bad : {"ETag: \"e\"", "ETag \"e\"\n", "Age: x\n", ": v\n"})
    EXPECT_FALSE(DecodeValidators(bad)) << bad;
  EXPECT_FALSE(DecodeValidators(std::string(kMaxValidatorsBytes + 1, '\n')));
}

TEST(TileValidators, ConditionalHeaderPrefersTheEntityTag) {
  TileValidators both;
  both.etag = "\"e\"";
  both.last_modified = "Sun, 06 Nov 1994 08:49:37 GMT";
  EXPECT_EQ(ConditionalHeader(both, 0), "If-None-Match: \"e\"");
  TileValidators dated;
  dated.last_modified = both.last_modified;
  EXPECT_EQ(ConditionalHeader(dated, 0), "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT");
  // Nothing kept: the fetch time stands in.
  EXPECT_EQ(ConditionalHeader({}, 784111777), "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(TileValidators, A304RenewsWhatItSent) {
  TileValidators kept;
  kept.etag = "\"old\"";
  kept.last_modified = "Sun, 06 Nov 1994 08:49:37 GMT";
  kept.age = 30;
  TileValidators sent;
  sent.etag = "\"new\"";
  const TileValidators renewed = RenewedValidators(kept, sent);
  EXPECT_EQ(renewed.etag, "\"new\"");
  EXPECT_EQ(renewed.last_modified, kept.last_modified);
  EXPECT_EQ(renewed.age, -1);  // the 304 sent none: the tile is as old as our time with it
}

TEST(TileValidators, LifetimeFromCacheControl) {
  const struct {
    const char* cache_control;
    std::optional<int64_t> lifetime;
  } cases[] = {
      {"", std::nullopt},           {"public", std::nullopt},
      {"public, max-age=600", 600}, {"max-age=\"60\"", 60},
      {"MAX-AGE=7, s-maxage=9", 9},  // a shared cache takes s-maxage
      {"max-age=600, no-cache", 0}, {"no-store", 0},
      {"max-age=x", std::nullopt},
  };
  for (const auto& c : cases) {
    TileValidators v;
    v.cache_control = c.cache_control;
    EXPECT_EQ(FreshLifetime(v), c.lifetime) << c.cache_control;
  }
}

// 2026-12-01 is 20 788 days after 1970-01-01 (56 years with 14 leap days,
// then 334 days to December): 1796083200, as calendar.timegm says.
TEST(Moments, SpansAndDates) {
  const struct {
    const char* text;
    std::optional<int64_t> seconds;
  } spans[] = {
      {"30d", 30 * 86400}, {"12h", 12 * 3600}, {"90m", 5400}, {"45s", 45},
      {"2w", 14 * 86400},  {"0s", 0},          {"d", {}},     {"30", {}},
      {"-1d", {}},         {"1y", {}},         {"+1d", {}},   {"99999999999999w", {}},
  };
  for (const auto& c : spans) EXPECT_EQ(ParseSpan(c.text), c.seconds) << c.text;
  const struct {
    const char* text;
    std::optional<int64_t> seconds;
  } moments[] = {
      {"2026-12-01", 1796083200},
      {"2027-01-02T03:04:05Z", 1798859045},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"2026-13-01", {}},
      {"2026-12-01T03:04:05", {}},
      {"2026/12/01", {}},
  };
  for (const auto& c : moments) EXPECT_EQ(ParseMoment(c.text), c.seconds) << c.text;
}

TEST(Moments, AgeGroupsMeetAtTheirBounds) {
  const struct {
    int64_t age;
    const char* label;
  } cases[] = {
      {-5, "< 1h"},           {0, "< 1h"},
      {3599, "< 1h"},         {3600, "< 1d"},
      {86400, "< 7d"},        {30 * 86400 - 1, "< 30d"},
      {30 * 86400, "< 365d"}, {365 * 86400, ">= 365d"},
  };
  for (const auto& c : cases) EXPECT_STREQ(AgeGroups()[AgeGroupOf(c.age)].label, c.label) << c.age;
}

}  // namespace
}  // namespace quilt::core
