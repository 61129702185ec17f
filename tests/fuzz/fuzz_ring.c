/* Fuzz target: the superblock ring's newest-block search and the bad-block
 * chain walk over damaged ring and chain blocks. The input patches the 16
 * ring blocks and the chain blocks of a valid image; the search runs, the
 * records of the best block are read back, the chain is walked, and the ring
 * takes one more commit. */
#include "vtor_block.c"
#include "vtor_runtime.c"

#include "cache_fixture.h"
#include "fuzz_device.h"

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint64_t blocks[VTOR_SB_TOTAL + 4U];
    uint8_t best = 0U;
    uint8_t oldest = 0U;
    uint32_t count = 0U;
    uint64_t seq = 0U;
    uint32_t i;
    fz_build_base();
    for (i = 0U; i < VTOR_SB_TOTAL; i++)
    {
        blocks[i] = i;
    }
    for (i = 0U; i < 4U; i++)
    {
        blocks[VTOR_SB_TOTAL + i] = fz_chain_head + i; /* the chain and its neighbours */
    }
    fz_start(data, size, blocks, VTOR_SB_TOTAL + 4U);
    if (vtor_sb_blocks_find_best(&fx_db.rcache, &best, &count, &seq, &oldest) == VTOR_CACHE_OK)
    {
        vtor_block_ref_t ref;
        uint8_t payload[VTOR_BLOCK_SIZE];
        uint8_t img[FZ_SB_LEN];
        if (best >= VTOR_SB_TOTAL || oldest >= VTOR_SB_TOTAL || count == 0U)
        {
            abort();
        }
        vtor_sb_block_ref_(best, &ref);
        for (i = 0U; i < count; i++)
        {
            uint8_t type = 0U;
            uint32_t len = 0U;
            if (vtor_cache_read_record(&fx_db.rcache, &ref, 1U, VTOR_OWNER_SB, i, &type, payload, sizeof payload, &len,
                                       NULL) != VTOR_CACHE_OK ||
                len > VTOR_RECORD_MAX_PAYLOAD)
            {
                break;
            }
        }
        fx_db.sb_blocks_state.active_set[0] = best;
        for (i = 1U; i < VTOR_SB_ACTIVE; i++)
        {
            fx_db.sb_blocks_state.active_set[i] = VTOR_SB_SLOT_NONE;
        }
        fx_db.sb_blocks_state.alloc_cursor = oldest;
        fz_image(img, seq + 1U);
        (void)vtor_sb_blocks_commit(&fx_db.rcache, (uint8_t)VTOR_REC_SB_DELTA, img, 8U, img, FZ_SB_LEN, seq + 1U,
                                    &fx_db.sb_blocks_state);
    }
    fx_db.superblock.bad_block_chain_head = fz_chain_head;
    vtor_bad_block_chain_walk_(&fx_db);
    (void)vtor_bb_count_chain_blocks_(&fx_db);
    return 0;
}
