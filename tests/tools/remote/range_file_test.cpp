// A file read by ranges from a loopback server that serves it honestly or
// misbehaves on purpose: the exact ranges asked for (neighbouring blocks in
// one request, kept blocks never asked again, one request for a block many
// threads miss), If-Match on every request after the first, and a clear
// failure for a changed file, a server that ignores Range, one that lies
// about lengths and one that stalls.
#include "remote/range_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.h"
#include "support/http_fixture.h"

namespace quilt::tool::remote {
namespace {

using testing::LoopbackServer;
using testing::Reply;
using testing::Request;

constexpr std::size_t kBlock = 1000;

std::string HeaderOf(const Request& request, const std::string& name) {
  for (const auto& [n, v] : request.headers)
    if (n == name) return v;
  return {};
}

// What the server does with a request.
enum class Behaviour {
  kHonest,        // 206 of the range asked, 412 when If-Match names another ETag
  kWhole,         // ignores Range: 200 with the whole file
  kOtherRange,    // 206 of the range one byte on, saying so
  kShortBody,     // 206 saying the range asked, one byte fewer sent
  kCloseMidBody,  // announces the range, sends half and closes
  kTwoLengths,    // a second Content-Length that differs
  kStall,         // never answers
  kWeakEtag,      // W/"..."
};

// A file of `size` bytes (byte i is i * 7 mod 251) behind a loopback server.
class RangedFile {
 public:
  explicit RangedFile(std::size_t size) : server_([this](const Request& r) { return Answer(r); }) {
    for (std::size_t i = 0; i < size; ++i) bytes_.push_back(static_cast<char>(i * 7 % 251));
  }
  std::string Url() const { return server_.Address() + "/tiles.pmtiles"; }
  const std::string& bytes() const { return bytes_; }
  void Set(Behaviour b) { behaviour_ = b; }
  // Another file at the URL: other bytes, another ETag.
  void Change() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (char& c : bytes_) c = static_cast<char>(c ^ 0x55);
    etag_ = "\"v2\"";
  }
  void Delay(int ms) { delay_ms_ = ms; }
  // The Range and If-Match values of every request so far.
  std::vector<std::pair<std::string, std::string>> Asked() const {
    std::vector<std::pair<std::string, std::string>> asked;
    for (const Request& r : server_.Requests())
      asked.emplace_back(HeaderOf(r, "range"), HeaderOf(r, "if-match"));
    return asked;
  }

 private:
  Reply Answer(const Request& request) {
    if (delay_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_.load()));
    std::lock_guard<std::mutex> lock(mutex_);
    Reply reply;
    const Behaviour b = behaviour_;
    reply.headers.emplace_back("ETag", b == Behaviour::kWeakEtag ? "W/" + etag_ : etag_);
    const std::string if_match = HeaderOf(request, "if-match");
    if (!if_match.empty() && if_match != etag_) {
      reply.status = 412;
      return reply;
    }
    std::uint64_t first = 0, last = 0;
    const std::string range = HeaderOf(request, "range");
    const char* at = range.c_str() + 6;  // past "bytes="
    const char* end = range.c_str() + range.size();
    const auto a = std::from_chars(at, end, first);
    std::from_chars(a.ptr + 1, end, last);
    last = std::min<std::uint64_t>(last, bytes_.size() - 1);
    if (b == Behaviour::kWhole) {
      reply.body = bytes_;
      return reply;
    }
    if (b == Behaviour::kOtherRange)
      ++first, last = std::min<std::uint64_t>(last + 1, bytes_.size() - 1);
    reply.status = 206;
    reply.body = bytes_.substr(first, last - first + 1);
    reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                    std::to_string(last) + "/" +
                                                    std::to_string(bytes_.size()));
    if (b == Behaviour::kShortBody) reply.body.pop_back();
    if (b == Behaviour::kCloseMidBody) reply.mode = Reply::Mode::kCloseMidBody;
    if (b == Behaviour::kStall) reply.mode = Reply::Mode::kStallAtStart;
    if (b == Behaviour::kTwoLengths)
      reply.headers.emplace_back("Content-Length", std::to_string(reply.body.size() + 10));
    return reply;
  }

  std::mutex mutex_;
  std::string bytes_;
  std::string etag_ = "\"v1\"";
  std::atomic<Behaviour> behaviour_{Behaviour::kHonest};
  std::atomic<int> delay_ms_{0};
  LoopbackServer server_;
};

RangeOptions Blocks(std::size_t kept) {
  RangeOptions options;
  options.block_bytes = kBlock;
  options.cache_bytes = kept * kBlock;
  return options;
}

std::string ReadText(const RangeFile& file, std::uint64_t offset, std::size_t length) {
  std::string out(length, '\0');
  file.Read(offset, std::as_writable_bytes(std::span(out.data(), out.size())));
  return out;
}

std::string Range(std::uint64_t first, std::uint64_t last) {
  return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
}

