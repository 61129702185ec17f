/* vtor_runtime.c with the block cache, the superblock ring and the bad-block
 * chain, compiled on its own (no test program) under every lock strategy,
 * both write modes and both assertion modes. */
#include "vtor_block.c"
#include "vtor_runtime.c"

