// The HTTP session: proxy string, credentials header, Base64, and what a
// download writes for each kind of response.
#include "download/httpex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/limits.h"
#include "platform/faults.h"
#include "platform/file.h"
#include "test_env.h"

namespace quilt::download {
namespace {

using testing::DownloadTest;
using testing::Entries;
using testing::JpegBody;
using testing::LoopbackServer;
using testing::PngBody;
using testing::ReadFile;
using testing::Reply;
using testing::Request;
using testing::WriteFile;

TEST(EncodeBase64, Rfc4648Vectors) {
  const struct {
    std::string text, encoded;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {":", "Og=="},
      // Bytes count as unsigned: FF FE FD = 111111 111111 111011 111101.
      {"\xFF\xFE\xFD", "//79"},
      // The Basic credentials example of RFC 7617.
      {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
  };
  for (const auto& c : cases) EXPECT_EQ(THTTPEX::EncodeBase64(c.text), c.encoded) << c.text;
}

TEST(THTTPEX, ProxyConfigurationString) {
  const struct {
    const char* config;
    const char *host, *port, *user, *password;
    const char* proxy_text;  // what the session connects through; "" is direct
  } cases[] = {
      {"", "", "0", "", "", ""},
      {"0", "", "0", "", "", ""},
      // Host and port with no ":" after the port: the port is not taken.
      {"proxy:8080", "proxy", "0", "", "", "proxy:0"},
      {"proxy:", "proxy", "0", "", "", "proxy:0"},
      {"proxy:8080:", "proxy", "8080", "", "", "proxy:8080"},
      // A user without the fourth field is dropped.
      {"proxy:8080:user", "proxy", "8080", "", "", "proxy:8080"},
      {"proxy:8080:user:", "proxy", "8080", "user", "", "proxy:8080"},
      {"proxy:8080:user:pa:ss:", "proxy", "8080", "user", "pa:ss:", "proxy:8080"},
      // An empty host is a direct connection, whatever else was parsed.
      {":8080:user:pw", "", "8080", "user", "pw", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    const THTTPEX http(c.config);
    EXPECT_EQ(http.FFileName, "");
    EXPECT_EQ(http.FProxyHost, c.host);
    EXPECT_EQ(http.FProxyPort, c.port);
    EXPECT_EQ(http.FProxyUser, c.user);
    EXPECT_EQ(http.FProxyPassword, c.password);
    EXPECT_EQ(http.FProxyAuthorization,
              "Proxy-Authorization: Basic " +
                  THTTPEX::EncodeBase64(std::string(c.user) + ":" + c.password));
    ASSERT_NE(http.FInternet, nullptr);
    EXPECT_EQ(http.FInternet->Proxy(), c.proxy_text);
  }
}

class SessionTest : public DownloadTest {
 protected:
  std::string Url(const std::string& path = "/tile") const { return server_.Address() + path; }
};

// Each response, once into a fresh path and once over an older tile.
TEST_F(SessionTest, DownloadKeepsOnlyWholeTileBodies) {
  const struct {
    const char* what;
    Reply reply;
    int expected;
  } cases[] = {
      {"JPEG with JFIF segment", {200, JpegBody(), {}, Reply::Mode::kWhole}, 0},
      {"PNG into a .jpg path", {200, PngBody(), {}, Reply::Mode::kWhole}, 0},
      // Longer than one 30720-byte read: read whole.
      {"100 KB JPEG", {200, JpegBody(100'000), {}, Reply::Mode::kWhole}, 0},
      {"JPEG at the size bound",
       {200, JpegBody(core::kMaxDownloadBytes), {}, Reply::Mode::kWhole},
       0},
      // The status code is not examined; the signature is the only test.
      {"404 with a JPEG body", {404, JpegBody(), {}, Reply::Mode::kWhole}, 0},
      {"JPEG without JFIF (FF D8 FF E1)",
       {200, std::string("\xFF\xD8\xFF\xE1", 4) + std::string(60, 'x'), {}, Reply::Mode::kWhole},
       -1},
      {"empty body", {200, "", {}, Reply::Mode::kWhole}, -1},
      {"three bytes of a JPEG", {200, std::string("\xFF\xD8\xFF", 3), {}, Reply::Mode::kWhole}, -1},
      {"HTML page", {200, "<html>no tile</html>", {}, Reply::Mode::kWhole}, -1},
      {"JPEG one byte past the bound",
       {200, JpegBody(core::kMaxDownloadBytes + 1), {}, Reply::Mode::kWhole},
       -1},
      {"connection closed mid-body", {200, JpegBody(100'000), {}, Reply::Mode::kCloseMidBody}, -1},
      // The server sends the body's own length (2011) first; a second,
      // different one makes the length unknowable, a repeated one doesn't.
      {"Content-Length 2011, then 100",
       {200, JpegBody(2011), {{"Content-Length", "100"}}, Reply::Mode::kWhole},
       -1},
      {"Content-Length 2011, then 2000",
       {200, JpegBody(2011), {{"Content-Length", "2000"}}, Reply::Mode::kWhole},
       -1},
      {"Content-Length 2011, then the list 2011, 100",
       {200, JpegBody(2011), {{"Content-Length", "2011, 100"}}, Reply::Mode::kWhole},
       -1},
      {"Content-Length 2011 twice",
       {200, JpegBody(2011), {{"Content-Length", "2011"}}, Reply::Mode::kWhole},
       0},
  };
  std::filesystem::create_directory(root_ / "3");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Serve(c.reply);
    for (const bool older_tile : {false, true}) {
      const std::filesystem::path tile = root_ / "3" / "tqr.jpg";
      std::filesystem::remove(tile);
      if (older_tile) WriteFile(tile, "older tile");
      THTTPEX http("");
      http.SetFileName(tile.string());
      EXPECT_EQ(http.DownloadToFile(Url()) ? 0 : -1, c.expected);
      EXPECT_EQ(http.FFileName, tile.string());
      if (c.expected == 0) {
        EXPECT_EQ(ReadFile(tile), c.reply.body);
      } else if (older_tile) {
        EXPECT_EQ(ReadFile(tile), "older tile");
      } else {
        EXPECT_FALSE(std::filesystem::exists(tile));
      }
      // No temporary file is left beside the tile.
      EXPECT_EQ(Entries(root_ / "3").size(), std::filesystem::exists(tile) ? 1u : 0u);
    }
  }
}

// A forced re-fetch replaces the tile in one step: a write that fails or
// comes up short at any point leaves the older tile byte for byte and no
// other file in the zoom folder, and a reader that holds the older tile open
// reads the older bytes, whether the re-fetch failed or succeeded.
TEST_F(SessionTest, AReFetchWhoseWriteFailsLeavesTheOlderTile) {
  namespace faults = platform::faults;
  const std::string older = JpegBody(5000);
  const std::string newer = PngBody(70'000);
  Serve({200, newer, {}, Reply::Mode::kWhole});
  const std::filesystem::path folder = root_ / "5";
  const std::filesystem::path tile = folder / "tqrst.jpg";
  std::filesystem::create_directory(folder);
  const auto fetch = [&] {
    THTTPEX http("");
    http.SetFileName(tile.string());
    return http.DownloadToFile(Url());
  };
  // Reads the whole file behind a descriptor from its start.
  const auto read_all = [](int fd) {
    std::string bytes(100'000, '\0');
    const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), 0);
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
  };

  WriteFile(tile, older);
  faults::Disarm();
  ASSERT_TRUE(fetch());
  const std::int64_t writes = faults::Count();
  ASSERT_GE(writes, 1);
  for (const faults::Fault fault : {faults::Fault::kFail, faults::Fault::kShort}) {
    for (std::int64_t n = 1; n <= writes; ++n) {
      SCOPED_TRACE("write " + std::to_string(n) +
                   (fault == faults::Fault::kFail ? " fails" : " short"));
      WriteFile(tile, older);
      const int reader = ::open(tile.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(reader, 0);
      faults::Arm(n, fault);
      EXPECT_FALSE(fetch());
      faults::Disarm();
      EXPECT_EQ(ReadFile(tile), older);
      EXPECT_EQ(Entries(folder), std::vector<std::string>{"tqrst.jpg"});
      EXPECT_EQ(read_all(reader), older);
      ::close(reader);
    }
  }
  WriteFile(tile, older);
  const int reader = ::open(tile.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_TRUE(fetch());
  EXPECT_EQ(ReadFile(tile), newer);
  EXPECT_EQ(read_all(reader), older);
  EXPECT_EQ(Entries(folder), std::vector<std::string>{"tqrst.jpg"});
  ::close(reader);
}

// A server that goes silent, or sends a byte now and then (fewer than the
// minimum a stall period must carry), fails the download after the stall
// timeout and leaves the older tile as it was.
TEST_F(SessionTest, StalledServerFails) {
  for (const Reply::Mode mode :
       {Reply::Mode::kStallAtStart, Reply::Mode::kStallMidBody, Reply::Mode::kTrickle}) {
    Serve({200, JpegBody(100'000), {}, mode});
    const std::filesystem::path tile = root_ / "tile.jpg";
    WriteFile(tile, "older tile");
    THTTPEX http("");
    http.SetFileName(tile.string());
    EXPECT_FALSE(http.DownloadToFile(Url()));
    EXPECT_EQ(ReadFile(tile), "older tile");
    EXPECT_EQ(Entries(root_).size(), 1u);
  }
}

TEST_F(SessionTest, FailsWhenNothingAnswersOrTheTileCannotBeWritten) {
  Serve({200, JpegBody(), {}, Reply::Mode::kWhole});
  THTTPEX http("");
  // A folder that does not exist.
  http.SetFileName((root_ / "missing" / "tile.jpg").string());
  EXPECT_FALSE(http.DownloadToFile(Url()));
  EXPECT_EQ(server_.RequestCount(), 1u);

  // A port where nothing listens: take one from a server that is gone.
  std::string dead;
  {
    const LoopbackServer gone;
    dead = gone.Address();
  }
  http.SetFileName((root_ / "tile.jpg").string());
  EXPECT_FALSE(http.DownloadToFile(dead + "/tile"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "tile.jpg"));

  // A tile held open elsewhere, without sharing, is not replaced.
  const std::filesystem::path held = root_ / "held.jpg";
  WriteFile(held, "older tile");
  {
    const platform::File holder = platform::OpenExclusive(held.string(), platform::Access::kRead);
    ASSERT_TRUE(holder.IsOpen());
    http.SetFileName(held.string());
    EXPECT_FALSE(http.DownloadToFile(Url()));
    EXPECT_EQ(ReadFile(held), "older tile");
  }
  EXPECT_TRUE(http.DownloadToFile(Url()));
  EXPECT_EQ(ReadFile(held), JpegBody());

  // A read-only tile can't be opened for writing, so it is not replaced (no
  // write permission bits count as read-only for root too).
  const std::filesystem::path read_only = root_ / "read-only.jpg";
  WriteFile(read_only, "older tile");
  std::filesystem::permissions(read_only, std::filesystem::perms::owner_read |
                                              std::filesystem::perms::group_read |
                                              std::filesystem::perms::others_read);
  http.SetFileName(read_only.string());
  EXPECT_FALSE(http.DownloadToFile(Url()));
  EXPECT_EQ(ReadFile(read_only), "older tile");

  // A dead session answers -1 without going to the network.
  THTTPEX dead_session("");
  dead_session.FInternet.reset();
  dead_session.SetFileName((root_ / "tile.jpg").string());
  EXPECT_FALSE(dead_session.DownloadToFile(Url()));
  EXPECT_EQ(server_.RequestCount(), 4u);
}

TEST_F(SessionTest, FollowsPlainHttpRedirectsUpToTheBound) {
  server_.SetHandler([&](const Request& request) -> Reply {
    if (request.path == "/moved") return {302, "", {{"Location", "/tile"}}, Reply::Mode::kWhole};
    if (request.path == "/loop") return {302, "", {{"Location", "/loop"}}, Reply::Mode::kWhole};
    if (request.path == "/file")
      return {302, "", {{"Location", "file:///etc/hostname"}}, Reply::Mode::kWhole};
    return {200, JpegBody(), {}, Reply::Mode::kWhole};
  });
  THTTPEX http("");
  http.SetFileName((root_ / "tile.jpg").string());
  EXPECT_TRUE(http.DownloadToFile(Url("/moved")));
  EXPECT_EQ(ReadFile(root_ / "tile.jpg"), JpegBody());

  server_.Clear();
  EXPECT_FALSE(http.DownloadToFile(Url("/loop")));
  // The first request and one per redirect followed.
  EXPECT_EQ(server_.RequestCount(), static_cast<std::size_t>(platform::http::kMaxRedirects) + 1);

  // Only HTTP, also after a redirect.
  std::filesystem::remove(root_ / "tile.jpg");
  EXPECT_FALSE(http.DownloadToFile(Url("/file")));
  EXPECT_FALSE(std::filesystem::exists(root_ / "tile.jpg"));
  http.SetFileName((root_ / "tile.jpg").string());
  EXPECT_FALSE(http.DownloadToFile("file:///etc/hostname"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "tile.jpg"));
}

TEST_F(SessionTest, CredentialsGoOnlyToTheProxy) {
  LoopbackServer proxy([](const Request&) {
    return Reply{200, JpegBody(), {}, Reply::Mode::kWhole};
  });
  Serve({200, JpegBody(), {}, Reply::Mode::kWhole});
  const std::string tile = (root_ / "tile.jpg").string();
  // The tile server's address is never dialled through a proxy: nothing
  // listens at port 1.
  const std::string far_url = "http://127.0.0.1:1/kh?n=404&v=1&t=t";
  const struct {
    std::string config;
    std::string authorization;
  } cases[] = {
      // "user:pw" = 75 73 65 72 3A 70 77 -> dXNl cjpw dw==
      {proxy.HostPort() + ":user:pw", "Basic dXNlcjpwdw=="},
      // Empty credentials still send the Base64 form of ":".
      {proxy.HostPort() + ":", "Basic Og=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    proxy.Clear();
    THTTPEX http(c.config);
    http.SetFileName(tile);
    ASSERT_TRUE(http.DownloadToFile(far_url));
    ASSERT_TRUE(http.DownloadToFile(far_url));
    const auto requests = proxy.Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const Request& r : requests) {
      EXPECT_EQ(r.request_line, "GET " + far_url + " HTTP/1.1");
      EXPECT_TRUE(r.has_proxy_authorization);
      EXPECT_EQ(r.proxy_authorization, c.authorization);
      EXPECT_EQ(r.user_agent, kUserAgent);
    }
  }

  // Direct: origin-form target, no credentials, even with credentials parsed.
  THTTPEX direct(":8080:user:pw");
  direct.SetFileName(tile);
  ASSERT_TRUE(direct.DownloadToFile(Url("/kh?n=404&v=1&t=t")));
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request_line, "GET /kh?n=404&v=1&t=t HTTP/1.1");
  EXPECT_EQ(requests[0].host, server_.HostPort());
  EXPECT_EQ(requests[0].user_agent, kUserAgent);
  EXPECT_FALSE(requests[0].has_proxy_authorization);
}

// The library reads no environment: proxy variables change nothing.
TEST_F(SessionTest, ProxyEnvironmentIsIgnored) {
  LoopbackServer proxy([](const Request&) {
    return Reply{200, JpegBody(), {}, Reply::Mode::kWhole};
  });
  Serve({200, JpegBody(), {}, Reply::Mode::kWhole});
  const std::string env_proxy = proxy.Address();
  struct Env {
    Env(const std::string& proxy_url) {
      for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
        ::setenv(name, proxy_url.c_str(), 1);
      for (const char* name : {"no_proxy", "NO_PROXY"}) ::setenv(name, "*", 1);
    }
    ~Env() {
      for (const char* name :
           {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        ::unsetenv(name);
    }
  } env(env_proxy);

  THTTPEX direct("");
  direct.SetFileName((root_ / "tile.jpg").string());
  EXPECT_TRUE(direct.DownloadToFile(Url()));
  EXPECT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(proxy.RequestCount(), 0u);

  // no_proxy=* does not bypass the configured proxy.
  THTTPEX proxied(proxy.HostPort() + ":");
  proxied.SetFileName((root_ / "tile.jpg").string());
  EXPECT_TRUE(proxied.DownloadToFile(Url()));
  EXPECT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(proxy.RequestCount(), 1u);
}

}  // namespace
}  // namespace quilt::download

namespace quilt::download {
namespace {

// What the session tells of the last Get besides its body: the final status,
// that response's Retry-After, and why a failed Get failed.
TEST_F(SessionTest, TellsStatusRetryAfterAndWhyItFailed) {
  using platform::http::Failure;
  using platform::http::GetResult;
  const struct {
    const char* what;
    Reply reply;
    GetResult result;
    long status;
    std::string retry_after;
    Failure failure;
  } cases[] = {
      {"tile", {200, JpegBody(), {}, Reply::Mode::kWhole}, GetResult::kOk, 200, "", Failure::kNone},
      {"busy with delay seconds",
       {503, "busy", {{"Retry-After", "7"}}, Reply::Mode::kWhole},
       GetResult::kOk,
       503,
       "7",
       Failure::kNone},
      {"header name in another case",
       {429, "", {{"retry-AFTER", "Sun, 06 Nov 1994 08:49:37 GMT"}}, Reply::Mode::kWhole},
       GetResult::kOk,
       429,
       "Sun, 06 Nov 1994 08:49:37 GMT",
       Failure::kNone},
      {"cut mid-body",
       {200, JpegBody(100'000), {}, Reply::Mode::kCloseMidBody},
       GetResult::kFailed,
       200,
       "",
       Failure::kBroken},
      {"silent server",
       {200, JpegBody(), {}, Reply::Mode::kStallAtStart},
       GetResult::kFailed,
       0,
       "",
       Failure::kTimeout},
  };
  const auto session = platform::http::Session::Open("test", "");
  ASSERT_NE(session, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Serve(c.reply);
    EXPECT_EQ(session->Get(Url(), "", 1 << 20), c.result);
    EXPECT_EQ(session->Status(), c.status);
    EXPECT_EQ(session->RetryAfter(), c.retry_after);
    EXPECT_EQ(session->LastFailure(), c.failure);
  }
  // A redirect's Retry-After is not the final response's.
  server_.SetHandler([](const Request& request) {
    if (request.path == "/moved")
      return Reply{302, "", {{"Location", "/tile"}, {"Retry-After", "5"}}};
    return Reply{200, JpegBody(), {}};
  });
  EXPECT_EQ(session->Get(Url("/moved"), "", 1 << 20), GetResult::kOk);
  EXPECT_EQ(session->Status(), 200);
  EXPECT_EQ(session->RetryAfter(), "");

  // Nothing listens on a port just released.
  std::string closed;
  {
    LoopbackServer gone;
    closed = gone.Address();
  }
  EXPECT_EQ(session->Get(closed + "/tile", "", 1 << 20), GetResult::kFailed);
  EXPECT_EQ(session->Status(), 0);
  EXPECT_EQ(session->LastFailure(), Failure::kUnreachable);
}

}  // namespace
}  // namespace quilt::download
