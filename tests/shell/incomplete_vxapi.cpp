// A score-report library that lacks most exports, for the binding tests.
extern "C" __attribute__((visibility("default"))) int VXStartup(void) { return 0; }
extern "C" __attribute__((visibility("default"))) int VXShutdown(void) { return 0; }
