/* The README's program over the example schema's runtime. The runtime file
 * is compiled here. */
#include "vtor_runtime.c"
#include "vtor_tables.c"

#include "../../../examples/shop_demo.c"
