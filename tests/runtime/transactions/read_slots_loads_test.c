/* Readers that load the blocks the writer is changing: with a cache much
 * smaller than the trees, readers keep loading the nodes that hold a few hot
 * rows while one thread commits transactions that change every hot row, so
 * a reader's load of a node often runs while the writer appends to that node
 * and writes it. A read transaction must see one committed snapshot: every
 * hot row of both tables (one of one copy, one of two) at the same version,
 * never older than the version that reader saw before, and every row's bytes
 * belonging together. Values that run through overflow chains (table Big,
 * rewritten by every commit) are read beside them and must be of the same
 * version. After the run every row holds its last committed version. With
 * POSIX locks also built with ThreadSanitizer. */
#define _POSIX_C_SOURCE 200809L

#include "vtor.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "flashsim.h"
#include "flashsim_vtor.h"
#include "testkit.h"

#define READERS 4U
#define ROWS 4000U
/* Rows 1 .. HOT of both tables change in every write transaction: they lie
 * in the first leaf of each tree, and so do the records of their updates. */
#define HOT 8U
/* Gets of random rows per read transaction, which push the hot leaves out
 * of the cache again. */
#define COLD_GETS 8U
/* Rows of Big, each a value of two overflow chunks, that every commit
 * rewrites. */
#define BIG_HOT 2U
#define BIG_BYTES 5000U

#if defined(__SANITIZE_THREAD__)
#define DEFAULT_READS 400U
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DEFAULT_READS 400U
#endif
#endif
#ifndef DEFAULT_READS
#define DEFAULT_READS 3000U
#endif

/* Read transactions the readers make per commit: between two commits they
 * push the hot leaves out of the cache, so the writer's next transaction
 * appends to leaves that are not cached while the readers load them. */
#define READS_PER_COMMIT 2U

static flashsim_t sim;
static bool sim_live;
static vtor_db_t db;
static volatile int readers_left;
/* Read transactions made by all readers so far: the writer's pace. */
static uint32_t reads_done;

typedef struct
{
    uint32_t seed;
    uint32_t reads_wanted;
    uint32_t reads;
    uint32_t last_version;
    int bad;
    char why[160];
    /* A value of Big as read and as it should be. */
    vtor_big_row_t big_got;
    vtor_big_row_t big_want;
} reader_t;

static uint32_t next_rand(uint32_t *s)
{
    *s ^= *s << 13;
    *s ^= *s >> 17;
    *s ^= *s << 5;
    return *s;
}

static void make_pad(uint32_t id, uint32_t version, char *pad, size_t len)
{
    size_t i;
    for (i = 0U; i < len; i++)
    {
        pad[i] = (char)('a' + (id * 7U + version * 13U + (uint32_t)i) % 26U);
    }
}

static void make_one(uint32_t id, uint32_t version, vtor_one_row_t *row)
{
    memset(row, 0, sizeof *row);
    row->id = id;
    row->version = version;
    make_pad(id, version, row->pad, sizeof row->pad);
}

static void make_two(uint32_t id, uint32_t version, vtor_two_row_t *row)
{
    memset(row, 0, sizeof *row);
    row->id = id;
    row->version = version;
    make_pad(id, version, row->pad, sizeof row->pad);
}

static void make_big(uint32_t id, uint32_t version, vtor_big_row_t *row)
{
    uint32_t i;
    memset(row, 0, sizeof *row);
    row->id = id;
    row->version = version;
    row->data_len = BIG_BYTES;
    for (i = 0U; i < BIG_BYTES; i++)
    {
        row->data[i] = (uint8_t)(id * 31U + version * 7U + i * 13U + (i >> 8));
    }
}

/* Writes every row of Big at one version (insert or update). */
static vtor_status_t put_big(vtor_txn_t *txn, uint32_t version, bool insert)
{
    static vtor_big_row_t big;
    vtor_status_t st = VTOR_OK;
    uint32_t id;
    for (id = 1U; id <= BIG_HOT && st == VTOR_OK; id++)
    {
        make_big(id, version, &big);
        st = insert ? vtor_big_insert(txn, &big) : vtor_big_update(txn, &big);
    }
    return st;
}

