// Tile-server addresses. They are build settings, set up at load and
// read-only afterwards, so any thread may read them.
#pragma once

#include <array>
#include <string>

namespace quilt::download {

inline constexpr int kServerCount = 4;

// Satellite tile server i (0..3): its address (scheme and host), and that
// followed by "/kh".
const std::string& SatelliteServerAddress(int server);
std::string SatelliteBaseUrl(int server);
// Map tile server i (0..3): its address (scheme and host).
const std::string& MapServerAddress(int server);

namespace for_testing {
// Points the library at other servers. For tests only: not exported, and not
// safe while another thread fetches.
void SetServerAddresses(const std::array<std::string, kServerCount>& satellite,
                        const std::array<std::string, kServerCount>& map);
// Back to the build settings.
void ResetServerAddresses();
}  // namespace for_testing

}  // namespace quilt::download
