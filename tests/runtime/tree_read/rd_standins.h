/* Stand-ins for the functions the generated runtime declares and later parts
 * define: the shared ones. Used by the read-side tests and the benchmark.
 * Include after "vtor_block.c" and "vtor_runtime.c". */
#ifndef RD_STANDINS_H
#define RD_STANDINS_H

#include "runtime_standins.h"

#endif /* RD_STANDINS_H */
