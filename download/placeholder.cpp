// Filled in by the download subsystem.
