#include "serve/responder.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/served_file.h"
#include "serve/ogc.h"
#include "serve/routes.h"
#include "serve/transcode.h"
#include "serve/viewer.h"

namespace quilt::serve {
namespace {

constexpr const char* kAllow = "GET, HEAD, OPTIONS";

// What every part of one answer looks at.
struct Call {
  const ServeOptions& options;
  std::string_view origin;  // the request's Origin; empty: none
  bool head_only = false;   // HEAD: fields without a body
  bool transcoded = false;  // a tile is asked for converted (serve/transcode.h)
  std::string_view if_none_match = {};
};

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const char* AssetType(const std::string& name) {
  auto ends = [&](const char* suffix) {
    const size_t n = std::strlen(suffix);
    return name.size() >= n && name.compare(name.size() - n, n, suffix) == 0;
  };
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".png")) return "image/png";
  if (ends(".map")) return "application/json";
  return "application/octet-stream";
}

// The CORS fields: any origin, the one origin allowed (the answer then
// varies by Origin), or none. False when the request's origin is not allowed.
bool AddCors(Response& r, const Call& call) {
  const std::string& allowed = call.options.cors;
  if (allowed.empty()) return false;
  if (allowed != "*") {
    r.headers.emplace_back("Vary", "Origin");
    if (call.origin != allowed) return false;
  }
  r.headers.emplace_back("Access-Control-Allow-Origin", allowed);
  r.headers.emplace_back("Access-Control-Expose-Headers", "ETag, Content-Range, Content-Length");
  return true;
}

// A response with the fields every answer carries.
Response Start(int status, const Call& call) {
  Response r;
  r.status = status;
  r.headers.reserve(12);  // a tile's answer has ten fields at most: one allocation
  AddCors(r, call);
  return r;
}

// The one plain-text answer: a status and a line saying why (no body for HEAD).
Response Plain(int status, const std::string& text, const Call& call) {
  Response r = Start(status, call);
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.headers.emplace_back("Content-Length", std::to_string(text.size() + 1));
  if (!call.head_only) r.body = text + "\n";
  return r;
}

// The first element of a list field, trimmed.
std::string_view First(std::string_view list) {
  list = list.substr(0, list.find(','));
  while (!list.empty() && (list.front() == ' ' || list.front() == '\t')) list.remove_prefix(1);
  while (!list.empty() && (list.back() == ' ' || list.back() == '\t')) list.remove_suffix(1);
  return list;
}

// Where the client reached the server: the public URL when given, else the
// scheme and host a proxy forwarded, else the Host, else the listening
// address. Only a well-formed host is ever echoed into a document.
std::string BaseUrl(const RequestHead& head, const Call& call, std::string_view listening) {
  if (!call.options.public_url.empty()) return call.options.public_url;
  std::string scheme = call.options.tls_cert.empty() ? "http" : "https";
  const std::string_view proto = First(head.forwarded_proto);
  if (SameName(proto, "https")) scheme = "https";
  std::string_view host = listening;
  if (IsHostPort(First(head.forwarded_host))) {
    host = First(head.forwarded_host);
  } else if (IsHostPort(head.host)) {
    host = head.host;
  }
  return scheme + "://" + std::string(host);
}

// The body of a route, or the answer that stands in for it.
struct Found {
  std::optional<TileBody> body;
  Response answer;     // without a body
  bool waits = false;  // the source has no reply at hand for the tile
  RouteLabel route = RouteLabel::kOther;
  KindLabel kind = KindLabel::kNone;
  bool negotiated = false;  // a tile's answer, which varies by Accept
};

// An answer of the OGC services that is no tile: a document or an exception.
Response Document(const OgcAnswer& ogc, const Call& call) {
  Response r = Start(ogc.status, call);
  r.headers.emplace_back("Content-Type", ogc.content_type);
  r.headers.emplace_back("Content-Length", std::to_string(ogc.body.size()));
  if (!call.head_only) r.body = ogc.body;
  return r;
}

