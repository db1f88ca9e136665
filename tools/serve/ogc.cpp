/*
 * Routes a request to one of the OGC services by its path alone, once the authority is stripped
 * and the query cut off. OGC API paths never have their query parsed, and WMTS takes whatever path
 * is left, so IsOgcPath is the test that belongs before AnswerOgc.
 */
#include "serve/ogc.h"

#include "serve/ogc_common.h"
#include "serve/wms.h"

namespace quilt::serve {
namespace {

// The slash test keeps /ogcx out of /ogc, while /ogc and /ogc/x are in.
bool Within(std::string_view path, std::string_view folder) {
  return path == folder || (path.size() > folder.size() &&
                            path.substr(0, folder.size()) == folder && path[folder.size()] == '/');
}

}  // namespace

bool IsOgcPath(std::string_view path) {
  return Within(path, "/wmts") || path == "/wms" || Within(path, "/ogc");
}

OgcAnswer AnswerOgc(std::string_view target, const TileSource& source, const std::string& base) {
  target = StripAuthority(target);
  const size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  if (Within(path, "/ogc")) return AnswerOgcApi(path, source, base);
  auto params = ParseKvp(query);
  if (!params) params.emplace();  // a malformed query counts as none
  if (path == "/wms") return AnswerWms(*params, source, base);
  return AnswerWmts(path, *params, source, base);
}

}  // namespace quilt::serve
