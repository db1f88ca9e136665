/*
 * Holds the satellite and map server addresses in one table, filled during static initialisation
 * and read through the accessors. The test hooks overwrite that same table, so a reference handed
 * out earlier then shows the new address.
 */
#include "download/settings.h"

#include "core/tile_request.h"

namespace quilt::download {
namespace {

struct Servers {
  std::array<std::string, kServerCount> satellite;
  std::array<std::string, kServerCount> map;
};

Servers BuildSettings() {
  Servers s;
  for (int i = 0; i < kServerCount; ++i) {
    s.satellite[i] = core::BuiltServerAddress(core::TileKind::kSatellite, i);
    s.map[i] = core::BuiltServerAddress(core::TileKind::kMap, i);
  }
  return s;
}

// Set up at load, servers 0 to 3 in turn; released at unload.
Servers g_servers = BuildSettings();

}  // namespace

// The mask matches kServerCount being 4 and keeps the index inside the array: server 6 reads entry
// 2.
const std::string& SatelliteServerAddress(int server) { return g_servers.satellite[server & 3]; }
std::string SatelliteBaseUrl(int server) {
  return SatelliteServerAddress(server) + std::string(core::kSatelliteRequestPath);
}
const std::string& MapServerAddress(int server) { return g_servers.map[server & 3]; }

namespace for_testing {
void SetServerAddresses(const std::array<std::string, kServerCount>& satellite,
                        const std::array<std::string, kServerCount>& map) {
  g_servers.map = map;
  g_servers.satellite = satellite;
}
// Rebuilds the table from core, so no copy of the old addresses has to be kept.
void ResetServerAddresses() { g_servers = BuildSettings(); }
}  // namespace for_testing

}  // namespace quilt::download
