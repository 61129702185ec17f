/* Opening a large database reads in proportion to its last transaction.
 * 100,000 rows (a table stored twice, with an index) are written once; a
 * workload of small transactions (one-row inserts, updates that move a row
 * in the index, deletes, a 20-row batch, a rollback) is then cut at every
 * program and erase. After every restart, the rows the workload changed and
 * a sample of the others match the model (the acknowledged transactions,
 * plus possibly the one in flight), and vtor_init read at most
 * BOOT_READ_BOUND blocks: the superblock ring, the bitmap chunks, the blocks
 * the last transaction touched and a few more, however large the database
 * (a walk of the trees reads thousands). Only a cut that tore a program
 * may leave a node whose tail takes no marker; the open then walks the
 * trees, which is counted. Then one more transaction and a clean restart,
 * always held to the bound and to the blocks the writer held in use.
 * BOOT_ROWS sets the row count; BOOT_SOAK=1 runs a longer workload. */
#include "vtor.h"
#include "vtor_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "flashsim.h"
#include "flashsim_sweep.h"
#include "flashsim_vtor.h"
#include "in_use_views.h"
#include "testkit.h"

#define BOOT_DB_ID UINT64_C(0xB0075EED00000038)
#define BOOT_FILL_PER_TXN 5000U
#define BOOT_SENSORS 97U
#define BOOT_BATCH 20U
#define BOOT_SAMPLE 32U
#define BOOT_MAX_TXNS 64U
/* Ring blocks, bitmap chunks, and the touched blocks of the largest
 * transaction here (a root-to-leaf path in the table and in the index per
 * row of the batch, at worst; two replicas each) with room to spare. */
#define BOOT_READ_BOUND ((uint64_t)VTOR_SB_TOTAL + (uint64_t)VTOR_BITMAP_CHUNK_COUNT + 96U)
/* Keys the workload writes: at most BOOT_BATCH per transaction. */
#define BOOT_MODEL_CAP (BOOT_MAX_TXNS * BOOT_BATCH + 8U)

static vtor_db_t bdb;
static uint32_t boot_rows;
static uint32_t boot_txns;
static uint64_t boot_max_reads;
static unsigned boot_data_loss;

static void boot_on_corruption(vtor_corruption_event_t event, vtor_table_id_t table_id, uint64_t block_id,
                               uint8_t replica_idx, void *ctx)
{
    (void)table_id;
    (void)block_id;
    (void)replica_idx;
    (void)ctx;
    if (event == VTOR_CORRUPTION_DATA_LOSS)
    {
        boot_data_loss++;
    }
}

/* ---- Rows and the workload script ---------------------------------------- */

static void boot_row(uint32_t id, uint32_t ver, vtor_reading_row_t *row)
{
    memset(row, 0, sizeof *row);
    row->id = id;
    row->sensor = (uint16_t)((id * 31U + ver * 7U) % BOOT_SENSORS);
    row->value = (int32_t)(id * 2654435761U ^ (ver * 40503U));
}

typedef enum
{
    BOOT_INSERT,
    BOOT_UPDATE,
    BOOT_DELETE,
    BOOT_BATCH_UPDATE,
    BOOT_ROLLBACK
} boot_kind_t;

typedef struct
{
    boot_kind_t kind;
    uint32_t key;   /* the first key */
    uint32_t count; /* keys key .. key + count - 1 */
    uint32_t ver;
} boot_txn_t;

/* Transaction i of the script: a pure function of i. */
static boot_txn_t boot_script(uint32_t i)
{
    boot_txn_t t;
    t.ver = i + 1U;
    t.count = 1U;
    switch (i % 5U)
    {
    case 0U:
        t.kind = BOOT_INSERT;
        t.key = boot_rows + 1U + i;
        break;
    case 1U:
        t.kind = BOOT_UPDATE;
        t.key = 1U + (i * 7919U) % boot_rows;
        break;
    case 2U:
        t.kind = BOOT_DELETE;
        t.key = 1U + (i * 104729U) % boot_rows;
        break;
    case 3U:
        t.kind = BOOT_BATCH_UPDATE;
        t.key = 1U + (i * 15485863U) % (boot_rows - BOOT_BATCH);
        t.count = BOOT_BATCH;
        break;
    default:
        t.kind = BOOT_ROLLBACK;
        t.key = 1U + (i * 3571U) % boot_rows;
        break;
    }
    return t;
}

static vtor_status_t boot_apply_cb(vtor_txn_t *txn, void *user)
{
    const boot_txn_t *t = (const boot_txn_t *)user;
    vtor_reading_row_t row;
    uint32_t k;
    vtor_status_t st = VTOR_OK;
    for (k = 0U; k < t->count && st == VTOR_OK; k++)
    {
        boot_row(t->key + k, t->ver, &row);
        switch (t->kind)
        {
        case BOOT_INSERT:
            st = vtor_reading_insert(txn, &row);
            break;
        case BOOT_DELETE:
            st = vtor_reading_delete(txn, t->key + k);
            st = st == VTOR_ERR_NOT_FOUND ? VTOR_OK : st;
            break;
        default:
            st = vtor_reading_upsert(txn, &row);
            break;
        }
    }
    /* A rollback after writing: its records stay on flash, unmarked. */
    return st == VTOR_OK && t->kind == BOOT_ROLLBACK ? VTOR_ERR_NOT_FOUND : st;
}

