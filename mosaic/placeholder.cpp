// Filled in by the mosaic subsystem.
