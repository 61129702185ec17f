/* Include right after "vtor_runtime.c": the shared stand-ins for the
 * runtime's statics whose definitions have not landed yet. */
#ifndef CACHE_STUBS_H
#define CACHE_STUBS_H

#include "runtime_standins.h"

#endif /* CACHE_STUBS_H */