// The source's tile, as `ask` gives it, into body; false, with found's
// answer set, when there is none (`missing`, or a plain 404 without it, when
// the source lacks it), or with found.waits when the source has no reply at
// hand.
template <typename Ask>
bool SourceTile(const Ask& ask, const TileRequest& request, const OgcAnswer* missing,
                const Call& call, TileBody& body, Found& found) {
  // The web's routes only: the OGC services' requests name their format.
  found.negotiated = !call.options.transcode_type.empty() && missing == nullptr;
  TileRequest wanted = request;
  wanted.transcoded = found.negotiated && call.transcoded;
  if (wanted.transcoded) wanted.if_none_match = call.if_none_match;
  std::optional<SourceReply> asked = ask(wanted);
  if (!asked) {
    found.waits = true;
    return false;
  }
  SourceReply& reply = *asked;
  if (reply.drop) {
    // Closed unanswered, as a failing network would; answers queued
    // before this one still go out.
    found.answer.drop = true;
    return false;
  }
  if (!reply.tile) {
    if (reply.status == 0) {
      found.answer = missing ? Document(*missing, call) : Plain(404, "no such tile", call);
    } else {
      found.answer = Plain(reply.status, reply.reason, call);
      if (!reply.retry_after.empty())
        found.answer.headers.emplace_back("Retry-After", reply.retry_after);
    }
    return false;
  }
  body = std::move(*reply.tile);
  return true;
}

KindLabel LabelOf(TileKind kind) {
  return kind == TileKind::kSatellite ? KindLabel::kSatellite : KindLabel::kMap;
}

RouteLabel LabelOf(RouteKind kind) {
  switch (kind) {
    case RouteKind::kTile:
      return RouteLabel::kTile;
    case RouteKind::kTileJson:
      return RouteLabel::kTileJson;
    case RouteKind::kViewer:
      return RouteLabel::kViewer;
    case RouteKind::kLeaflet:
      return RouteLabel::kLeaflet;
    case RouteKind::kOgc:
      return RouteLabel::kOgc;
    case RouteKind::kMetrics:
      return RouteLabel::kMetrics;
    case RouteKind::kHealth:
      return RouteLabel::kHealth;
    case RouteKind::kReady:
      return RouteLabel::kReady;
    case RouteKind::kNotFound:
      return RouteLabel::kUnknown;
    case RouteKind::kBad:
      return RouteLabel::kBad;
  }
  return RouteLabel::kOther;
}

bool IsOperational(RouteKind kind) {
  return kind == RouteKind::kMetrics || kind == RouteKind::kHealth || kind == RouteKind::kReady;
}

// What monitors read: never stored by a cache between.
Response Operational(int status, const std::string& text, const char* type, const Call& call) {
  Response r = Start(status, call);
  r.headers.emplace_back("Content-Type", type);
  r.headers.emplace_back("Content-Length", std::to_string(text.size()));
  r.headers.emplace_back("Cache-Control", "no-store");
  if (!call.head_only) r.body = text;
  return r;
}

// `ask` gives the source's reply to a tile request, or nothing when it would
// have to wait for it.
template <typename Ask>
Found Lookup(const RequestHead& head, const TileSource& source, const Call& call,
             std::string_view listening, const Ask& ask) {
  Found found;
  const Route route = ParseRoute(head.target);
  found.route = LabelOf(route.kind);
  if (route.kind == RouteKind::kTile) found.kind = LabelOf(route.tile.kind);
  if (route.kind == RouteKind::kTileJson) found.kind = LabelOf(route.json_kind);
  if (call.options.operations_only && !IsOperational(route.kind)) {
    found.route = RouteLabel::kUnknown;
    found.kind = KindLabel::kNone;
    found.answer = Plain(404, "only /metrics, /health and /ready here", call);
    return found;
  }
  TileBody body;
  switch (route.kind) {
    case RouteKind::kBad:
      found.answer = Plain(400, route.reason, call);
      return found;
    case RouteKind::kNotFound:
      found.answer = Plain(404, "no such tile", call);
      return found;
    case RouteKind::kHealth:
      found.answer = Operational(200, "ok\n", "text/plain; charset=utf-8", call);
      return found;
    case RouteKind::kReady: {
      const std::string why = source.Unready();
      found.answer = Operational(why.empty() ? 200 : 503, why.empty() ? "ready\n" : why + "\n",
                                 "text/plain; charset=utf-8", call);
      return found;
    }
    case RouteKind::kMetrics:
      if (!call.options.metrics || !call.options.metrics_page) {
        found.answer = Plain(404, "no metrics here", call);
      } else {
        found.answer = Operational(200, call.options.metrics->Render(),
                                   "text/plain; version=0.0.4; charset=utf-8", call);
      }
      return found;
    case RouteKind::kViewer:
      body.bytes = ViewerPage();
      body.content_type = "text/html; charset=utf-8";
      body.etag = ViewerEtag();
      break;
    case RouteKind::kLeaflet: {
      const std::string& folder = call.options.leaflet_dir;
      platform::File file =
          folder.empty() ? platform::File() : platform::OpenPlainRead(folder + "/" + route.asset);
      const std::optional<platform::FileStatus> status = platform::StatusOf(file);
      if (!status) {
        found.answer = Plain(404, "no such file", call);
        return found;
      }
      body.size = static_cast<uint64_t>(status->size);
      body.content_type = AssetType(route.asset);
      body.etag = "\"l" + std::to_string(status->inode) + "-" + std::to_string(status->size) + "-" +
                  std::to_string(status->modified_ns) + "\"";
      body.last_modified = status->modified_ns / 1000000000;
      body.file = std::make_shared<const platform::File>(std::move(file));
      break;
    }
    case RouteKind::kTileJson: {
      // A kind the source holds no tile of has no layer to describe.
      const std::optional<Extent> coverage = source.Coverage(route.json_kind);
      if (!coverage) {
        found.answer = Plain(404, "no tiles of this kind", call);
        return found;
      }
      body.bytes =
          TileJson(route.json_kind, coverage, BaseUrl(head, call, listening), route.json_scale);
      body.content_type = "application/json";
      break;
    }
    case RouteKind::kTile:
      if (!SourceTile(ask, route.tile, nullptr, call, body, found)) return found;
      break;
    case RouteKind::kOgc: {
      OgcAnswer ogc = AnswerOgc(head.target, source, BaseUrl(head, call, listening));
      if (ogc.tile) {
        if (!SourceTile(ask, *ogc.tile, ogc.missing, call, body, found)) return found;
      } else if (ogc.status != 200) {
        found.answer = Document(ogc, call);
        return found;
      } else {
        body.bytes = std::move(ogc.body);
        body.content_type = ogc.content_type;
      }
      break;
    }
  }
  found.body = std::move(body);
  return found;
}

