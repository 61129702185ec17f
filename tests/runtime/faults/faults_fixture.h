/* Superblock-ring helpers of the fault tests: a recognisable full image per
 * sequence, a delta commit, a restart that opens the ring as initialisation
 * does. Include after "cache_fixture.h". */
#ifndef FAULTS_FIXTURE_H
#define FAULTS_FIXTURE_H

#define RING_IMAGE_LEN 40U

static inline void ring_image(uint8_t *out, uint64_t seq)
{
    uint32_t i;
    memset(out, 0, RING_IMAGE_LEN);
    out[0] = 6U;
    for (i = 0U; i < 8U; i++)
    {
        out[VTOR_SB_INIT_DATABASE_ID_OFFSET + i] = (uint8_t)(FX_DB_ID >> (8U * i));
        out[9U + i] = (uint8_t)(seq >> (8U * i));
    }
}

static inline vtor_rcache_status_t ring_format(uint64_t seq)
{
    uint8_t img[RING_IMAGE_LEN];
    ring_image(img, seq);
    return vtor_sb_blocks_format(&fx_db.rcache, img, RING_IMAGE_LEN, seq, &fx_db.sb_blocks_state);
}

static inline vtor_rcache_status_t ring_commit(uint64_t seq)
{
    uint8_t img[RING_IMAGE_LEN];
    uint8_t delta[12];
    ring_image(img, seq);
    memset(delta, (int)(seq & 0xFFU), sizeof delta);
    return vtor_sb_blocks_commit(&fx_db.rcache, (uint8_t)VTOR_REC_SB_DELTA, delta, (uint16_t)sizeof delta, img,
                                 RING_IMAGE_LEN, seq, &fx_db.sb_blocks_state);
}

static inline vtor_rcache_status_t ring_rotate(uint64_t seq)
{
    uint8_t img[RING_IMAGE_LEN];
    ring_image(img, seq);
    return vtor_sb_blocks_rotate_active(&fx_db.rcache, img, RING_IMAGE_LEN, seq, &fx_db.sb_blocks_state);
}

/* A restart: a fresh handle over the device as it stands, the ring opened as
 * initialisation opens it (the newest block the only active one, the cursor
 * at the oldest). */
static inline vtor_rcache_status_t ring_restart(uint64_t *out_seq, uint8_t *out_best)
{
    uint8_t best = 0U;
    uint8_t oldest = 0U;
    uint32_t count = 0U;
    uint32_t i;
    vtor_rcache_status_t st;
    fx_attach();
    st = vtor_sb_blocks_find_best(&fx_db.rcache, &best, &count, out_seq, &oldest);
    if (st != VTOR_CACHE_OK)
    {
        return st;
    }
    fx_db.sb_blocks_state.active_set[0] = best;
    for (i = 1U; i < VTOR_SB_ACTIVE; i++)
    {
        fx_db.sb_blocks_state.active_set[i] = VTOR_SB_SLOT_NONE;
    }
    fx_db.sb_blocks_state.alloc_cursor = oldest;
    fx_db.sb_blocks_state.commit_seq = *out_seq;
    if (out_best != NULL)
    {
        *out_best = best;
    }
    return VTOR_CACHE_OK;
}

/* Fails reads of ring block b (all its device blocks): times > 0 the next
 * reads of each, times 0 every read until cleared. */
static inline void ring_fail_reads(uint8_t b, uint32_t times, bool always)
{
    uint32_t dev = fx_device_block(b);
    uint32_t i;
    for (i = 0U; i < VTOR_BLOCKS_PER_LOGICAL; i++)
    {
        if (always || times == 0U)
        {
            flashsim_fail_reads_always(&fx_sim, dev + i, always);
        }
        else
        {
            flashsim_fail_reads(&fx_sim, dev + i, times);
        }
    }
}

#endif /* FAULTS_FIXTURE_H */
