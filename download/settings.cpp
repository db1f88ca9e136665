#include "download/settings.h"

#include "core/tile_request.h"
#include "quilt/quilt_config.h"

namespace quilt::download {
namespace {

struct Servers {
  std::array<std::string, kServerCount> satellite_base;
  std::array<std::string, kServerCount> map;
};

Servers BuildSettings() {
  Servers s{{QUILT_SATELLITE_SERVER_0, QUILT_SATELLITE_SERVER_1, QUILT_SATELLITE_SERVER_2,
             QUILT_SATELLITE_SERVER_3},
            {QUILT_MAP_SERVER_0, QUILT_MAP_SERVER_1, QUILT_MAP_SERVER_2, QUILT_MAP_SERVER_3}};
  for (std::string& url : s.satellite_base) url += core::kSatelliteRequestPath;
  return s;
}

// Set up at load, servers 0 to 3 in turn; released at unload.
Servers g_servers = BuildSettings();

}  // namespace

const std::string& SatelliteBaseUrl(int server) { return g_servers.satellite_base[server & 3]; }
const std::string& MapServerAddress(int server) { return g_servers.map[server & 3]; }

namespace for_testing {
void SetServerAddresses(const std::array<std::string, kServerCount>& satellite,
                        const std::array<std::string, kServerCount>& map) {
  g_servers.map = map;
  for (int i = 0; i < kServerCount; ++i)
    g_servers.satellite_base[i] = satellite[i] + std::string(core::kSatelliteRequestPath);
}
void ResetServerAddresses() { g_servers = BuildSettings(); }
}  // namespace for_testing

}  // namespace quilt::download
