/* The generated vtor_runtime.c, whose static functions the superblock tests
 * call. Include first. */
#ifndef TXN_RUNTIME_H
#define TXN_RUNTIME_H

#include "vtor_runtime.c"

#endif /* TXN_RUNTIME_H */
