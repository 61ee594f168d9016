// A library that lies in a plug-in or module folder but exports no entry point.
extern "C" __attribute__((visibility("default"))) int TestLibraryWithoutEntry();
extern "C" __attribute__((visibility("default"))) int TestLibraryWithoutEntry() { return 42; }