/* Gets row id of Big: its version, or UINT32_MAX with r->why set. */
static uint32_t get_big(vtor_txn_t *txn, reader_t *r, uint32_t id, vtor_big_row_t *got, vtor_big_row_t *want)
{
    vtor_status_t st = vtor_big_get(txn, id, got);
    if (st != VTOR_OK)
    {
        snprintf(r->why, sizeof r->why, "get of %u from Big gave %d", (unsigned)id, (int)st);
        return UINT32_MAX;
    }
    make_big(id, got->version, want);
    if (memcmp(got, want, sizeof *got) != 0)
    {
        snprintf(r->why, sizeof r->why, "row %u of Big: bytes that do not belong together", (unsigned)id);
        return UINT32_MAX;
    }
    return got->version;
}

static vtor_status_t fill_big_cb(vtor_txn_t *txn, void *ctx)
{
    (void)ctx;
    return put_big(txn, 0U, true);
}

static vtor_status_t fill_cb(vtor_txn_t *txn, void *ctx)
{
    uint32_t first = *(const uint32_t *)ctx;
    uint32_t id;
    for (id = first; id < first + 1000U && id <= ROWS; id++)
    {
        vtor_one_row_t one;
        vtor_two_row_t two;
        vtor_status_t st;
        make_one(id, 0U, &one);
        make_two(id, 0U, &two);
        st = vtor_one_insert(txn, &one);
        if (st == VTOR_OK)
        {
            st = vtor_two_insert(txn, &two);
        }
        if (st != VTOR_OK)
        {
            return st;
        }
    }
    return VTOR_OK;
}

/* A fresh device (seed), formatted through read_fn with database id db_id,
 * holding ROWS rows of each table and the big row. */
static void format_and_fill(uint32_t seed, vtor_read_block_fn read_fn, uint64_t db_id)
{
    uint32_t first;
    flashsim_vtor_fresh_device(&sim, &sim_live, flashsim_vtor_config(seed));
    memset(&db, 0, sizeof db);
    TK_REQUIRE(vtor_format(&db, read_fn, flashsim_vtor_erase, flashsim_vtor_write, &sim, NULL, db_id) == VTOR_OK);
    for (first = 1U; first <= ROWS; first += 1000U)
    {
        TK_REQUIRE(vtor_transaction_write(&db, fill_cb, &first) == VTOR_OK);
    }
    TK_REQUIRE(vtor_transaction_write(&db, fill_big_cb, NULL) == VTOR_OK);
}

/* Gets row id of both tables; the version of One, or UINT32_MAX with r->why
 * set. A hot row holds one version in both. */
static uint32_t get_both(vtor_txn_t *txn, reader_t *r, uint32_t id)
{
    vtor_one_row_t one;
    vtor_two_row_t two;
    char want[sizeof one.pad];
    vtor_status_t st = vtor_one_get(txn, id, &one);
    if (st == VTOR_OK)
    {
        st = vtor_two_get(txn, id, &two);
    }
    if (st != VTOR_OK)
    {
        snprintf(r->why, sizeof r->why, "get of %u gave %d", (unsigned)id, (int)st);
        return UINT32_MAX;
    }
    make_pad(id, one.version, want, sizeof want);
    if (one.id != id || memcmp(one.pad, want, sizeof want) != 0)
    {
        snprintf(r->why, sizeof r->why, "row %u of One: bytes that do not belong together", (unsigned)id);
        return UINT32_MAX;
    }
    make_pad(id, two.version, want, sizeof want);
    if (two.id != id || memcmp(two.pad, want, sizeof want) != 0)
    {
        snprintf(r->why, sizeof r->why, "row %u of Two: bytes that do not belong together", (unsigned)id);
        return UINT32_MAX;
    }
    if (id <= HOT && one.version != two.version)
    {
        snprintf(r->why, sizeof r->why, "row %u: version %u in One, %u in Two", (unsigned)id, (unsigned)one.version,
                 (unsigned)two.version);
        return UINT32_MAX;
    }
    return one.version;
}

