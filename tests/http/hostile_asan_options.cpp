// AddressSanitizer keeps freed memory in quarantine (256 MB by default), which would count as resident memory
// the client holds; the memory bounds of the hostile-server cases are about what the client keeps alive.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=8"; }
