#include "commands/commands.h"
#include "plugins/plugin.h"

namespace quilt::tool {

// In the order of the help: the cache group where recover makes it.
void AddLibraryCommands(CLI::App& app, Action& action) {
  AddFetch(app, action);
  AddPack(app, action);
  AddCacheRecover(app, action);  // first of the cache group, which it makes
  AddBookmarks(app, action);
  AddCacheInfo(app, action);
  AddCacheVerify(app, action);
  AddCacheExtract(app, action);
  AddCacheMerge(app, action);
  AddCachePrune(app, action);
  AddStoreInfo(app, action);  // first of the store group, which it makes
  AddStorePrune(app, action);
}

}  // namespace quilt::tool
