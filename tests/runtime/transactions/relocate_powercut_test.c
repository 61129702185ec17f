/* Crash sweep over the open that relocates a torn, nearly full leaf (program
 * pages). The set-up fills the one-replica tree's root leaf commit by commit
 * (one page each) until its last page holds only the waiting marker of the
 * newest commit, then cuts the power in the next commit at the program of that
 * page, which tears it. The stored commit's marker must now be placed, and the
 * leaf takes no more appends: the open copies it, record by record, to a
 * fresh block that must hold the copy and the marker.
 *
 * The sweep cuts the power at every program and erase of that open. After
 * each cut the open must succeed and the tree hold exactly the stored commits;
 * then a transaction and another restart must keep them. */
#include "vtor_block.c"
#include "vtor_runtime.c"

#include "txn_harness.h"

#include "flashsim_sweep.h"

#define FILL_KEYS 9U
#define FILL_OPS 1U
#define FILL_MAX_COMMITS 400U

typedef struct
{
    txh_model_t stored; /* the commits whose superblock record landed */
    uint64_t torn_root; /* the tree's root before the open: the torn leaf */
    uint32_t commits;
    uint64_t checks;
} reloc_t;

static reloc_t rl;

/* Physical block and offset whose program the set-up tears (UINT64_MAX: none). */
static uint64_t tear_block = UINT64_MAX;
static uint32_t tear_offset;

static vtor_status_t tearing_write(uint64_t block_id, uint32_t offset, const void *data, uint32_t len, void *ctx)
{
    if (block_id == tear_block && offset <= tear_offset && tear_offset < offset + len)
    {
        /* This program is the one the power cut hits. */
        flashsim_cut_power_after((flashsim_t *)ctx, 1U, FLASHSIM_TEAR_RANDOM_BITS);
        tear_block = UINT64_MAX;
    }
    return flashsim_vtor_write(block_id, offset, data, len, ctx);
}

/* Records of one size, three to a page with less room behind them than a
 * marker takes: the compaction's last page then leaves its marker no room,
 * while a commit's record shares its page with the marker before it. A copy
 * that sealed the page at each copied marker would take a page more than the
 * original. */
static uint32_t fill_len(void)
{
    uint32_t record = ((uint32_t)VTOR_PROGRAM_PAGE_SIZE - (uint32_t)VTOR_RECORD_OVERHEAD) / 3U + 1U;
    return record - (uint32_t)VTOR_RECORD_OVERHEAD - 3U - 4U;
}

static void fill_txn(uint32_t c, txh_txn_t *t)
{
    uint32_t k;
    memset(t, 0, sizeof *t);
    t->n = FILL_OPS;
    for (k = 0U; k < FILL_OPS; k++)
    {
        t->ops[k].kind = 0U;
        t->ops[k].slot = 0U;
        t->ops[k].id = (c * FILL_OPS + k) % FILL_KEYS;
        t->ops[k].len = fill_len();
    }
}

/* The root leaf's cached image after a commit: its records end a page before
 * the block's end and the newest marker waits alone in the last page. */
static bool leaf_nearly_full(void)
{
    const vtor_block_ref_t *root = &txh_db.superblock.table_roots[0];
    const vtor_rcache_slot_t *s = vtor_cache_find_slot_(&txh_db.rcache, root->replicas[0]);
    return s != NULL && s->valid && s->data[VTOR_RCACHE_REC_OFF_(s, 0)] != (uint8_t)VTOR_REC_INTERNAL_PIVOT &&
           s->flushed_offset == (uint32_t)VTOR_BLOCK_SIZE - (uint32_t)VTOR_PROGRAM_PAGE_SIZE &&
           s->after_offset > s->flushed_offset;
}

