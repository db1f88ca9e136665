// Slow sources never stall the server: an upstream that never answers (or
// answers late) and injected latency wait on the slow pool, apart from the
// event loops, so answers at hand still come at once, on connections old
// and new; a full pool answers 503, the deadline 504, and a connection's
// answers keep its requests' order.
//
// "At once" is not timed here: HttpClient gives up on a reply after 10 s,
// and a stalled upstream holds a request for its 30 s stall timeout, so a
// reply that waited behind a stalled one would never be read.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/tile_store.h"
#include "serve/faults.h"
#include "serve/synthetic_tile.h"
#include "serve/upstream_source.h"
#include "support/http_client.h"
#include "support/http_fixture.h"
#include "support/scratch.h"
#include "tools/serve/server_fixture.h"

namespace quilt::serve {
namespace {

using testing::HttpClient;
using testing::JpegBody;
using testing::LoopbackServer;

// The store's one tile, "tq" of zoom level 2, is what a proxy has at hand.
constexpr const char* kStored = "/kh?v=1&t=tq";

// Distinct tiles of zoom level 9 that no store holds: "t" and eight letters.
std::string Missing(int i) {
  std::string name = "t";
  for (int k = 0; k < 8; ++k) name += "qrst"[(i >> (2 * k)) & 3];
  return "/kh?v=1&t=" + name;
}

std::string GetLine(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n";
}

// Waits (a bounded number of short sleeps) until `done` holds.
template <typename Done>
bool Eventually(const Done& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class StallTest : public ServerFixture {
 protected:
  void SetUp() override {
    store_ = scratch_ / "store";
    ASSERT_TRUE(testing::WriteFile(store_ + "/2/tq.jpg", JpegBody()));
  }
  std::shared_ptr<const TileSource> Proxy(const LoopbackServer& upstream) {
    UpstreamOptions options;
    options.url_template = upstream.Address() + "/{name}";
    options.retries = 0;
    return MakeUpstreamSource(store_, options);
  }
  static ServeOptions Options() {
    ServeOptions options;
    options.threads = 2;
    options.drain_timeout_ms = 200;
    return options;
  }
  testing::ScratchDir scratch_;
  std::string store_;
};

// Hundreds of requests wait on a slow source, more than the workers' queues
// hold (2 workers x 16 answers) and some pipelined on one connection, while
// what needs no wait is answered: a stored tile of the proxy, TileJSON
// beside injected latency.
TEST_F(StallTest, AnswersAtHandComeWhileHundredsOfRequestsWait) {
  LoopbackServer upstream([](const testing::Request&) {
    testing::Reply reply;
    reply.mode = testing::Reply::Mode::kStallAtStart;
    return reply;
  });
  struct Case {
    const char* what;
    std::shared_ptr<const TileSource> source;
    std::string at_hand;  // a target answered 200 without waiting
    std::string body;     // its body; empty: not compared
  };
  FaultOptions latency;
  latency.latency_ms = 600'000;
  const Case cases[] = {
      {"stalled upstream", Proxy(upstream), kStored, JpegBody()},
      {"latency", MakeFaultySource(MakeSyntheticSource(), latency), "/satellite.json", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    upstream.Clear();
    ServeOptions options = Options();
    options.slow_threads = 4;
    options.slow_queue = 1000;
    options.slow_deadline_ms = 600'000;
    Start(c.source, options);

    HttpClient before(port_);
    ASSERT_TRUE(before.connected());
    ASSERT_EQ(before.Get(c.at_hand).status, 200);

    std::vector<std::unique_ptr<HttpClient>> waiting;
    for (int i = 0; i < 200; ++i) {
      waiting.push_back(std::make_unique<HttpClient>(port_));
      ASSERT_TRUE(waiting.back()->Send(GetLine(Missing(i))));
    }
    // One connection pipelines more than a worker queues, a stored tile last:
    // it waits behind them.
    HttpClient pipelined(port_);
    std::string burst;
    for (int i = 200; i < 240; ++i) burst += GetLine(Missing(i));
    ASSERT_TRUE(pipelined.Send(burst + GetLine(c.at_hand)));
    if (c.at_hand == kStored) {
      // Every slow thread is held by an upstream request that never ends.
      EXPECT_TRUE(Eventually([&] { return upstream.RequestCount() >= 4; }));
    }

    for (int round = 0; round < 3; ++round) {
      const auto reply = before.Get(c.at_hand);
      EXPECT_EQ(reply.status, 200) << "the connection opened before";
      if (!c.body.empty()) {
        EXPECT_EQ(reply.body, c.body);
      }
    }
    // New connections go to each worker in turn.
    for (int i = 0; i < 8; ++i) {
      HttpClient fresh(port_);
      const auto reply = fresh.Get(c.at_hand);
      EXPECT_EQ(reply.status, 200) << "new connection " << i;
      if (!c.body.empty()) {
        EXPECT_EQ(reply.body, c.body);
      }
    }
    // The pool is bounded: no more upstream requests than slow threads.
    if (c.at_hand == kStored) {
      EXPECT_EQ(upstream.RequestCount(), 4u);
    }
    server_->Stop();
    server_.reset();
  }
}

// One slow thread and room for two more requests: with it held by a stalled
// upstream, of five more requests two wait and three are refused at once;
// the three that waited (the held one too) meet the deadline.
TEST_F(StallTest, AFullSlowQueueAnswers503AndTheDeadline504) {
  LoopbackServer upstream([](const testing::Request&) {
    testing::Reply reply;
    reply.mode = testing::Reply::Mode::kStallAtStart;
    return reply;
  });
  ServeOptions options = Options();
  options.slow_threads = 1;
  options.slow_queue = 2;
  options.slow_deadline_ms = 1500;
  Start(Proxy(upstream), options);
  std::vector<std::unique_ptr<HttpClient>> clients;
  clients.push_back(std::make_unique<HttpClient>(port_));
  ASSERT_TRUE(clients.back()->Send(GetLine(Missing(0))));
  ASSERT_TRUE(Eventually([&] { return upstream.RequestCount() == 1; }));
  for (int i = 1; i <= 5; ++i) {
    clients.push_back(std::make_unique<HttpClient>(port_));
    ASSERT_TRUE(clients.back()->Send(GetLine(Missing(i))));
  }
  std::map<int, int> statuses;
  for (auto& client : clients) {
    const auto reply = client->Read();
    ++statuses[reply.status];
    if (reply.status == 503) {
      EXPECT_EQ(reply.Header("retry-after"), "1");
      EXPECT_EQ(reply.body, "too many requests wait for the tile source\n");
    } else if (reply.status == 504) {
      EXPECT_EQ(reply.body, "the tile source took too long\n");
    }
    EXPECT_FALSE(reply.close) << reply.status;
  }
  EXPECT_EQ(statuses, (std::map<int, int>{{503, 3}, {504, 3}}));
  // The connections go on; a stored tile needs no slow thread.
  for (auto& client : clients) EXPECT_EQ(client->Get(kStored).status, 200);
  EXPECT_EQ(upstream.RequestCount(), 1u);
}

// An upstream that answers after the deadline: the client has its 504 and
// then the answers to its later requests in order; the late reply is
// dropped, but the tile it brought is stored and served. Clients that leave
// while their request waits cost nothing.
TEST_F(StallTest, LateRepliesAreDroppedAndTheirTilesKept) {
  LoopbackServer upstream([](const testing::Request&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    testing::Reply reply;
    reply.body = JpegBody(100);
    return reply;
  });
  ServeOptions options = Options();
  options.slow_deadline_ms = 200;
  Start(Proxy(upstream), options);
  const std::string late = Missing(1);
  HttpClient client(port_);
  ASSERT_TRUE(client.Send(GetLine(late) + GetLine(kStored)));
  const auto first = client.Read();
  EXPECT_EQ(first.status, 504);
  const auto second = client.Read();
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, JpegBody());
  // Two clients ask and leave at once.
  for (int i = 2; i <= 3; ++i) {
    HttpClient leaving(port_);
    ASSERT_TRUE(leaving.Send(GetLine(Missing(i))));
  }
  // The fetch goes on past the deadline and stores the tile (zoom level 9).
  const auto stored = [&](int i) {
    const std::string target = Missing(i);
    const std::string name = target.substr(target.find("t=") + 2);
    return std::filesystem::exists(core::TilePath(store_, 9, name, core::kSatelliteExtension));
  };
  ASSERT_TRUE(Eventually([&] { return stored(1) && stored(2) && stored(3); }));
  // Whatever became of the late reply, the next answers are the requests'.
  const auto again = client.Get(kStored);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, JpegBody());
  const auto now_stored = client.Get(late);
  EXPECT_EQ(now_stored.status, 200);
  EXPECT_EQ(now_stored.body, JpegBody(100));
  EXPECT_EQ(upstream.RequestCount(), 3u);
}

}  // namespace
}  // namespace quilt::serve
