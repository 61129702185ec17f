/* The RAM a user must give for one generated configuration. */
#include <stdio.h>

#include "vtor.h"
#include "vtor_internal.h"

int main(void)
{
    printf("%u-byte blocks, cache %u blocks: sizeof(vtor_db_t) %zu, vtor_raw_iter_t %zu, vtor_prefix_iter_t %zu, "
           "vtor_range_iter_t %zu bytes\n",
           (unsigned)VTOR_BLOCK_SIZE, (unsigned)VTOR_CACHE_BLOCKS, sizeof(vtor_db_t), sizeof(vtor_raw_iter_t),
           sizeof(vtor_prefix_iter_t), sizeof(vtor_range_iter_t));
    return 0;
}
