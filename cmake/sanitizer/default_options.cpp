// Defaults of AddressSanitizer for every program of the sanitizer build; ASAN_OPTIONS given at
// run time still override them.
//
// intercept_tls_get_addr=0: the sanitizer runtime of our toolchain tracks each dynamic TLS
// block (the thread_local variables of a module the loader dlopened) from the thread's first
// __tls_get_addr, and guesses the block's bounds from a header that glibc 2.19 to 2.24 wrote
// before it whenever the block sits 16 bytes into a page. The glibc we run on writes no such
// header: such a block (a 1-byte one lands there once in 128 small allocations) is recorded
// with whatever lies before it as its bounds, and the leak check at exit then scans that
// garbage range and dies. Every other block is recorded with no size and never scanned, so
// the interception covers nothing here and turning it off loses no leak check.
extern "C" const char *__asan_default_options()
{
    return "intercept_tls_get_addr=0";
}