// The Last-Modified text of a time, made again only when the time differs
// from this thread's last: answers in a row mostly name one file's time.
const std::string& LastModified(int64_t seconds) {
  thread_local int64_t made = -1;
  thread_local std::string text;
  if (seconds != made) {
    text = HttpDate(seconds);
    made = seconds;
  }
  return text;
}

// A body as the validators and the range of the request leave it.
Response Entity(const RequestHead& head, TileBody body, const Call& call) {
  const uint64_t size = body.length();
  // Validators: an entity tag list wins over a date.
  bool not_modified = false;
  if (!head.if_none_match.empty()) {
    not_modified = !body.etag.empty() && EtagListMatches(head.if_none_match, body.etag);
  } else if (!head.if_modified_since.empty() && body.last_modified >= 0) {
    const auto since = ParseHttpDate(head.if_modified_since);
    not_modified = since && body.last_modified <= *since;
  }
  ByteRange range;
  RangeStatus range_status = RangeStatus::kIgnore;
  if (!not_modified && !head.range.empty()) {
    // If-Range with another tag (or a date) asks for the whole body.
    const bool range_valid = head.if_range.empty() || head.if_range == body.etag;
    if (range_valid) range_status = ParseRange(head.range, size, range);
  }
  int status = 200;
  if (not_modified) {
    status = 304;
  } else if (range_status == RangeStatus::kSatisfiable) {
    status = 206;
  } else if (range_status == RangeStatus::kUnsatisfiable) {
    status = 416;
  }

  Response r = Start(status, call);
  if (!body.etag.empty()) r.headers.emplace_back("ETag", std::move(body.etag));
  if (body.last_modified >= 0)
    r.headers.emplace_back("Last-Modified", LastModified(body.last_modified));
  if (!body.cache_control.empty())
    r.headers.emplace_back("Cache-Control", std::move(body.cache_control));
  else if (call.options.max_age >= 0)
    r.headers.emplace_back("Cache-Control",
                           "public, max-age=" + std::to_string(call.options.max_age));
  if (body.age >= 0) r.headers.emplace_back("Age", std::to_string(body.age));
  if (body.stale) r.headers.emplace_back("Warning", "110 - \"Response is Stale\"");
  if (status == 304) return r;
  if (status == 416) {
    r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    r.headers.emplace_back("Content-Length", "0");
    return r;
  }
  uint64_t first = 0, length = size;
  if (status == 206) {
    first = range.first;
    length = range.last - range.first + 1;
    r.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                std::to_string(range.last) + "/" +
                                                std::to_string(size));
  }
  r.headers.emplace_back("Content-Type", body.content_type);
  r.headers.emplace_back("Accept-Ranges", "bytes");
  r.headers.emplace_back("Content-Length", std::to_string(length));
  if (call.head_only) return r;
  if (body.file) {
    r.file = std::move(body.file);
    if (body.mapped) r.mapped = body.mapped + first;
    r.file_size = body.file_size;
    r.offset = body.offset + first;
    r.length = length;
  } else if (status == 206) {
    r.body = body.bytes.substr(static_cast<size_t>(first), static_cast<size_t>(length));
  } else {
    r.body = std::move(body.bytes);
  }
  return r;
}

