/* Prints the sizes of the generated handle, block cache and superblock, one
 * "name bytes" pair a line; the generator's memory figures must cover them. */
#include <stdio.h>

#include "vtor.h"
#include "vtor_internal.h"

int main(void)
{
    printf("db %zu\n", sizeof(vtor_db_t));
    printf("rcache %zu\n", sizeof(vtor_rcache_t));
    printf("superblock %zu\n", sizeof(vtor_superblock_t));
    return 0;
}
