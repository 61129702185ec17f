/* config/options.h: the generator options the runtime's C picks its variants
 * by, with plain #if (in vtor_config.h, after the geometry).
 * Holes: VTOR_HOLE_INTERNAL_ASSERTS (1 with --internal-asserts, else 0),
 * VTOR_HOLE_LOCK_STRATEGY (the VTOR_LOCK_ name of --lock). */
#include "hole_defaults.h"
/* VTOR_TEMPLATE_BODY */
/* Options the runtime was generated with: internal assertions (1: on) and
 * the lock strategy, one of the VTOR_LOCK_ values. */
#define VTOR_WITH_INTERNAL_ASSERTS VTOR_HOLE_INTERNAL_ASSERTS
#define VTOR_LOCK_NONE             0
#define VTOR_LOCK_MTX              1
#define VTOR_LOCK_PTHREAD          2
#define VTOR_LOCK_SPIN             3
#define VTOR_LOCK_STRATEGY         VTOR_HOLE_LOCK_STRATEGY

