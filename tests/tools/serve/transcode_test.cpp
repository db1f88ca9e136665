// serve --transcode webp|avif without a socket: which Accept fields take
// the format, the representation's entity tag, and the conversion cache,
// seen through TryAnswer, which answers only from the cache.
#include "serve/transcode.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/jpeg.h"
#include "platform/png.h"
#include "serve/http.h"
#include "serve/responder.h"
#include "serve/tile_request.h"

namespace quilt::serve {
namespace {

TEST(Accepts, OnlyANamedTypeWithWeight) {
  const struct {
    const char* accept;
    bool webp;
  } cases[] = {
      {"image/webp", true},
      {"image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8", true},  // Chromium's
      {"IMAGE/WebP;q=0.5", true},
      {"image/png, image/webp ; q=1", true},
      {"image/webp;q=0", false},
      {"image/webp; q=0.000", false},
      {"image/webp;q=0.001", true},
      {"*/*", false},  // curl's, and any client that names nothing
      {"image/*", false},
      {"image/webpx", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Accepts(c.accept, "image/webp"), c.webp) << c.accept;
  EXPECT_TRUE(Accepts("image/avif,image/webp,*/*;q=0.8", "image/avif"));
  EXPECT_FALSE(Accepts("image/webp,*/*;q=0.8", "image/avif"));
}

TEST(ConvertedEtag, TheTagWithinItsQuotes) {
  EXPECT_EQ(ConvertedEtag("\"f1-2-3\"", TranscodeFormat::kWebp), "\"f1-2-3.webp\"");
  EXPECT_EQ(ConvertedEtag("\"f1-2-3\"", TranscodeFormat::kAvif), "\"f1-2-3.avif\"");
  for (const char* tag : {"", "W/\"weak\"", "\""})  // none, weak, malformed
    EXPECT_EQ(ConvertedEtag(tag, TranscodeFormat::kWebp), "") << tag;
}

// A smooth 256-pixel tile.
std::vector<std::uint8_t> Rgb() {
  std::vector<std::uint8_t> rgb(256 * 256 * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>((i / 3) % 251);
  return rgb;
}

// JPEG satellite and PNG map tiles of any name, tagged with the name and a
// version the test changes.
class Pictures final : public TileSource {
 public:
  Pictures() {
    EXPECT_TRUE(platform::EncodeJpeg(Rgb(), 256, 256, 90, platform::Chroma::kHalf, jpeg_));
    EXPECT_TRUE(platform::EncodePng(Rgb(), 256, 256, png_));
  }
  std::optional<TileBody> Get(const TileRequest& request) const override {
    TileBody body;
    const bool satellite = request.kind == TileKind::kSatellite;
    body.bytes = satellite ? jpeg_ : png_;
    body.content_type = satellite ? "image/jpeg" : "image/png";
    std::lock_guard lock(mutex_);
    body.etag = "\"" + request.tile.name + "-" + std::to_string(version_) + "\"";
    return body;
  }
  std::optional<Extent> Coverage(TileKind) const override { return Extent{}; }
  void Change() {
    std::lock_guard lock(mutex_);
    ++version_;
  }

 private:
  std::string jpeg_, png_;
  mutable std::mutex mutex_;
  int version_ = 1;
};

TileRequest Request(TileKind kind, const std::string& name, bool webp) {
  TileRequest request;
  request.kind = kind;
  request.tile = *TileFromName(name);
  request.transcoded = webp;
  return request;
}

TEST(TranscodingSource, ConvertsForWebpClientsAndKeepsTheConversion) {
  auto pictures = std::make_shared<Pictures>();
  const auto source = MakeTranscodingSource(pictures);
  EXPECT_TRUE(source->MayBlock());
  for (const TileKind kind : {TileKind::kSatellite, TileKind::kMap}) {
    const TileRequest plain = Request(kind, "tq", false), webp = Request(kind, "tq", true);
    // Everyone else: the stored bytes at once.
    const std::optional<SourceReply> stored = source->TryAnswer(plain);
    ASSERT_TRUE(stored && stored->tile);
    EXPECT_EQ(stored->tile->bytes, pictures->Get(plain)->bytes);
    EXPECT_EQ(stored->tile->etag, "\"tq-1\"");
    // A WebP client: nothing at hand until one conversion was made.
    EXPECT_FALSE(source->TryAnswer(webp));
    const SourceReply made = source->Answer(webp);
    ASSERT_TRUE(made.tile);
    EXPECT_STREQ(made.tile->content_type, "image/webp");
    EXPECT_EQ(made.tile->etag, "\"tq-1.webp\"");
    EXPECT_EQ(made.tile->bytes.substr(0, 4), "RIFF");
    // JPEG stays lossy, PNG goes lossless.
    EXPECT_EQ(made.tile->bytes.substr(12, 4), kind == TileKind::kSatellite ? "VP8 " : "VP8L");
    const std::optional<SourceReply> kept = source->TryAnswer(webp);
    ASSERT_TRUE(kept && kept->tile);
    EXPECT_EQ(kept->tile->bytes, made.tile->bytes);
    EXPECT_EQ(kept->tile->etag, made.tile->etag);
  }
  // AVIF likewise, for both kinds: an ISO media file of brand avif.
  TranscodeOptions avif;
  avif.format = TranscodeFormat::kAvif;
  const auto avif_source = MakeTranscodingSource(pictures, avif);
  for (const TileKind kind : {TileKind::kSatellite, TileKind::kMap}) {
    const SourceReply made = avif_source->Answer(Request(kind, "tq", true));
    ASSERT_TRUE(made.tile);
    EXPECT_STREQ(made.tile->content_type, "image/avif");
    EXPECT_EQ(made.tile->etag, "\"tq-1.avif\"");
    EXPECT_EQ(made.tile->bytes.substr(4, 8), "ftypavif");
    EXPECT_TRUE(avif_source->TryAnswer(Request(kind, "tq", true)));
  }
  // A changed tile has a new tag: converted anew.
  pictures->Change();
  EXPECT_FALSE(source->TryAnswer(Request(TileKind::kSatellite, "tq", true)));
  EXPECT_EQ(source->Answer(Request(TileKind::kSatellite, "tq", true)).tile->etag, "\"tq-2.webp\"");
}

TEST(TranscodingSource, TheCacheKeepsTheRecentlyUsedWithinItsBytes) {
  auto pictures = std::make_shared<Pictures>();
  // A PNG tile of this gradient converts to some kilobytes; measured, not assumed.
  const SourceReply one =
      MakeTranscodingSource(pictures)->Answer(Request(TileKind::kMap, "tq", true));
  ASSERT_TRUE(one.tile);
  const std::size_t size = one.tile->bytes.size();
  // Room for two conversions and their keys, not three.
  TranscodeOptions options;
  options.cache_bytes = 2 * size + 32;
  const auto source = MakeTranscodingSource(pictures, options);
  for (const char* name : {"tq", "tr", "ts"}) source->Answer(Request(TileKind::kMap, name, true));
  EXPECT_FALSE(source->TryAnswer(Request(TileKind::kMap, "tq", true)));  // the oldest went
  EXPECT_TRUE(source->TryAnswer(Request(TileKind::kMap, "tr", true)));
  EXPECT_TRUE(source->TryAnswer(Request(TileKind::kMap, "ts", true)));
  // No room at all: every WebP request converts, and still gets WebP.
  options.cache_bytes = 0;
  const auto none = MakeTranscodingSource(pictures, options);
  EXPECT_STREQ(none->Answer(Request(TileKind::kMap, "tq", true)).tile->content_type, "image/webp");
  EXPECT_FALSE(none->TryAnswer(Request(TileKind::kMap, "tq", true)));
}

// A client that holds the conversion is answered 304 by its tag, which the
// source's tag gives, without converting; any other tag, or a client given
// the stored bytes, is answered as without the field.
TEST(TranscodingSource, AClientHoldingTheConversionGets304WithoutOne) {
  auto pictures = std::make_shared<Pictures>();
  ServeOptions options;
  options.transcode_type = "image/webp";
  const struct {
    const char* accept;
    const char* if_none_match;
    int status;
    const char* etag;
    int conversions;
  } cases[] = {
      {"image/webp", "\"tq-1.webp\"", 304, "\"tq-1.webp\"", 0},
      {"image/webp", "\"x\", W/\"tq-1.webp\"", 304, "\"tq-1.webp\"", 0},  // weak comparison
      {"image/webp", "*", 304, "\"tq-1.webp\"", 0},
      {"image/webp", "\"tq-0.webp\"", 200, "\"tq-1.webp\"", 1},  // an older version's
      {"image/webp", "\"tq-1\"", 200, "\"tq-1.webp\"", 1},       // the stored bytes' tag
      {"image/png", "\"tq-1.webp\"", 200, "\"tq-1\"", 0},        // given the stored bytes
      {"image/png", "\"tq-1\"", 304, "\"tq-1\"", 0},
  };
  for (const auto& c : cases) {
    int conversions = 0;
    TranscodeOptions transcode;
    transcode.converting = [&conversions] { ++conversions; };
    const auto source = MakeTranscodingSource(pictures, transcode);
    const std::string wire =
        std::string("GET /satellite/1/0/0.jpg HTTP/1.1\r\nHost: h\r\nAccept: ") + c.accept +
        "\r\nIf-None-Match: " + c.if_none_match + "\r\n\r\n";
    RequestHead head;
    size_t consumed = 0;
    std::string reason;
    ASSERT_EQ(ParseHead(wire, head, consumed, reason), HeadStatus::kComplete) << wire;
    // 304s are at hand on the event loop: nothing to convert.
    TileRequest waiting;
    std::optional<Response> r = TryRespond(head, *source, options, "127.0.0.1:1", waiting);
    EXPECT_EQ(r.has_value(), c.conversions == 0) << wire;
    if (!r) r = RespondWith(head, source->Reply(waiting), *source, options, "127.0.0.1:1");
    EXPECT_EQ(r->status, c.status) << wire;
    EXPECT_EQ(r->Header("ETag"), c.etag) << wire;
    EXPECT_EQ(r->Header("Vary"), "Accept") << wire;
    EXPECT_EQ(r->body.empty(), c.status == 304) << wire;
    EXPECT_EQ(conversions, c.conversions) << wire;
  }
}

// Requests for a tile whose conversion is under way wait for it: the first
// converts, and holds its conversion until the others have joined it, so
// every one of them asked while it was under way. Made separately, each
// request would convert, which releases the hook too, and the count shows it.
TEST(TranscodingSource, ConcurrentRequestsShareOneConversion) {
  constexpr int kRequests = 6;
  std::mutex mutex;
  std::condition_variable changed;
  int converting = 0, joined = 0;
  TranscodeOptions options;
  options.cache_bytes = 0;  // shared by the flight, not the cache
  options.converting = [&] {
    std::unique_lock lock(mutex);
    ++converting;
    changed.notify_all();
    changed.wait(lock, [&] { return joined == kRequests - 1 || converting == kRequests; });
  };
  options.joined = [&] {
    std::lock_guard lock(mutex);
    ++joined;
    changed.notify_all();
  };
  auto pictures = std::make_shared<Pictures>();
  const auto source = MakeTranscodingSource(pictures, options);
  std::vector<SourceReply> replies(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i)
    threads.emplace_back(
        [&, i] { replies[i] = source->Answer(Request(TileKind::kSatellite, "tq", true)); });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(converting, 1);
  EXPECT_EQ(joined, kRequests - 1);
  for (const SourceReply& reply : replies) {
    ASSERT_TRUE(reply.tile);
    EXPECT_STREQ(reply.tile->content_type, "image/webp");
    EXPECT_EQ(reply.tile->etag, "\"tq-1.webp\"");
    EXPECT_EQ(reply.tile->bytes, replies[0].tile->bytes);
  }
  // The flight is over: the next request converts anew (no cache here).
  source->Answer(Request(TileKind::kSatellite, "tq", true));
  EXPECT_EQ(converting, 2);
}

}  // namespace
}  // namespace quilt::serve