static vtor_status_t boot_run(uint32_t i)
{
    boot_txn_t t = boot_script(i);
    vtor_status_t st = vtor_transaction_write(&bdb, boot_apply_cb, &t);
    return (t.kind == BOOT_ROLLBACK && st == VTOR_ERR_NOT_FOUND) ? VTOR_OK : st;
}

/* ---- The model: the keys the workload wrote -------------------------------- */

typedef struct
{
    uint32_t n;
    uint32_t key[BOOT_MODEL_CAP];
    uint32_t ver[BOOT_MODEL_CAP];
    bool present[BOOT_MODEL_CAP];
} boot_model_t;

static uint32_t boot_model_slot(boot_model_t *m, uint32_t key)
{
    uint32_t i;
    for (i = 0U; i < m->n; i++)
    {
        if (m->key[i] == key)
        {
            return i;
        }
    }
    m->key[m->n] = key;
    m->ver[m->n] = 0U;
    m->present[m->n] = key <= boot_rows;
    return m->n++;
}

static void boot_model_apply(boot_model_t *m, uint32_t i)
{
    boot_txn_t t = boot_script(i);
    uint32_t k;
    for (k = 0U; k < t.count; k++)
    {
        uint32_t s = boot_model_slot(m, t.key + k);
        if (t.kind == BOOT_ROLLBACK)
        {
            continue;
        }
        m->present[s] = t.kind != BOOT_DELETE;
        m->ver[s] = t.ver;
    }
}

/* The model after the first n transactions of the script, every key the
 * whole script writes listed (absent keys included). */
static void boot_model_after(boot_model_t *m, uint32_t n)
{
    uint32_t i;
    boot_model_t later;
    memset(m, 0, sizeof *m);
    for (i = 0U; i < n; i++)
    {
        boot_model_apply(m, i);
    }
    memcpy(&later, m, sizeof later);
    for (i = n; i < boot_txns + 1U; i++)
    {
        boot_model_apply(&later, i);
    }
    for (i = 0U; i < later.n; i++)
    {
        (void)boot_model_slot(m, later.key[i]);
    }
}

static bool boot_row_is(uint32_t key, bool present, uint32_t ver)
{
    vtor_reading_row_t got;
    vtor_reading_row_t want;
    vtor_status_t st = vtor_reading_get_auto(&bdb, key, &got);
    if (!present)
    {
        return st == VTOR_ERR_NOT_FOUND;
    }
    boot_row(key, ver, &want);
    return st == VTOR_OK && got.id == want.id && got.sensor == want.sensor && got.value == want.value;
}

/* Whether the database holds m: every key it lists, and the sampled keys
 * the workload never wrote as the fill left them. */
static bool boot_matches(boot_model_t *m)
{
    uint32_t i;
    for (i = 0U; i < m->n; i++)
    {
        if (!boot_row_is(m->key[i], m->present[i], m->ver[i]))
        {
            return false;
        }
    }
    for (i = 0U; i < BOOT_SAMPLE; i++)
    {
        uint32_t key = 1U + (i * 2246822519U) % boot_rows;
        uint32_t j;
        bool written = false;
        for (j = 0U; j < m->n; j++)
        {
            written = written || m->key[j] == key;
        }
        if (!written && !boot_row_is(key, true, 0U))
        {
            return false;
        }
    }
    return true;
}

/* ---- Restart with a read count ------------------------------------------- */

/* Restarts after a cut whose torn program left a node that takes no more
 * appends: its marker goes to a copy, found by a walk of the trees. */
static uint32_t boot_walks;

static int boot_mount_counted(flashsim_t *sim, const char *when, bool walk_allowed)
{
    vtor_status_t st;
    uint64_t reads;
    memset(&bdb, 0, sizeof bdb);
    boot_data_loss = 0U;
    flashsim_reset_counters(sim);
    st = vtor_init(&bdb, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, sim, boot_on_corruption);
    reads = sim->counters.read_ops;
    if (st != VTOR_OK)
    {
        fprintf(stderr, "%s: vtor_init gave %d\n", when, (int)st);
        return 1;
    }
    if (reads > BOOT_READ_BOUND && walk_allowed)
    {
        boot_walks++;
        return 0;
    }
    boot_max_reads = reads > boot_max_reads ? reads : boot_max_reads;
    if (reads > BOOT_READ_BOUND)
    {
        fprintf(stderr, "%s: vtor_init read %llu blocks, more than %llu\n", when, (unsigned long long)reads,
                (unsigned long long)BOOT_READ_BOUND);
        return 1;
    }
    return 0;
}

/* ---- The sweep ------------------------------------------------------------- */

static struct
{
    uint32_t done;
} boot_sw;

