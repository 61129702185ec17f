/* The rows of hint.vtor's table and their model, for the tests of reads
 * that keep their place in a leaf while a writer commits: one handle on a
 * simulated device, the last committed state and the state a read
 * transaction entered, and commits of a run of ids (from another thread, or,
 * without a lock, from the reader's own one). Included by one test file
 * each. */
#ifndef HINT_MODEL_H
#define HINT_MODEL_H

#include "vtor_internal.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "flashsim.h"
#include "flashsim_vtor.h"
#include "testkit.h"

#define MAX_ID 1600U
/* A test of many small groups sets its own count first. */
#ifndef GROUPS
#define GROUPS 7U
#endif

static vtor_db_t db;
static flashsim_t sim;

/* The model: per id whether the row exists and its value. */
typedef struct
{
    bool has[MAX_ID + 1U];
    int64_t val[MAX_ID + 1U];
} model_t;

static model_t now;  /* the last committed state */
static model_t seen; /* the state a read transaction entered */

static uint16_t grp_of(uint32_t id)
{
    return (uint16_t)(id % GROUPS);
}

static void row_of(uint32_t id, int64_t val, vtor_item_row_t *r)
{
    memset(r, 0, sizeof(*r));
    r->id = id;
    r->grp = grp_of(id);
    r->val = val;
    (void)snprintf(r->pad, sizeof(r->pad), "row %u", (unsigned)id);
}

/* ---- writes ---- */

typedef struct
{
    uint32_t from, to, step; /* ids from..to by step (clipped to 1..MAX_ID) */
    int64_t val;             /* 0: delete them */
} change_t;

/* A delete of an id the model holds no row of must find none; every other
 * write must succeed. */
static vtor_status_t change_fn(vtor_txn_t *txn, void *ctx)
{
    const change_t *c = (const change_t *)ctx;
    for (uint32_t id = c->from; id <= c->to && id <= MAX_ID; id += c->step)
    {
        vtor_item_row_t r;
        vtor_status_t st;
        if (id == 0U)
        {
            continue;
        }
        row_of(id, c->val, &r);
        st = c->val == 0 ? vtor_item_delete(txn, id) : vtor_item_upsert(txn, &r);
        if (st != VTOR_OK && !(c->val == 0 && !now.has[id] && st == VTOR_ERR_NOT_FOUND))
        {
            return st;
        }
    }
    return VTOR_OK;
}

/* The model after a committed change. */
static void model_apply(const change_t *c)
{
    for (uint32_t id = c->from; id <= c->to && id <= MAX_ID; id += c->step)
    {
        if (id > 0U)
        {
            now.has[id] = c->val != 0;
            now.val[id] = c->val;
        }
    }
}

static void apply(const change_t *c)
{
    TK_REQUIRE(vtor_transaction_write(&db, change_fn, (void *)c) == VTOR_OK);
    model_apply(c);
}

/* A fresh device holding the even ids (gaps at the odd ones), and the
 * model of it. Inline: not every test starts this way. */
static inline void start(uint64_t seed)
{
    flashsim_config_t cfg = flashsim_vtor_config((uint32_t)seed);
    const change_t load = {2U, MAX_ID, 2U, 1000};
    TK_REQUIRE(flashsim_init(&sim, &cfg) == FLASHSIM_OK);
    memset(&db, 0, sizeof(db));
    TK_REQUIRE(vtor_format(&db, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, &sim, NULL,
                           UINT64_C(0x5CA9000000000000) + seed) == VTOR_OK);
    memset(&now, 0, sizeof(now));
    apply(&load);
}

static void *writer_main(void *arg)
{
    apply((const change_t *)arg);
    return NULL;
}

/* A commit while the calling reader stays in its read transaction: from
 * another thread, or, without a lock, from the reader's own thread (the
 * only way a build without a lock has a writer beside a reader). */
static void commit_meanwhile(const change_t *c)
{
#if VTOR_LOCK_STRATEGY == VTOR_LOCK_NONE
    (void)writer_main;
    apply(c);
#else
    pthread_t t;
    TK_REQUIRE(pthread_create(&t, NULL, writer_main, (void *)c) == 0);
    TK_REQUIRE(pthread_join(t, NULL) == 0);
#endif
}

#endif
