/* Force-included ahead of every file of the harness test: proves PRELUDE
 * reaches the compiler before the generated headers are seen. */
#ifndef HARNESS_PRELUDE_H
#define HARNESS_PRELUDE_H
#ifdef VTOR_CONFIG_H
#error "the prelude must come before the generated headers"
#endif
#include "vtor_config.h"
#define HARNESS_PRELUDE_INCLUDED 1
#endif
