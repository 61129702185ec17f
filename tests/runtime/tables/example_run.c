/* The README's program over the example schema's runtime. The runtime and
 * table files are compiled here; the index and query files beside it. */
#include "vtor_runtime.c"
#include "vtor_tables.c"

#include "../../../examples/shop_demo.c"
