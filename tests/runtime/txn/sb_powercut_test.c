/* Crash sweep over superblock writes: deltas, full images with their bitmap
 * chunks, ring rotations. After a power cut at every program and erase, torn
 * writes included, a restart reads exactly the last superblock whose write
 * returned VTOR_OK (or the one in flight), and goes on writing: its first
 * write is a full image on fresh ring blocks, and the chunks it names load. */
#include "txn_runtime.h"

#include "flashsim_sweep.h"
#include "txn_fixture.h"

#define SW_COMMITS 48U

typedef struct
{
    bool recorded;                    /* want[] holds the uncut run's states */
    vtor_superblock_t start;          /* as read at the workload's start */
    vtor_superblock_t want[SW_COMMITS];
    int32_t last_ok;                  /* index of the last write that returned VTOR_OK */
    int32_t in_flight;                /* index of the write the cut fell into */
} sw_user_t;

/* What a restart does before writing: read, load the chunks the superblock
 * names, raise the sequence above everything stored. */
static int sw_open(void)
{
    vtor_status_t st;
    tx_attach();
    st = vtor_superblock_read(&tx_db);
    if (st != VTOR_OK)
    {
        fprintf(stderr, "  superblock read: %d\n", (int)st);
        return -1;
    }
    if (tx_db.superblock.bitmap_chunk_refs[0] != 0U && !tx_load_chunks(&tx_db))
    {
        fprintf(stderr, "  chunks do not load\n");
        return -2;
    }
    tx_db.seq_high_water = tx_db.superblock.commit_seq > tx_db.superblock.seq_floor ? tx_db.superblock.commit_seq
                                                                                    : tx_db.superblock.seq_floor;
    return 0;
}

/* Commit i: a root, a next id and the cursor change; every fifth one also
 * marks a data block in use and goes out as a full image. */
static vtor_status_t sw_commit(uint32_t i)
{
    uint32_t slot = i % VTOR_TABLE_COUNT;
    uint64_t block = VTOR_METADATA_BLOCKS + (20U + i % 30U) % (VTOR_BLOCK_COUNT - VTOR_METADATA_BLOCKS);
    tx_db.seq_high_water++;
    tx_db.superblock.commit_seq = tx_db.seq_high_water;
    tx_db.superblock.table_roots[slot].replicas[0] = block;
    tx_db.superblock.table_roots[slot].tag = tx_db.superblock.commit_seq;
    tx_db.superblock.table_next_id[slot] += i + 1U;
    tx_db.superblock.alloc_cursor = (vtor_disk_block_id_t)(VTOR_METADATA_BLOCKS + i % 40U);
    if (i % 5U == 4U)
    {
        vtor_in_use_bitmap_set_(&tx_db, block);
        tx_db.sb_blocks_state.active_set[0] = VTOR_SB_SLOT_NONE;
    }
    return vtor_superblock_write(&tx_db);
}

static int sw_setup(flashsim_t *sim, void *user)
{
    uint8_t img[VTOR_SB_DISK_BYTES];
    vtor_superblock_t sb;
    size_t len;
    (void)user;
    tx_dev = sim;
    tx_attach();
    tx_fresh_superblock(&sb);
    len = vtor_superblock_pack_(&sb, img);
    if (len == 0U || vtor_sb_blocks_format(&tx_db.rcache, img, (uint16_t)len, 1U, &tx_db.sb_blocks_state) != VTOR_CACHE_OK)
    {
        return 1;
    }
    return 0;
}

static int sw_workload(flashsim_t *sim, void *user)
{
    sw_user_t *u = (sw_user_t *)user;
    uint32_t i;
    tx_dev = sim;
    u->last_ok = -1;
    u->in_flight = -1;
    if (sw_open() != 0)
    {
        return 1;
    }
    u->start = tx_db.superblock;
    for (i = 0U; i < SW_COMMITS; i++)
    {
        vtor_status_t st = sw_commit(i);
        if (st == VTOR_OK && flashsim_powered(sim))
        {
            u->last_ok = (int32_t)i;
            if (!u->recorded)
            {
                u->want[i] = tx_db.superblock;
            }
            continue;
        }
        if (!u->recorded)
        {
            return 2; /* the uncut run must not fail */
        }
        if (st == VTOR_OK)
        {
            u->last_ok = (int32_t)i;
        }
        u->in_flight = (int32_t)i + 1;
        if (st != VTOR_OK)
        {
            u->in_flight = (int32_t)i;
        }
        return 0;
    }
    u->recorded = true;
    return 0;
}

static bool sw_same(const vtor_superblock_t *a, const vtor_superblock_t *b)
{
    return memcmp(a, b, offsetof(vtor_superblock_t, crc)) == 0;
}

static int sw_check(flashsim_t *sim, void *user, const flashsim_sweep_point_t *point)
{
    sw_user_t *u = (sw_user_t *)user;
    const vtor_superblock_t *want = u->last_ok < 0 ? &u->start : &u->want[u->last_ok];
    vtor_superblock_t written;
    uint32_t i;
    (void)point;
    tx_dev = sim;
    if (sw_open() != 0)
    {
        fprintf(stderr, "  restart failed (last ok %d)\n", (int)u->last_ok);
        return 1;
    }
    if (!sw_same(&tx_db.superblock, want))
    {
        bool flight = u->in_flight >= 0 && u->in_flight < (int32_t)SW_COMMITS &&
                      sw_same(&tx_db.superblock, &u->want[u->in_flight]);
        if (!flight)
        {
            fprintf(stderr, "  restart read seq %llu, last ok write %d (seq %llu)\n",
                    (unsigned long long)tx_db.superblock.commit_seq, (int)u->last_ok,
                    (unsigned long long)want->commit_seq);
            (void)tx_sb_equal(&tx_db.superblock, want, "restart");
            return 1;
        }
    }
    /* Goes on writing, including a full image; each write reads back. */
    for (i = 0U; i < 6U; i++)
    {
        if (sw_commit(100U + i) != VTOR_OK)
        {
            fprintf(stderr, "  write %u after restart failed\n", (unsigned)i);
            return 1;
        }
        written = tx_db.superblock;
        if (sw_open() != 0 || !sw_same(&tx_db.superblock, &written))
        {
            fprintf(stderr, "  write %u after restart does not read back\n", (unsigned)i);
            return 1;
        }
    }
    return 0;
}

static void test_superblock_writes_survive_every_cut(void)
{
    static sw_user_t user;
    flashsim_sweep_result_t result;
    memset(&user, 0, sizeof user);
    TK_CHECK_EQ(flashsim_sweep_every_point(flashsim_vtor_config(17), 5U, &user, sw_setup, sw_workload, sw_check, &result),
                0);
    TK_CHECK(user.recorded);
    TK_CHECK(result.points_run > 50U);
    TK_CHECK_EQ_U(result.failures, 0U);
    printf("superblock sweep: %llu cut points\n", (unsigned long long)result.points_run);
}

TK_MAIN(TK_CASE(test_superblock_writes_survive_every_cut))
