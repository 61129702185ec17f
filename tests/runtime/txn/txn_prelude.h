/* Included first by every test of the superblock code. These tests include
 * vtor_runtime.c to reach its static functions, while parts of that file
 * that they do not call (and that may call nothing yet) keep arriving: an
 * unused static function there is no fault of the code under test. */
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic ignored "-Wunused-function"
#endif
