// Filled in by the bookmarks subsystem.
