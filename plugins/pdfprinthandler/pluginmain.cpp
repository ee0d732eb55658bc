// Entry points of the plug-in library besides the ones Qt's plug-in macro makes.

// Kept for loaders that probe the library for it; does nothing.
extern "C" __attribute__((visibility("default"))) int main() { return 0; }