TEST(RangeFileTest, AsksForEachMissingRunOfBlocksOnceWithIfMatch) {
  RangedFile server(9500);  // blocks 0-9, the last of 500 bytes
  const RangeFile file(server.Url(), Blocks(100));
  EXPECT_EQ(file.size(), 9500u);
  EXPECT_EQ(file.etag(), "\"v1\"");
  // Each read, and the ranges it asks for: kept blocks are never asked
  // again; missing neighbours go in one request, and a kept block between
  // two runs splits them.
  struct Case {
    std::uint64_t offset;
    std::size_t length;
    std::vector<std::string> ranges;
  };
  const Case cases[] = {
      {10, 20, {}},                                          // block 0, read by the open
      {1500, 2000, {Range(1000, 3999)}},                     // blocks 1-3
      {900, 3000, {}},                                       // 0-3, all kept
      {7000, 500, {Range(7000, 7999)}},                      // block 7
      {4000, 5500, {Range(4000, 6999), Range(8000, 9499)}},  // 4-6 and 8-9, around 7
  };
  std::size_t seen = 1;
  for (const Case& c : cases) {
    EXPECT_EQ(ReadText(file, c.offset, c.length), server.bytes().substr(c.offset, c.length))
        << c.offset;
    const auto asked = server.Asked();
    std::vector<std::string> ranges;
    for (std::size_t i = seen; i < asked.size(); ++i) {
      ranges.push_back(asked[i].first);
      EXPECT_EQ(asked[i].second, "\"v1\"") << asked[i].first;  // pinned
    }
    EXPECT_EQ(ranges, c.ranges) << c.offset;
    seen = asked.size();
  }
  EXPECT_EQ(server.Asked().front(), std::make_pair(Range(0, 999), std::string()));
  EXPECT_EQ(file.requests(), seen);
  EXPECT_THROW(ReadText(file, 9000, 501), Failure);  // past the end
}

TEST(RangeFileTest, KeepsAtMostItsBoundOfBlocks) {
  RangedFile server(5000);
  const RangeFile file(server.Url(), Blocks(2));
  // Kept: 0 (the open); then 1 and 2 push 0 out, the least recently used.
  ReadText(file, 1000, 10);
  ReadText(file, 2000, 10);
  const std::uint64_t before = file.requests();
  ReadText(file, 2000, 10);  // still kept
  EXPECT_EQ(file.requests(), before);
  EXPECT_EQ(ReadText(file, 0, 10), server.bytes().substr(0, 10));  // asked again
  EXPECT_EQ(file.requests(), before + 1);
}

TEST(RangeFileTest, ABlockManyThreadsMissIsAskedForOnce) {
  RangedFile server(5000);
  const RangeFile file(server.Url(), Blocks(100));
  server.Delay(200);  // every thread asks while the first request is under way
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      if (ReadText(file, 3000 + 10 * t, 10) == server.bytes().substr(3000 + 10 * t, 10)) ++right;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(right, 8);
  EXPECT_EQ(file.requests(), 2u);  // the open, and block 3 once
}

TEST(RangeFileTest, AChangedFileIsReportedAndNothingOfItIsRead) {
  RangedFile server(5000);
  const RangeFile file(server.Url(), Blocks(100));
  ReadText(file, 1000, 10);
  server.Change();
  EXPECT_THROW(ReadText(file, 2000, 10), Changed);
  // What was kept is of the pinned version; the new one is read by a new open.
  EXPECT_EQ(ReadText(file, 1000, 10), RangedFile(5000).bytes().substr(1000, 10));
  const RangeFile fresh(server.Url(), Blocks(100));
  EXPECT_EQ(fresh.etag(), "\"v2\"");
  EXPECT_EQ(ReadText(fresh, 2000, 10), server.bytes().substr(2000, 10));
}

TEST(RangeFileTest, ServersThatMisbehaveFailClearly) {
  platform::http::testing::SetTimeouts(std::chrono::milliseconds(1000),
                                       std::chrono::milliseconds(1000));
  struct Case {
    Behaviour behaviour;
    const char* says;
  };
  const Case cases[] = {
      {Behaviour::kWhole, "answered a Range request with the whole file (200)"},
      {Behaviour::kOtherRange, "not the range asked for"},
      {Behaviour::kShortBody, "not the range asked for"},
      {Behaviour::kCloseMidBody, "broke off"},
      {Behaviour::kTwoLengths, "broke off"},
      {Behaviour::kStall, "stalled"},
  };
  for (const Case& c : cases) {
    // At the open, and on a later read of a block not kept.
    RangedFile server(5000);
    const RangeFile file(server.Url(), Blocks(100));
    server.Set(c.behaviour);
    for (const bool opening : {true, false}) {
      try {
        if (opening)
          RangeFile(server.Url(), Blocks(100));
        else
          ReadText(file, 2000, 10);
        ADD_FAILURE() << c.says << " was taken";
      } catch (const Changed& e) {
        ADD_FAILURE() << c.says << ": " << e.what();
      } catch (const Failure& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(c.says), std::string::npos) << what;
        EXPECT_EQ(what.rfind(server.Url(), 0), 0u) << what;
      }
    }
  }
  RangedFile weak(5000);
  weak.Set(Behaviour::kWeakEtag);
  EXPECT_THROW(RangeFile(weak.Url(), Blocks(100)), Failure);
  platform::http::testing::ResetTimeouts();
}

}  // namespace
}  // namespace quilt::tool::remote
