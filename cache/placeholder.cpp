// Filled in by the cache subsystem.
