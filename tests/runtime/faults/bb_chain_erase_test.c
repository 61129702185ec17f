/* A bad-block chain block whose erase fails is retired itself, the
 * retirement that needed it is still persisted, and no chain block leaks. */
#include "vtor_block.c"
#include "vtor_runtime.c"

#include "../cache/cache_fixture.h"

static void test_failed_chain_erase_is_retired_and_persisted(void)
{
    flashsim_medium_t media[2];
    unsigned n = fx_media(media);
    unsigned m;
    for (m = 0U; m < n; m++)
    {
        uint64_t first = VTOR_METADATA_BLOCKS; /* what the allocator hands out first */
        uint64_t head;
        fx_open(media[m]);
        fx_set_bad(first, FLASHSIM_BAD_ERASE);
        fx_db.active_writer_ = true;
        vtor_bad_block_retire_(&fx_db, 99U);
        fx_db.active_writer_ = false;
        head = fx_db.bad_block_chain_head;
        TK_CHECK(head != 0U && head != first);
        TK_CHECK_EQ_U(fx_db.superblock.bad_block_chain_head, head);
        TK_CHECK(vtor_bad_block_test_(&fx_db, vtor_logical_to_physical_block(first)));
        TK_CHECK(!vtor_in_use_bitmap_test_(&fx_db, first)); /* not leaked */
        /* After a restart the chain holds both the retired id and the block
         * that failed to become a chain block. */
        fx_attach();
        fx_db.superblock.bad_block_chain_head = head;
        vtor_bad_block_chain_walk_(&fx_db);
        TK_CHECK(vtor_bad_block_test_(&fx_db, 99U));
        TK_CHECK(vtor_bad_block_test_(&fx_db, vtor_logical_to_physical_block(first)));
        TK_CHECK(vtor_in_use_bitmap_test_(&fx_db, head));
        TK_CHECK(!vtor_in_use_bitmap_test_(&fx_db, first));
    }
}

/* The same when the new block's link page fails to program. */
static void test_failed_link_program_is_retired_and_persisted(void)
{
    flashsim_medium_t media[2];
    unsigned n = fx_media(media);
    unsigned m;
    for (m = 0U; m < n; m++)
    {
        uint64_t first = VTOR_METADATA_BLOCKS;
        uint64_t head;
        fx_open(media[m]);
        fx_set_bad(first, FLASHSIM_BAD_PROGRAM | FLASHSIM_BAD_PROGRAM_LIES);
        fx_db.active_writer_ = true;
        vtor_bad_block_retire_(&fx_db, 98U);
        fx_db.active_writer_ = false;
        head = fx_db.bad_block_chain_head;
        TK_CHECK(head != 0U && head != first);
        fx_attach();
        fx_db.superblock.bad_block_chain_head = head;
        vtor_bad_block_chain_walk_(&fx_db);
        TK_CHECK(vtor_bad_block_test_(&fx_db, 98U));
        TK_CHECK(vtor_bad_block_test_(&fx_db, vtor_logical_to_physical_block(first)));
        TK_CHECK(!vtor_in_use_bitmap_test_(&fx_db, first));
    }
}

TK_MAIN(TK_CASE(test_failed_chain_erase_is_retired_and_persisted),
        TK_CASE(test_failed_link_program_is_retired_and_persisted))
