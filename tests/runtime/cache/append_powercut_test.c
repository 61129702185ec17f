/* Crash sweep over transactions that append records to two-replica data
 * blocks through the cache, seal them and commit a superblock delta through
 * the ring. After the power cut the database is opened again and the workload
 * CONTINUES: more appends and commits on the same blocks, whose tails may hold
 * torn bytes. The device aborts on any medium violation (a 0 bit set to 1 on
 * NOR, a page programmed twice on NAND). The checker wants every acknowledged
 * record back, nothing unacknowledged but a prefix of the transaction in
 * flight, and the continued transactions readable after one more restart. */
#include "vtor_block.c"
#include "vtor_runtime.c"

#include "cache_fixture.h"
#include "flashsim_sweep.h"

#define OWNER VTOR_OWNER_TABLE(1U)
#define TXNS 8U
#define MORE_TXNS 3U
#define RECS 3U
#define MAX_BLOCKS 12U
#define MAX_RECS 64U
#define IMAGE_LEN 24U
#define FIRST_BLOCK 40U

typedef struct
{
    /* Per data block: payload ids of the records appended, in order. */
    uint32_t ids[MAX_BLOCKS][MAX_RECS];
    uint32_t tried[MAX_BLOCKS];
    uint32_t acked[MAX_BLOCKS];
    uint32_t cur;
    uint64_t last_ok;
    uint64_t next_seq;
} model_t;

typedef struct
{
    model_t m; /* the workload's view, kept across the cut */
} sweep_user_t;

static vtor_block_ref_t data_ref(uint32_t k)
{
    return fx_ref(2U, FIRST_BLOCK + 2U * k, 0U);
}

static uint32_t payload_len(uint32_t id)
{
    return 4U + (id * 13U) % 40U;
}

static void attach_to(flashsim_t *sim)
{
    memset(&fx_db, 0, sizeof fx_db);
    fx_db.read_fn = flashsim_vtor_read;
    fx_db.erase_fn = flashsim_vtor_erase;
    fx_db.write_fn = flashsim_vtor_write;
    fx_db.io_ctx = sim;
    (void)vtor_rcache_setup_(&fx_db);
    fx_db.rcache.database_id = FX_DB_ID;
}

static void image(uint8_t *out, uint64_t seq)
{
    uint32_t i;
    memset(out, 0, IMAGE_LEN);
    out[0] = 6U;
    for (i = 0U; i < 8U; i++)
    {
        out[VTOR_SB_INIT_DATABASE_ID_OFFSET + i] = (uint8_t)(FX_DB_ID >> (8U * i));
        out[9U + i] = (uint8_t)(seq >> (8U * i));
    }
}

/* Initialisation's use of the ring: the newest block becomes the only active
 * one, so the first commit rotates. */
static int open_ring(uint64_t *out_seq)
{
    uint8_t best = 0U;
    uint8_t oldest = 0U;
    uint32_t count = 0U;
    uint32_t i;
    if (vtor_sb_blocks_find_best(&fx_db.rcache, &best, &count, out_seq, &oldest) != VTOR_CACHE_OK)
    {
        return 1;
    }
    fx_db.sb_blocks_state.active_set[0] = best;
    for (i = 1U; i < VTOR_SB_ACTIVE; i++)
    {
        fx_db.sb_blocks_state.active_set[i] = VTOR_SB_SLOT_NONE;
    }
    fx_db.sb_blocks_state.alloc_cursor = oldest;
    fx_db.sb_blocks_state.commit_seq = *out_seq;
    return 0;
}

/* Appends one record to the current block; a full block makes the caller
 * move on to a fresh block, as the tree does when it splits. */