// The answer to a whole request head, or nothing when `ask` has no reply
// at hand for its tile.
template <typename Ask>
std::optional<Response> RespondAsking(const RequestHead& head, const TileSource& source,
                                      const ServeOptions& options, std::string_view listening,
                                      const Ask& ask) {
  const bool close = !head.keep_alive;
  const Call call{options, head.origin, head.method == "HEAD",
                  !options.transcode_type.empty() && Accepts(head.accept, options.transcode_type),
                  head.if_none_match};
  if (head.method == "OPTIONS") {
    Response r;
    r.status = 204;
    r.headers.emplace_back("Allow", kAllow);
    // A preflight: what a cross-origin GET may send.
    if (AddCors(r, call)) {
      r.headers.emplace_back("Access-Control-Allow-Methods", "GET, HEAD");
      r.headers.emplace_back("Access-Control-Allow-Headers",
                             "Range, If-None-Match, If-Modified-Since");
      r.headers.emplace_back("Access-Control-Max-Age", "86400");
    }
    // A body is never read, so the stream can't go on after one.
    r.close = close || head.has_body;
    return r;
  }
  if (head.method != "GET" && !call.head_only) {
    // Whatever the method carries is left unread: the connection ends.
    Response r = Plain(405, "only GET, HEAD and OPTIONS", call);
    r.headers.emplace_back("Allow", kAllow);
    r.close = true;
    return r;
  }
  if (head.has_body) {
    Response r = Plain(413, "a request here carries no body", call);
    r.close = true;
    return r;
  }
  Found found = Lookup(head, source, call, listening, ask);
  if (found.waits) return std::nullopt;
  Response r = found.body ? Entity(head, std::move(*found.body), call) : std::move(found.answer);
  if (found.negotiated) {
    // One Vary field, which caches read whole: Origin's too when CORS adds it.
    auto vary = std::find_if(r.headers.begin(), r.headers.end(),
                             [](const auto& field) { return field.first == "Vary"; });
    if (vary == r.headers.end()) {
      r.headers.emplace_back("Vary", "Accept");
    } else {
      vary->second += ", Accept";
    }
  }
  r.close = r.close || r.drop || close;
  r.route = found.route;
  r.kind = found.kind;
  return r;
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [field, value] : headers)
    if (SameName(field, name)) return value;
  return std::string();
}

Response Respond(const RequestHead& head, const TileSource& source, const ServeOptions& options,
                 std::string_view listening) {
  return *RespondAsking(head, source, options, listening, [&](const TileRequest& request) {
    return std::optional<SourceReply>(source.Reply(request));
  });
}

std::optional<Response> TryRespond(const RequestHead& head, const TileSource& source,
                                   const ServeOptions& options, std::string_view listening,
                                   TileRequest& waiting) {
  return RespondAsking(head, source, options, listening, [&](const TileRequest& request) {
    std::optional<SourceReply> reply = source.TryReply(request);
    if (!reply) waiting = request;
    return reply;
  });
}

Response RespondWith(const RequestHead& head, SourceReply reply, const TileSource& source,
                     const ServeOptions& options, std::string_view listening) {
  return *RespondAsking(head, source, options, listening, [&](const TileRequest&) {
    return std::optional<SourceReply>(std::move(reply));
  });
}

Response Refuse(HeadStatus status, const std::string& reason, const ServeOptions& options) {
  const Call call{options, {}, false};
  Response r;
  switch (status) {
    case HeadStatus::kTooLarge:
      r = Plain(431, "request head too large", call);
      break;
    case HeadStatus::kTargetLong:
      r = Plain(414, "request target too long", call);
      break;
    case HeadStatus::kBadVersion:
      r = Plain(505, "HTTP/1.0 and HTTP/1.1 only", call);
      break;
    default:
      r = Plain(400, reason, call);
      break;
  }
  // The stream can't be framed past a bad head.
  r.close = true;
  return r;
}

}  // namespace quilt::serve
