/* The same checks with the portable byte swaps: no compiler builtins. */
#pragma GCC diagnostic ignored "-Wbuiltin-macro-redefined"
#undef __GNUC__
#undef __clang__
#include "key_codec_macros_test.c"