static vtor_status_t boot_fill_cb(vtor_txn_t *txn, void *user)
{
    const uint32_t *first = (const uint32_t *)user;
    uint32_t id;
    for (id = first[0]; id < first[0] + BOOT_FILL_PER_TXN && id <= boot_rows; id++)
    {
        vtor_reading_row_t row;
        vtor_status_t st;
        boot_row(id, 0U, &row);
        st = vtor_reading_insert(txn, &row);
        if (st != VTOR_OK)
        {
            return st;
        }
    }
    return VTOR_OK;
}

static int boot_setup(flashsim_t *sim, void *user)
{
    uint32_t first;
    (void)user;
    memset(&bdb, 0, sizeof bdb);
    if (vtor_format(&bdb, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, sim, boot_on_corruption,
                    BOOT_DB_ID) != VTOR_OK)
    {
        return 1;
    }
    for (first = 1U; first <= boot_rows; first += BOOT_FILL_PER_TXN)
    {
        vtor_status_t st = vtor_transaction_write(&bdb, boot_fill_cb, &first);
        if (st != VTOR_OK)
        {
            fprintf(stderr, "filling from row %u: %d\n", (unsigned)first, (int)st);
            return 1;
        }
    }
    fprintf(stderr, "%u rows written, %llu of %u blocks free\n", (unsigned)boot_rows,
            (unsigned long long)vtor_free_blocks(&bdb), (unsigned)VTOR_BLOCK_COUNT);
    return 0;
}

static int boot_workload(flashsim_t *sim, void *user)
{
    uint32_t i;
    (void)user;
    boot_sw.done = 0U;
    memset(&bdb, 0, sizeof bdb);
    if (vtor_init(&bdb, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, sim, boot_on_corruption) !=
        VTOR_OK)
    {
        return 1;
    }
    for (i = 0U; i < boot_txns; i++)
    {
        if (boot_run(i) != VTOR_OK)
        {
            return 1;
        }
        boot_sw.done++;
    }
    return 0;
}

static int boot_check(flashsim_t *sim, void *user, const flashsim_sweep_point_t *point)
{
    static boot_model_t want;
    static boot_model_t alt;
    (void)user;
    if (boot_mount_counted(sim, "after the cut", point->k != 0U && !point->cut.was_erase) != 0)
    {
        return 1;
    }
    boot_model_after(&want, boot_sw.done);
    boot_model_after(&alt, boot_sw.done + 1U);
    if (!boot_matches(&want) && (point->k == 0U || !boot_matches(&alt)))
    {
        fprintf(stderr, "after the cut: rows differ from the model (%u transactions acknowledged)\n",
                (unsigned)boot_sw.done);
        return 1;
    }
    if (boot_data_loss != 0U)
    {
        fprintf(stderr, "after the cut: %u data-loss reports\n", boot_data_loss);
        return 1;
    }
    /* One more transaction from where the database stands, then a clean
     * restart: its own record bounds the reads, and the open holds in use
     * the blocks the running writer did, as in_use_views.h states. */
    {
        static tk_in_use_view_t before;
        vtor_reading_row_t row;
        uint32_t key = boot_rows + 1000U + (uint32_t)point->k;
        boot_row(key, 5U, &row);
        if (vtor_reading_insert_auto(&bdb, &row) != VTOR_OK)
        {
            fprintf(stderr, "no transaction after the restart\n");
            return 1;
        }
        tk_in_use_take(&before, &bdb);
        if (boot_mount_counted(sim, "after a clean restart", false) != 0 || !boot_row_is(key, true, 5U))
        {
            return 1;
        }
        if (tk_in_use_differs(&before, &bdb) != 0U)
        {
            fprintf(stderr, "after a clean restart: blocks in use differ from the writer's\n");
            return 1;
        }
    }
    return 0;
}

static uint32_t boot_env(const char *name, uint32_t dflt)
{
    const char *v = getenv(name);
    uint32_t n = (v == NULL || *v == '\0') ? dflt : (uint32_t)strtoul(v, NULL, 10);
    return n == 0U ? dflt : n;
}

static void test_reads_in_proportion_to_the_last_transaction(void)
{
    flashsim_sweep_result_t r;
    boot_rows = boot_env("BOOT_ROWS", 100000U);
    boot_txns = boot_env("BOOT_SOAK", 0U) != 0U ? 40U : 6U;
    boot_max_reads = 0U;
    boot_walks = 0U;
    TK_REQUIRE(boot_rows > BOOT_BATCH);
    TK_CHECK_EQ(flashsim_sweep_every_point(flashsim_vtor_config(38U), 38U, NULL, boot_setup, boot_workload, boot_check,
                                           &r),
                0);
    fprintf(stderr,
            "%u rows: %llu cut points, %llu failures, at most %llu block reads by vtor_init (bound %llu) but after"
            " %u cuts that tore a node's tail\n",
            (unsigned)boot_rows, (unsigned long long)r.points_run, (unsigned long long)r.failures,
            (unsigned long long)boot_max_reads, (unsigned long long)BOOT_READ_BOUND, (unsigned)boot_walks);
    TK_CHECK(r.points_run > 0U);
}

TK_MAIN(TK_CASE(test_reads_in_proportion_to_the_last_transaction))