static vtor_status_t read_cb(vtor_txn_t *txn, void *ctx)
{
    reader_t *r = (reader_t *)ctx;
    uint32_t seen = UINT32_MAX;
    uint32_t i;
    for (i = 0U; i < HOT + COLD_GETS + BIG_HOT; i++)
    {
        /* Hot and cold gets alternate, so that the hot leaves are loaded
         * again within one snapshot too; the values of Big come last. */
        bool big = i >= HOT + COLD_GETS;
        bool hot = big || ((i & 1U) == 0U && i / 2U < HOT);
        uint32_t id = hot ? 1U + i / 2U : HOT + 1U + next_rand(&r->seed) % (ROWS - HOT);
        uint32_t v;
        if (big)
        {
            id = 1U + i - (HOT + COLD_GETS);
            v = get_big(txn, r, id, &r->big_got, &r->big_want);
        }
        else
        {
            v = get_both(txn, r, id);
        }
        if (v == UINT32_MAX)
        {
            return VTOR_ERR_CORRUPT;
        }
        if (!hot)
        {
            continue;
        }
        if (seen == UINT32_MAX)
        {
            seen = v;
        }
        if (v != seen || v < r->last_version)
        {
            snprintf(r->why, sizeof r->why, "hot row %u at version %u in a snapshot of version %u (earlier: %u)",
                     (unsigned)id, (unsigned)v, (unsigned)seen, (unsigned)r->last_version);
            return VTOR_ERR_CORRUPT;
        }
    }
    r->last_version = seen;
    return VTOR_OK;
}

static void *reader_main(void *arg)
{
    reader_t *r = (reader_t *)arg;
    while (r->reads < r->reads_wanted)
    {
        vtor_status_t st = vtor_transaction_read(&db, read_cb, r);
        if (st != VTOR_OK)
        {
            if (r->why[0] == '\0')
            {
                snprintf(r->why, sizeof r->why, "read transaction gave %d", (int)st);
            }
            r->bad = 1;
            break;
        }
        r->reads++;
        __atomic_add_fetch(&reads_done, 1U, __ATOMIC_RELAXED);
    }
    __atomic_sub_fetch(&readers_left, 1, __ATOMIC_ACQ_REL);
    return NULL;
}

/* Waits, without taking a core from the readers, until they have made the
 * read transactions that allow the writer's next commit; false once they
 * are done. */
static bool writer_may_commit(uint32_t commits)
{
    const struct timespec nap = {0, 50000L};
    for (;;)
    {
        if (__atomic_load_n(&readers_left, __ATOMIC_ACQUIRE) <= 0)
        {
            return false;
        }
        if (commits < 1U + __atomic_load_n(&reads_done, __ATOMIC_RELAXED) / READS_PER_COMMIT)
        {
            return true;
        }
        nanosleep(&nap, NULL);
    }
}

typedef struct
{
    uint32_t version;
    uint32_t cold_id;
    uint32_t cold_version;
} commit_t;

/* Every hot row of both tables to the next version, and one cold row of One. */
static vtor_status_t update_cb(vtor_txn_t *txn, void *ctx)
{
    const commit_t *c = (const commit_t *)ctx;
    vtor_one_row_t one;
    vtor_two_row_t two;
    vtor_status_t st = VTOR_OK;
    uint32_t id;
    for (id = 1U; id <= HOT && st == VTOR_OK; id++)
    {
        make_one(id, c->version, &one);
        make_two(id, c->version, &two);
        st = vtor_one_update(txn, &one);
        if (st == VTOR_OK)
        {
            st = vtor_two_update(txn, &two);
        }
    }
    if (st == VTOR_OK)
    {
        make_one(c->cold_id, c->cold_version, &one);
        st = vtor_one_update(txn, &one);
    }
    if (st == VTOR_OK)
    {
        st = put_big(txn, c->version, false);
    }
    return st;
}