static int setup(flashsim_t *sim, void *user)
{
    const vtor_rcache_slot_t *s;
    txh_txn_t t;
    uint32_t c;
    (void)user;
    txh_dev = sim;
    txh_write_fn = tearing_write;
    memset(&rl.stored, 0, sizeof rl.stored);
    if (txh_format() != VTOR_OK)
    {
        return 1;
    }
    /* A first compaction, so that the leaf filled below holds a compacted
     * run of records before the commits' pages. */
    for (c = 0U; c < FILL_MAX_COMMITS && (c < 24U || !leaf_nearly_full()); c++)
    {
        fill_txn(c, &t);
        if (txh_run_txn(&t, c + 1U) != VTOR_OK)
        {
            return 1;
        }
        txh_model_apply(&rl.stored, &t, c + 1U);
    }
    if (!leaf_nearly_full())
    {
        fprintf(stderr, "the root leaf never filled to its last page\n");
        return 1;
    }
    rl.commits = c;
    s = vtor_cache_find_slot_(&txh_db.rcache, txh_db.superblock.table_roots[0].replicas[0]);
    rl.torn_root = txh_db.superblock.table_roots[0].replicas[0];
    tear_block = s->chosen_physical_id;
    tear_offset = (uint32_t)VTOR_BLOCK_SIZE - (uint32_t)VTOR_PROGRAM_PAGE_SIZE;
    /* The next commit rewrites the full leaf; its seal programs the old
     * leaf's marker page first, and that program is torn. */
    fill_txn(c, &t);
    if (txh_run_txn(&t, c + 1U) == VTOR_OK || tear_block != UINT64_MAX)
    {
        fprintf(stderr, "the commit after the fill was not cut at the leaf's last page\n");
        return 1;
    }
    flashsim_reboot(sim);
    if (flashsim_block(sim, (uint32_t)s->chosen_physical_id)[tear_offset] == 0xFFU)
    {
        fprintf(stderr, "the cut left the leaf's last page erased\n");
        return 1;
    }
    return 0;
}

/* The open alone: without a cut it must move the leaf to a fresh block. */
static int workload(flashsim_t *sim, void *user)
{
    (void)user;
    txh_dev = sim;
    if (txh_mount() != VTOR_OK)
    {
        return 1;
    }
    if (txh_db.superblock.table_roots[0].replicas[0] == rl.torn_root)
    {
        fprintf(stderr, "the open did not relocate the torn leaf\n");
        return 1;
    }
    return 0;
}

static int check(flashsim_t *sim, void *user, const flashsim_sweep_point_t *point)
{
    txh_model_t want;
    txh_txn_t t;
    vtor_status_t st;
    (void)user;
    (void)point;
    txh_dev = sim;
    st = txh_mount();
    if (st != VTOR_OK)
    {
        fprintf(stderr, "open after the cut gave %d\n", (int)st);
        return 1;
    }
    memcpy(&want, &rl.stored, sizeof want);
    if (txh_compare(&want, "after the cut") != 0)
    {
        return 1;
    }
    /* The database goes on: a commit that writes the same leaf, a restart. */
    fill_txn(rl.commits + 1U, &t);
    if (txh_run_txn(&t, rl.commits + 2U) != VTOR_OK)
    {
        fprintf(stderr, "no commit after the open\n");
        return 1;
    }
    txh_model_apply(&want, &t, rl.commits + 2U);
    st = txh_mount();
    if (st != VTOR_OK)
    {
        fprintf(stderr, "second open gave %d\n", (int)st);
        return 1;
    }
    rl.checks++;
    return txh_compare(&want, "after a commit and a restart");
}

static void sweep(flashsim_tear_t tear, uint64_t seed)
{
    flashsim_sweep_result_t r;
    memset(&rl, 0, sizeof rl);
    TK_CHECK_EQ(flashsim_sweep_sampled(flashsim_vtor_medium_config(FLASHSIM_NAND, seed), seed, NULL, setup,
                                       workload, check, tear, 0U, &r),
                0);
    fprintf(stderr, "%llu cut points of %llu operations, %llu checked, %llu failures\n",
            (unsigned long long)r.points_run, (unsigned long long)r.total_ops, (unsigned long long)rl.checks,
            (unsigned long long)r.failures);
    TK_CHECK_EQ_U(r.failures, 0U);
    TK_CHECK(r.points_run > 0U);
}

static void test_relocation_sweep(void)
{
    sweep(FLASHSIM_TEAR_MIXED, 7U);
    sweep(FLASHSIM_TEAR_RANDOM_BITS, 8U);
}

TK_MAIN(TK_CASE(test_relocation_sweep))
