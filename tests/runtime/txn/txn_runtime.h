/* The generated vtor_runtime.c and the shared stand-ins for the transaction
 * statics it declares and that are not built yet. Include first. */
#ifndef TXN_RUNTIME_H
#define TXN_RUNTIME_H

#include "txn_prelude.h"
#include "vtor_runtime.c"

#include "runtime_standins.h"

#endif /* TXN_RUNTIME_H */