static void test_loads_beside_commits(void)
{
    const char *env = getenv("READ_SLOTS_LOADS_READS");
    uint32_t reads = (env != NULL && *env != '\0') ? (uint32_t)strtoul(env, NULL, 10) : DEFAULT_READS;
    pthread_t th[READERS];
    static reader_t rd[READERS];
    static uint32_t cold_versions[ROWS + 1U];
    uint32_t seed = 0x1D00D5EEU;
    commit_t c;
    uint32_t i;
    TK_REQUIRE(VTOR_CACHE_BLOCKS <= 16U);
    format_and_fill(41U, flashsim_vtor_read, UINT64_C(0x41000041));
    memset(cold_versions, 0, sizeof cold_versions);
    memset(rd, 0, sizeof rd);
    memset(&c, 0, sizeof c);
    __atomic_store_n(&reads_done, 0U, __ATOMIC_RELAXED);
    __atomic_store_n(&readers_left, (int)READERS, __ATOMIC_RELEASE);
    for (i = 0U; i < READERS; i++)
    {
        rd[i].seed = 0x9E3779B9U * (i + 1U);
        rd[i].reads_wanted = reads;
        TK_REQUIRE(pthread_create(&th[i], NULL, reader_main, &rd[i]) == 0);
    }
    while (writer_may_commit(c.version))
    {
        vtor_status_t st;
        c.version++;
        c.cold_id = HOT + 1U + next_rand(&seed) % (ROWS - HOT);
        c.cold_version = cold_versions[c.cold_id] + 1U;
        st = vtor_transaction_write(&db, update_cb, &c);
        if (st != VTOR_OK)
        {
            TK_FAIL("commit %u gave %d", (unsigned)c.version, (int)st);
            break;
        }
        cold_versions[c.cold_id] = c.cold_version;
    }
    for (i = 0U; i < READERS; i++)
    {
        pthread_join(th[i], NULL);
        if (rd[i].bad != 0)
        {
            TK_FAIL("reader %u: %s", (unsigned)i, rd[i].why);
        }
    }
    fprintf(stderr, "%u commits beside %u readers of %u read transactions each\n", (unsigned)c.version,
            (unsigned)READERS, (unsigned)reads);
    for (i = 1U; i <= ROWS; i++)
    {
        vtor_one_row_t one;
        vtor_two_row_t two;
        vtor_one_row_t want_one;
        vtor_two_row_t want_two;
        uint32_t v = i <= HOT ? c.version : 0U;
        make_one(i, i <= HOT ? v : cold_versions[i], &want_one);
        make_two(i, v, &want_two);
        TK_REQUIRE(vtor_one_get_auto(&db, i, &one) == VTOR_OK);
        TK_REQUIRE(vtor_two_get_auto(&db, i, &two) == VTOR_OK);
        TK_CHECK(memcmp(&one, &want_one, sizeof one) == 0);
        TK_CHECK(memcmp(&two, &want_two, sizeof two) == 0);
    }
    for (i = 1U; i <= BIG_HOT; i++)
    {
        TK_REQUIRE(vtor_big_get_auto(&db, i, &rd[0].big_got) == VTOR_OK);
        make_big(i, c.version, &rd[0].big_want);
        TK_CHECK(memcmp(&rd[0].big_got, &rd[0].big_want, sizeof rd[0].big_got) == 0);
    }
}

/* What a read of Big should give. */
static vtor_big_row_t rd_want_big;

/* Device reads so far: whether a get loaded a node. */
static uint32_t device_reads;

static vtor_status_t counting_read(uint64_t block_id, uint32_t offset, void *buf, uint32_t len, void *ctx)
{
    device_reads++;
    return flashsim_vtor_read(block_id, offset, buf, len, ctx);
}

/* One get of a reader alone, after gets of other rows that push its nodes
 * out of the small cache. */
typedef struct
{
    const char *name;
    char table; /* 'o' One (one copy), 't' Two (two copies), 'b' Big (overflow chains) */
    uint32_t id;
    vtor_status_t want;
    /* The rows of One read before, in the same read transaction: from
     * push_first, every 19th (across the whole tree) for push_count rows. */
    uint32_t push_first;
    uint32_t push_count;
    /* Whether the get must read the device. */
    bool loads;
} lone_get_t;

