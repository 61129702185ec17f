/* Reads beside a writer with a cache much smaller than the tree: four
 * threads run read transactions of random gets through the table API while
 * one thread commits one-row updates, so every thread keeps loading blocks
 * into the few slots the others are loading into too. A get waits for a
 * slot; it is never refused: any status but VTOR_OK from a get, a read
 * transaction or the writer fails the test, and so does a row whose bytes
 * do not belong together (its padding is a function of its id and version).
 *
 * A refused get is rare (about one in tens of thousands), so each reader
 * makes many: READ_SLOTS_GETS sets how many (default 100,000; 20,000 under
 * ThreadSanitizer, whose build looks for data races, not for refusals).
 *
 * The writer keeps pace with the readers: it commits at most one update per
 * GETS_PER_COMMIT gets the readers have made, so its commits are spread over
 * the whole reading and their number is set by the readers' work, not by how
 * long the scheduler lets the readers take (unpaced, a writer left a core of
 * its own committed hundreds of thousands of updates while the readers
 * waited for theirs). */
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
#define ROWS 20000U
#define GETS_PER_TXN 16U
#define GETS_PER_COMMIT 4U

#if defined(__SANITIZE_THREAD__)
#define DEFAULT_GETS 20000U
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DEFAULT_GETS 20000U
#endif
#endif
#ifndef DEFAULT_GETS
#define DEFAULT_GETS 100000U
#endif

static flashsim_t sim;
static bool sim_live;
static vtor_db_t db;
static volatile int readers_left;
/* Gets made by all readers so far: the writer's pace. */
static uint32_t gets_done;

typedef struct
{
    uint32_t seed;
    uint32_t gets_wanted;
    uint32_t gets;
    int bad;
    char why[160];
} reader_t;

static uint32_t next_rand(uint32_t *s)
{
    *s ^= *s << 13;
    *s ^= *s >> 17;
    *s ^= *s << 5;
    return *s;
}

static void make_row(uint32_t id, uint32_t version, vtor_item_row_t *row)
{
    uint32_t i;
    memset(row, 0, sizeof *row);
    row->id = id;
    row->version = version;
    for (i = 0U; i < sizeof row->pad; i++)
    {
        row->pad[i] = (char)('a' + (id * 7U + version * 13U + i) % 26U);
    }
}

static vtor_status_t fill_cb(vtor_txn_t *txn, void *ctx)
{
    uint32_t first = *(const uint32_t *)ctx;
    uint32_t id;
    for (id = first; id < first + 1000U && id <= ROWS; id++)
    {
        vtor_item_row_t row;
        vtor_status_t st;
        make_row(id, 0U, &row);
        st = vtor_item_insert(txn, &row);
        if (st != VTOR_OK)
        {
            return st;
        }
    }
    return VTOR_OK;
}

static vtor_status_t read_cb(vtor_txn_t *txn, void *ctx)
{
    reader_t *r = (reader_t *)ctx;
    uint32_t i;
    for (i = 0U; i < GETS_PER_TXN; i++)
    {
        vtor_item_row_t got;
        vtor_item_row_t want;
        uint32_t id = 1U + next_rand(&r->seed) % ROWS;
        vtor_status_t st = vtor_item_get(txn, id, &got);
        if (st != VTOR_OK)
        {
            snprintf(r->why, sizeof r->why, "get of %u gave %d after %u gets", (unsigned)id, (int)st,
                     (unsigned)r->gets);
            return st;
        }
        make_row(id, got.version, &want);
        if (got.id != id || memcmp(got.pad, want.pad, sizeof want.pad) != 0)
        {
            snprintf(r->why, sizeof r->why, "get of %u gave a row of id %u whose bytes do not belong together",
                     (unsigned)id, (unsigned)got.id);
            return VTOR_ERR_CORRUPT;
        }
        r->gets++;
        __atomic_add_fetch(&gets_done, 1U, __ATOMIC_RELAXED);
    }
    return VTOR_OK;
}