static vtor_rcache_status_t append_to_current(model_t *m, uint8_t type, uint32_t id, uint64_t seq)
{
    uint8_t buf[64];
    uint32_t len = type == (uint8_t)VTOR_REC_COMMIT_MARKER ? 0U : payload_len(id);
    vtor_rcache_status_t st;
    vtor_block_ref_t ref = data_ref(m->cur);
    fx_payload(buf, len, id, 0U);
    st = vtor_cache_append_record(&fx_db.rcache, &ref, 2U, OWNER, type, buf, (uint16_t)len, seq, NULL);
    if (st == VTOR_CACHE_ERR_FULL && m->cur + 1U < MAX_BLOCKS)
    {
        m->cur++;
        ref = data_ref(m->cur);
        st = vtor_cache_init_block(&fx_db.rcache, &ref, 2U, OWNER);
        if (st != VTOR_CACHE_OK)
        {
            return st;
        }
        m->tried[m->cur] = 0U;
        m->acked[m->cur] = 0U;
        st = vtor_cache_append_record(&fx_db.rcache, &ref, 2U, OWNER, type, buf, (uint16_t)len, seq, NULL);
    }
    /* A record whose write failed may still have reached the medium whole. */
    if ((st == VTOR_CACHE_OK || st == VTOR_CACHE_ERR_IO) && m->tried[m->cur] < MAX_RECS)
    {
        m->ids[m->cur][m->tried[m->cur]++] = type == (uint8_t)VTOR_REC_COMMIT_MARKER ? UINT32_MAX : id;
    }
    return st;
}

/* One transaction: RECS leaf records and a commit marker, sealed, then the
 * superblock delta. Acknowledged only when every step returned OK. */
static int transaction(model_t *m)
{
    uint8_t img[IMAGE_LEN];
    uint8_t delta[8];
    uint64_t seq = m->next_seq++;
    uint32_t j;
    for (j = 0U; j < RECS; j++)
    {
        if (append_to_current(m, (uint8_t)VTOR_REC_LEAF_INSERT, (uint32_t)seq * 8U + j, seq) != VTOR_CACHE_OK)
        {
            return 1;
        }
    }
    if (append_to_current(m, (uint8_t)VTOR_REC_COMMIT_MARKER, 0U, seq) != VTOR_CACHE_OK ||
        vtor_cache_seal_all_dirty_(&fx_db.rcache) != VTOR_CACHE_OK)
    {
        return 1;
    }
    image(img, seq);
    memset(delta, (int)(seq & 0xFFU), sizeof delta);
    if (vtor_sb_blocks_commit(&fx_db.rcache, (uint8_t)VTOR_REC_SB_DELTA, delta, sizeof delta, img, IMAGE_LEN, seq,
                              &fx_db.sb_blocks_state) != VTOR_CACHE_OK)
    {
        return 1;
    }
    m->last_ok = seq;
    for (j = 0U; j <= m->cur; j++)
    {
        m->acked[j] = m->tried[j];
    }
    return 0;
}

static int sweep_setup(flashsim_t *sim, void *user)
{
    uint8_t img[IMAGE_LEN];
    vtor_block_ref_t ref = data_ref(0U);
    (void)user;
    attach_to(sim);
    image(img, 1U);
    if (vtor_sb_blocks_format(&fx_db.rcache, img, IMAGE_LEN, 1U, &fx_db.sb_blocks_state) != VTOR_CACHE_OK)
    {
        return 1;
    }
    return vtor_cache_init_block(&fx_db.rcache, &ref, 2U, OWNER) == VTOR_CACHE_OK ? 0 : 1;
}

static int sweep_workload(flashsim_t *sim, void *user)
{
    sweep_user_t *u = (sweep_user_t *)user;
    uint64_t seq = 0U;
    uint32_t t;
    memset(u, 0, sizeof *u);
    u->m.last_ok = 1U;
    u->m.next_seq = 2U;
    attach_to(sim);
    if (open_ring(&seq) != 0)
    {
        return 1;
    }
    for (t = 0U; t < TXNS; t++)
    {
        if (transaction(&u->m) != 0)
        {
            break;
        }
    }
    return 0;
}

/* Block k read back through a fresh cache: the acknowledged records first,
 * then at most what was tried. Returns the record count, or -1. */
