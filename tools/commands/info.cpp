// quilt info: the library's banner and build settings.
#include <cstdio>

#include "commands/commands.h"
#include "quilt/quilt_config.h"

namespace quilt::tool {

void AddInfo(CLI::App& app, Action& action) {
  CLI::App* sub = app.add_subcommand("info", "Print the library's banner and build settings");
  sub->callback([&action] {
    action = [] {
      // The library's banner from its build settings, so that info needs no library loaded.
      std::printf("%s\n", QUILT_BANNER);
      std::printf("version %s\n", QUILT_VERSION);
      const char* satellite[] = {QUILT_SATELLITE_SERVER_0, QUILT_SATELLITE_SERVER_1,
                                 QUILT_SATELLITE_SERVER_2, QUILT_SATELLITE_SERVER_3};
      const char* map[] = {QUILT_MAP_SERVER_0, QUILT_MAP_SERVER_1, QUILT_MAP_SERVER_2,
                           QUILT_MAP_SERVER_3};
      for (int i = 0; i < 4; ++i) std::printf("satellite server %d  %s/kh\n", i, satellite[i]);
      for (int i = 0; i < 4; ++i) std::printf("map server %d        %s/mt\n", i, map[i]);
      return 0;
    };
  });
}

}  // namespace quilt::tool
