/* A minimal DLL for the library-preloading test. */
__declspec(dllexport) int fake_library_version(void) { return 12; }