static int read_block(const model_t *m, uint32_t k, uint32_t must_have)
{
    vtor_block_ref_t ref = data_ref(k);
    uint32_t count = 0U;
    uint32_t i;
    if (vtor_cache_record_count(&fx_db.rcache, &ref, 2U, OWNER, &count) != VTOR_CACHE_OK)
    {
        fprintf(stderr, "block %u cannot be loaded\n", (unsigned)k);
        return -1;
    }
    if (count < must_have || count > m->tried[k])
    {
        fprintf(stderr, "block %u holds %u records, want %u..%u\n", (unsigned)k, (unsigned)count,
                (unsigned)must_have, (unsigned)m->tried[k]);
        return -1;
    }
    for (i = 0U; i < count; i++)
    {
        uint8_t type = 0U;
        uint8_t got[64];
        uint8_t want[64];
        uint32_t len = 0U;
        uint32_t id = m->ids[k][i];
        uint32_t want_len = id == UINT32_MAX ? 0U : payload_len(id);
        if (vtor_cache_read_record(&fx_db.rcache, &ref, 2U, OWNER, i, &type, got, sizeof got, &len, NULL) !=
                VTOR_CACHE_OK ||
            len != want_len)
        {
            fprintf(stderr, "block %u record %u unreadable or of the wrong length\n", (unsigned)k, (unsigned)i);
            return -1;
        }
        fx_payload(want, want_len, id, 0U);
        if (memcmp(got, want, want_len) != 0)
        {
            fprintf(stderr, "block %u record %u holds other bytes\n", (unsigned)k, (unsigned)i);
            return -1;
        }
    }
    return (int)count;
}

static int sweep_check(flashsim_t *sim, void *user, const flashsim_sweep_point_t *point)
{
    sweep_user_t *u = (sweep_user_t *)user;
    model_t m = u->m;
    model_t cont;
    uint64_t seq = 0U;
    uint32_t k;
    uint32_t t;
    (void)point;
    attach_to(sim);
    if (open_ring(&seq) != 0)
    {
        fprintf(stderr, "no superblock after the restart\n");
        return 1;
    }
    if (seq != m.last_ok && seq != m.last_ok + 1U)
    {
        fprintf(stderr, "ring holds sequence %llu, last acknowledged %llu\n", (unsigned long long)seq,
                (unsigned long long)m.last_ok);
        return 1;
    }
    /* Every acknowledged record is back; the in-flight transaction may be
     * partly there, and wholly when its superblock record landed. */
    for (k = 0U; k <= m.cur; k++)
    {
        uint32_t must = seq == m.last_ok ? m.acked[k] : m.tried[k];
        int n = read_block(&m, k, must);
        if (n < 0)
        {
            return 1;
        }
        m.tried[k] = (uint32_t)n;
        m.acked[k] = (uint32_t)n;
    }
    /* The database goes on: more transactions on the same blocks. */
    m.last_ok = seq;
    m.next_seq = seq + 1U;
    for (t = 0U; t < MORE_TXNS; t++)
    {
        if (transaction(&m) != 0)
        {
            fprintf(stderr, "transaction %u after the restart failed\n", (unsigned)t);
            return 1;
        }
    }
    /* One more restart: everything committed since is there. */
    cont = m;
    attach_to(sim);
    if (open_ring(&seq) != 0 || seq != cont.last_ok)
    {
        fprintf(stderr, "continued commits not found (sequence %llu, want %llu)\n", (unsigned long long)seq,
                (unsigned long long)cont.last_ok);
        return 1;
    }
    for (k = 0U; k <= cont.cur; k++)
    {
        if (read_block(&cont, k, cont.acked[k]) < 0)
        {
            return 1;
        }
    }
    return 0;
}

static void run_sweep(flashsim_medium_t medium, flashsim_tear_t tear, uint64_t seed)
{
    sweep_user_t user;
    flashsim_sweep_result_t result;
    TK_CHECK_EQ(flashsim_sweep_sampled(flashsim_vtor_medium_config(medium, seed), seed, &user, sweep_setup,
                                       sweep_workload, sweep_check, tear, 60U, &result),
                0);
    TK_CHECK(result.points_run >= 30U);
    TK_CHECK_EQ_U(result.failures, 0U);
}

static void test_append_crash_sweep(void)
{
    if (VTOR_PROGRAM_PAGE_SIZE > 0U)
    {
        run_sweep(FLASHSIM_NAND, FLASHSIM_TEAR_PREFIX, 21U);
        run_sweep(FLASHSIM_NAND, FLASHSIM_TEAR_RANDOM_BITS, 22U);
        return;
    }
    run_sweep(FLASHSIM_NOR, FLASHSIM_TEAR_PREFIX, 23U);
    run_sweep(FLASHSIM_NOR, FLASHSIM_TEAR_RANDOM_BITS, 24U);
    run_sweep(FLASHSIM_RAM, FLASHSIM_TEAR_MIXED, 25U);
}

TK_MAIN(TK_CASE(test_append_crash_sweep))
