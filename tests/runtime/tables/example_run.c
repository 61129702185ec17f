/* The README's program over the example schema's runtime. The runtime file
 * is compiled here, with the stand-ins for its parts not generated yet. */
#include "vtor_runtime.c"
#include "runtime_standins.h"
#include "vtor_tables.c"

#include "../../../examples/shop_demo.c"
