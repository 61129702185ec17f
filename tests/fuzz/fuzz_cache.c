/* Fuzz target: the cache's replica load and choice over damaged replicas.
 * The first input byte picks the replica count (1 to 4), which replicas fail
 * to read and the reference's tag; the rest patches the replica images of a
 * valid block of tree records. Every record of the loaded block is read back,
 * the visibility answer is asked, a record is appended and the block is
 * loaded again from the medium. */
#include "vtor_block.c"
#include "vtor_runtime.c"

#include "cache_fixture.h"
#include "fuzz_device.h"

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const uint64_t blocks[] = {FZ_DATA, FZ_DATA + 1U, FZ_DATA + 2U, FZ_DATA + 3U};
    uint8_t flags = size > 0U ? data[0] : 0U;
    uint8_t rc = (uint8_t)(1U + (flags & 3U));
    vtor_block_ref_t ref = fx_ref(rc, FZ_DATA, (flags & 0x40U) ? 100U : 0U);
    uint32_t count = 0U;
    uint32_t i;
    uint8_t r;
    fz_start(size > 0U ? data + 1 : data, size > 0U ? size - 1U : 0U, blocks, 4U);
    for (r = 0U; r < rc; r++)
    {
        if (flags & (0x04U << r))
        {
            flashsim_fail_reads(&fx_sim, fx_device_block(FZ_DATA + r), 1U + (flags >> 7));
        }
    }
    for (i = 0U; i < 2U; i++)
    {
        uint8_t payload[VTOR_BLOCK_SIZE];
        uint8_t key[VTOR_BETREE_MAX_PIVOT_BYTES];
        uint8_t val[64];
        uint8_t ovf[VTOR_OVF_REF_BYTES(VTOR_MAX_DATA_REPLICAS)];
        uint64_t baseline = 0U;
        bool marker = false;
        uint32_t k;
        if (vtor_cache_record_count(&fx_db.rcache, &ref, rc, FZ_OWNER, &count) != VTOR_CACHE_OK)
        {
            break;
        }
        if (count > VTOR_MAX_RECORDS_PER_BLOCK)
        {
            abort();
        }
        for (k = 0U; k <= count; k++)
        {
            uint8_t type = 0U;
            uint8_t klen = 0U;
            uint16_t vlen = 0U;
            uint32_t len = 0U;
            (void)vtor_cache_read_record(&fx_db.rcache, &ref, rc, FZ_OWNER, k, &type, payload, sizeof payload, &len,
                                         NULL);
            if (vtor_cache_read_leaf_kv(&fx_db.rcache, &ref, rc, FZ_OWNER, k, &type, NULL, key, &klen, val,
                                        sizeof val, &vlen, ovf) == VTOR_CACHE_OK &&
                klen > VTOR_BETREE_MAX_PIVOT_BYTES)
            {
                abort();
            }
        }
        (void)vtor_cache_block_visibility(&fx_db.rcache, &ref, rc, FZ_OWNER, 102U, &baseline, &marker);
        if (i == 0U)
        {
            fx_payload(payload, 30U, 1U, flags);
            (void)vtor_cache_append_record(&fx_db.rcache, &ref, rc, FZ_OWNER, (uint8_t)VTOR_REC_COMMIT_MARKER, payload,
                                           30U, 200U, NULL);
            (void)vtor_cache_seal_all_dirty_(&fx_db.rcache);
            vtor_cache_invalidate(&fx_db.rcache, FZ_DATA);
        }
    }
    return 0;
}