static const lone_get_t lone_gets[] = {
    {"one copy, every node pushed out", 'o', 3U, VTOR_OK, 2U, 200U, true},
    {"two copies, every node pushed out", 't', 3900U, VTOR_OK, 1U, 200U, true},
    {"one copy, a key not stored", 'o', ROWS + 7U, VTOR_ERR_NOT_FOUND, 1U, 200U, true},
    {"two copies, a key below every stored one", 't', 0U, VTOR_ERR_NOT_FOUND, 5U, 200U, true},
    {"overflow chunks", 'b', 1U, VTOR_OK, 1U, 200U, true},
    {"one copy, the row just read", 'o', 2100U, VTOR_OK, 2100U, 1U, false},
};

/* The cache's holds ended: no reader counted inside, nobody holding it
 * alone. */
static bool cache_free(void)
{
    return __atomic_load_n(&db.rcache.sharers_, __ATOMIC_SEQ_CST) == 0U
           && __atomic_load_n(&db.rcache.alone_, __ATOMIC_SEQ_CST) == 0U;
}

static vtor_status_t lone_get_cb(vtor_txn_t *txn, void *ctx)
{
    const lone_get_t *c = (const lone_get_t *)ctx;
    static vtor_big_row_t big;
    vtor_one_row_t one;
    vtor_two_row_t two;
    vtor_status_t st;
    uint32_t before;
    uint32_t i;
    for (i = 0U; i < c->push_count; i++)
    {
        TK_CHECK_EQ(vtor_one_get(txn, 1U + (c->push_first - 1U + i * 19U) % ROWS, &one), VTOR_OK);
    }
    before = device_reads;
    if (c->table == 'b')
    {
        st = vtor_big_get(txn, c->id, &big);
        make_big(c->id, 0U, &rd_want_big);
        TK_CHECK(st != VTOR_OK || memcmp(&big, &rd_want_big, sizeof big) == 0);
    }
    else if (c->table == 't')
    {
        vtor_two_row_t want;
        st = vtor_two_get(txn, c->id, &two);
        make_two(c->id, 0U, &want);
        TK_CHECK(st != VTOR_OK || memcmp(&two, &want, sizeof two) == 0);
    }
    else
    {
        vtor_one_row_t want;
        st = vtor_one_get(txn, c->id, &one);
        make_one(c->id, 0U, &want);
        TK_CHECK(st != VTOR_OK || memcmp(&one, &want, sizeof one) == 0);
    }
    TK_CHECK_EQ(st, c->want);
    TK_CHECK_EQ(device_reads != before, c->loads);
    TK_CHECK(cache_free());
    return VTOR_OK;
}

/* A commit after each case: the writer is not kept waiting. It changes a
 * row in the middle of One, away from the rows the cases get (with program
 * pages its leaf stays cached until its page is written). */
static vtor_status_t touch_cb(vtor_txn_t *txn, void *ctx)
{
    vtor_one_row_t row;
    (void)ctx;
    make_one(ROWS / 4U, 0U, &row);
    return vtor_one_update(txn, &row);
}

/* A reader that loads a node reads the rest of its descent sharing the
 * cache: whatever the get meets after the load (a leaf that answers, a key
 * that is not there, a second copy, an overflow chain, or no load at all),
 * every hold of the cache has ended when the get returns, so the writer
 * that comes next is not kept waiting. */
static void test_holds_end_after_loads(void)
{
    size_t i;
    TK_REQUIRE(VTOR_CACHE_BLOCKS <= 16U);
    format_and_fill(43U, counting_read, UINT64_C(0x43000043));
    for (i = 0U; i < sizeof lone_gets / sizeof lone_gets[0]; i++)
    {
        fprintf(stderr, "case: %s\n", lone_gets[i].name);
        TK_CHECK_EQ(vtor_transaction_read(&db, lone_get_cb, (void *)&lone_gets[i]), VTOR_OK);
        TK_CHECK(cache_free());
        TK_CHECK_EQ(vtor_transaction_write(&db, touch_cb, NULL), VTOR_OK);
    }
}

TK_MAIN(TK_CASE(test_loads_beside_commits), TK_CASE(test_holds_end_after_loads))
