// What `quilt serve` answers to one request, apart from the connection: a
// pure function of the request head, the tile source and the options, so
// every status and header is tested without a socket. The server
// (serve/server.h) frames the answer, adds Server, Date and Connection, and
// sends it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "serve/http.h"
#include "serve/metrics.h"
#include "serve/server.h"
#include "serve/tile_source.h"

namespace quilt::serve {

struct Response {
  int status = 200;
  // Header fields in order; the names are literals.
  std::vector<std::pair<std::string_view, std::string>> headers;
  std::string body;
  std::shared_ptr<const platform::File> file;  // set: the body is file[offset, offset + length)
  const std::byte* mapped = nullptr;  // with file, when set: those bytes, while file is held
  int64_t file_size = -1;             // with file: its size at the look-up; -1: unknown
  uint64_t offset = 0;
  uint64_t length = 0;
  bool close = false;  // the connection ends after this answer
  bool drop = false;   // no answer at all: the connection ends unanswered
  // What the metrics count it under.
  RouteLabel route = RouteLabel::kOther;
  KindLabel kind = KindLabel::kNone;

  uint64_t BodySize() const { return file ? length : body.size(); }
  // The value of a header field (names compare without case); empty when absent.
  std::string Header(std::string_view name) const;
};

// The answer to a whole request head. listening is the "host:port" the
// server is reached at when the request names no usable one.
Response Respond(const RequestHead& head, const TileSource& source, const ServeOptions& options,
                 std::string_view listening);

// As Respond, but never waits on the source: nothing when the head asks
// for a tile the source has no reply at hand for (TileSource::TryAnswer);
// `waiting` is then that tile's request, and RespondWith answers the head
// once Answer gave its reply.
std::optional<Response> TryRespond(const RequestHead& head, const TileSource& source,
                                   const ServeOptions& options, std::string_view listening,
                                   TileRequest& waiting);
Response RespondWith(const RequestHead& head, SourceReply reply, const TileSource& source,
                     const ServeOptions& options, std::string_view listening);

// The answer to a head that could not be parsed (anything but kComplete or
// kIncomplete); reason is the parser's. The connection ends after it.
Response Refuse(HeadStatus status, const std::string& reason, const ServeOptions& options);

}  // namespace quilt::serve