static void *reader_main(void *arg)
{
    reader_t *r = (reader_t *)arg;
    while (r->gets < r->gets_wanted)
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
    }
    __atomic_sub_fetch(&readers_left, 1, __ATOMIC_ACQ_REL);
    return NULL;
}

/* Waits, without taking a core from the readers, until the readers have made
 * the gets that allow the writer's next commit; false once they are done. */
static bool writer_may_commit(uint32_t commits)
{
    const struct timespec nap = {0, 100000L};
    for (;;)
    {
        if (__atomic_load_n(&readers_left, __ATOMIC_ACQUIRE) <= 0)
        {
            return false;
        }
        if (commits < 1U + __atomic_load_n(&gets_done, __ATOMIC_RELAXED) / GETS_PER_COMMIT)
        {
            return true;
        }
        nanosleep(&nap, NULL);
    }
}

static vtor_status_t update_cb(vtor_txn_t *txn, void *ctx)
{
    return vtor_item_update(txn, (const vtor_item_row_t *)ctx);
}

static void test_gets_wait_for_slots(void)
{
    const char *env = getenv("READ_SLOTS_GETS");
    uint32_t gets = (env != NULL && *env != '\0') ? (uint32_t)strtoul(env, NULL, 10) : DEFAULT_GETS;
    pthread_t th[READERS];
    reader_t rd[READERS];
    uint32_t versions[ROWS + 1U];
    uint32_t seed = 0x5EED1234U;
    uint32_t commits = 0U;
    uint32_t first;
    uint32_t i;
    TK_REQUIRE(VTOR_CACHE_BLOCKS <= 16U);
    flashsim_vtor_fresh_device(&sim, &sim_live, flashsim_vtor_config(37U));
    memset(&db, 0, sizeof db);
    TK_REQUIRE(vtor_format(&db, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, &sim, NULL,
                           UINT64_C(0x37000007)) == VTOR_OK);
    for (first = 1U; first <= ROWS; first += 1000U)
    {
        TK_REQUIRE(vtor_transaction_write(&db, fill_cb, &first) == VTOR_OK);
    }
    memset(versions, 0, sizeof versions);
    memset(rd, 0, sizeof rd);
    __atomic_store_n(&gets_done, 0U, __ATOMIC_RELAXED);
    __atomic_store_n(&readers_left, (int)READERS, __ATOMIC_RELEASE);
    for (i = 0U; i < READERS; i++)
    {
        rd[i].seed = 0x9E3779B9U * (i + 1U);
        rd[i].gets_wanted = gets;
        TK_REQUIRE(pthread_create(&th[i], NULL, reader_main, &rd[i]) == 0);
    }
    while (writer_may_commit(commits))
    {
        vtor_item_row_t row;
        uint32_t id = 1U + next_rand(&seed) % ROWS;
        vtor_status_t st;
        make_row(id, versions[id] + 1U, &row);
        st = vtor_transaction_write(&db, update_cb, &row);
        if (st != VTOR_OK)
        {
            TK_FAIL("update %u of row %u gave %d", (unsigned)commits, (unsigned)id, (int)st);
            break;
        }
        versions[id]++;
        commits++;
    }
    for (i = 0U; i < READERS; i++)
    {
        pthread_join(th[i], NULL);
        if (rd[i].bad != 0)
        {
            TK_FAIL("reader %u: %s", (unsigned)i, rd[i].why);
        }
    }
    fprintf(stderr, "%u commits beside %u readers of %u gets each\n", (unsigned)commits, (unsigned)READERS,
            (unsigned)gets);
    /* Every row holds its last committed version. */
    for (i = 1U; i <= ROWS; i++)
    {
        vtor_item_row_t got;
        vtor_item_row_t want;
        make_row(i, versions[i], &want);
        TK_REQUIRE(vtor_item_get_auto(&db, i, &got) == VTOR_OK);
        TK_CHECK(got.version == versions[i] && memcmp(got.pad, want.pad, sizeof want.pad) == 0);
    }
}

TK_MAIN(TK_CASE(test_gets_wait_for_slots))
