/* Harness of the transaction tests: a database on the simulated device,
 * driven through vtor_transaction_write / vtor_transaction_read, with a
 * scripted workload over two trees (table slot 0 with one replica, slot 1
 * with three) and a reference model of what each tree must hold.
 *
 * The workload is a pure function of the transaction number: transaction i
 * always does the same inserts, replacements and deletes, and some of them
 * return an error from their callback (rolled back). So the model after any
 * prefix of the script can be rebuilt, which is what a crash check needs.
 *
 * Include after "vtor_block.c" and "vtor_runtime.c". */
#ifndef TXN_HARNESS_H
#define TXN_HARNESS_H

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "flashsim.h"
#include "flashsim_vtor.h"
#include "testkit.h"

#define TXH_DB_ID UINT64_C(0x7A11C0DE00000016)
#define TXH_SLOTS 2U
#define TXH_KEYS 240U
/* Script transactions whose callback fails on purpose return this. */
#define TXH_ROLLBACK_ST VTOR_ERR_NOT_FOUND

static flashsim_t txh_sim;
static flashsim_t *txh_dev = &txh_sim;
static bool txh_sim_live;
static vtor_db_t txh_db;
static unsigned txh_data_loss;

static void txh_on_corruption(vtor_corruption_event_t event, vtor_table_id_t table_id, uint64_t block_id,
                              uint8_t replica_idx, void *ctx)
{
    (void)table_id;
    (void)block_id;
    (void)replica_idx;
    (void)ctx;
    if (event == VTOR_CORRUPTION_DATA_LOSS)
    {
        txh_data_loss++;
    }
}

/* ---- Device, format and restart ------------------------------------------- */

static inline void txh_device(flashsim_medium_t medium, uint64_t seed)
{
    flashsim_vtor_fresh_device(&txh_sim, &txh_sim_live, flashsim_vtor_medium_config(medium, seed));
    txh_dev = &txh_sim;
}

/* The media a test runs on: NAND in program-page builds, else NOR. */
static inline flashsim_medium_t txh_medium(void)
{
    return VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR;
}

/* The flash callbacks handed to the handle (a test may wrap them). */
static vtor_write_block_fn txh_write_fn = flashsim_vtor_write;
static vtor_erase_block_fn txh_erase_fn = flashsim_vtor_erase;

static inline vtor_status_t txh_format(void)
{
    memset(&txh_db, 0, sizeof txh_db);
    txh_data_loss = 0U;
    return vtor_format(&txh_db, flashsim_vtor_read, txh_erase_fn, txh_write_fn, txh_dev, txh_on_corruption, TXH_DB_ID);
}

/* A restart: a fresh handle over the device as it stands. */
static inline vtor_status_t txh_mount(void)
{
    memset(&txh_db, 0, sizeof txh_db);
    txh_data_loss = 0U;
    return vtor_init(&txh_db, flashsim_vtor_read, txh_erase_fn, txh_write_fn, txh_dev, txh_on_corruption);
}

/* ---- Keys, values and the model ------------------------------------------- */

typedef struct
{
    bool present[TXH_SLOTS][TXH_KEYS];
    uint32_t ver[TXH_SLOTS][TXH_KEYS];
    uint32_t len[TXH_SLOTS][TXH_KEYS];
} txh_model_t;

static inline uint8_t txh_rc(uint32_t slot)
{
    return vtor_sb_table_replica_count_(VTOR_SCHEMA_VERSION, slot);
}

static inline void txh_key(uint32_t id, uint8_t out[4])
{
    out[0] = (uint8_t)(id >> 24);
    out[1] = (uint8_t)(id >> 16);
    out[2] = (uint8_t)(id >> 8);
    out[3] = (uint8_t)id;
}

static inline void txh_value(uint32_t slot, uint32_t id, uint32_t ver, uint32_t len, uint8_t *out)
{
    uint32_t i;
    for (i = 0U; i < len; i++)
    {
        out[i] = (uint8_t)(id * 131U + ver * 31U + slot * 17U + i * 7U);
    }
}

/* The largest value stored in the leaf itself. */
static inline uint32_t txh_inline_cap(uint32_t slot)
{
    return (uint32_t)VTOR_LEAF_DIRECT_PAYLOAD_CAP_(4U, txh_rc(slot)) - 3U - 4U;
}

#define TXH_MAX_VALUE (3U * (uint32_t)VTOR_BLOCK_SIZE)

/* ---- The script ----------------------------------------------------------- */

typedef struct
{
    uint8_t kind; /* 0 insert or replace, 1 delete */
    uint8_t slot;
    uint32_t id;
    uint32_t len;
} txh_op_t;

#define TXH_MAX_OPS 12U

typedef struct
{
    uint32_t n;
    bool rollback;
    txh_op_t ops[TXH_MAX_OPS];
} txh_txn_t;

/* How much of the script uses overflow values (per thousand ops), and how
 * many transactions are rolled back (per hundred). */
static uint32_t txh_ovf_permille = 40U;
static uint32_t txh_rollback_pct = 12U;
static uint32_t txh_max_ops = 6U;
/* The trees the script writes: bit 0 the one-replica tree, bit 1 the other. */
static uint32_t txh_slot_mask = 3U;

static inline uint64_t txh_mix(uint64_t x)
{
    x += UINT64_C(0x9E3779B97F4A7C15);
    x = (x ^ (x >> 30)) * UINT64_C(0xBF58476D1CE4E5B9);
    x = (x ^ (x >> 27)) * UINT64_C(0x94D049BB133111EB);
    return x ^ (x >> 31);
}

/* Transaction i of the script with seed seed. */
static inline void txh_script(uint64_t seed, uint32_t i, txh_txn_t *t)
{
    uint64_t r = txh_mix(seed * UINT64_C(1000003) + i);
    uint32_t k;
    t->n = 1U + (uint32_t)(r % txh_max_ops);
    r = txh_mix(r);
    t->rollback = (uint32_t)(r % 100U) < txh_rollback_pct;
    for (k = 0U; k < t->n; k++)
    {
        uint32_t pick;
        r = txh_mix(r + k);
        t->ops[k].slot = (uint8_t)(txh_slot_mask == 3U ? (r & 1U) : (txh_slot_mask == 1U ? 0U : 1U));
        t->ops[k].kind = (uint8_t)(((r >> 1) % 100U) < 28U ? 1U : 0U);
        t->ops[k].id = (uint32_t)((r >> 8) % TXH_KEYS);
        pick = (uint32_t)((r >> 24) % 1000U);
        if (pick < txh_ovf_permille)
        {
            t->ops[k].len = txh_inline_cap(t->ops[k].slot) + 1U + (uint32_t)((r >> 40) % (2U * VTOR_BLOCK_SIZE));
        }
        else if (pick < txh_ovf_permille + 60U)
        {
            t->ops[k].len = txh_inline_cap(t->ops[k].slot) - (uint32_t)((r >> 40) % 3U);
        }
        else
        {
            t->ops[k].len = (uint32_t)((r >> 40) % 48U);
        }
    }
}

static inline void txh_model_apply(txh_model_t *m, const txh_txn_t *t, uint32_t ver)
{
    uint32_t k;
    if (t->rollback)
    {
        return;
    }
    for (k = 0U; k < t->n; k++)
    {
        const txh_op_t *op = &t->ops[k];
        if (op->kind == 1U)
        {
            m->present[op->slot][op->id] = false;
        }
        else
        {
            m->present[op->slot][op->id] = true;
            m->ver[op->slot][op->id] = ver;
            m->len[op->slot][op->id] = op->len;
        }
    }
}

typedef struct
{
    const txh_txn_t *t;
    uint32_t ver;
} txh_work_t;

static uint8_t txh_valbuf[TXH_MAX_VALUE];

static vtor_status_t txh_apply_cb(vtor_txn_t *txn, void *ctx)
{
    const txh_work_t *w = (const txh_work_t *)ctx;
    vtor_db_t *db = txn->db;
    uint32_t k;
    for (k = 0U; k < w->t->n; k++)
    {
        const txh_op_t *op = &w->t->ops[k];
        vtor_block_ref_t *root = &db->superblock.table_roots[op->slot];
        uint8_t key[4];
        vtor_status_t st;
        txh_key(op->id, key);
        if (op->kind == 1U)
        {
            st = vtor_betree_insert_msg(txn, root, (uint8_t)VTOR_MSG_DELETE, key, 4U, NULL, 0U, root, txh_rc(op->slot),
                                        VTOR_OWNER_TABLE(op->slot));
        }
        else
        {
            txh_value(op->slot, op->id, w->ver, op->len, txh_valbuf);
            st = vtor_betree_insert_msg(txn, root, (uint8_t)VTOR_MSG_INSERT, key, 4U, txh_valbuf, op->len, root,
                                        txh_rc(op->slot), VTOR_OWNER_TABLE(op->slot));
        }
        if (st != VTOR_OK)
        {
            return st;
        }
    }
    return w->t->rollback ? TXH_ROLLBACK_ST : VTOR_OK;
}

/* Runs script transaction i (its values carry version ver). Returns the
 * status of vtor_transaction_write. */
static inline vtor_status_t txh_run(uint64_t seed, uint32_t i, uint32_t ver, txh_txn_t *out_t)
{
    txh_work_t w;
    txh_script(seed, i, out_t);
    w.t = out_t;
    w.ver = ver;
    return vtor_transaction_write(&txh_db, txh_apply_cb, &w);
}

/* Runs a transaction the test wrote itself (values of version ver). */
static inline vtor_status_t txh_run_txn(const txh_txn_t *t, uint32_t ver)
{
    txh_work_t w;
    w.t = t;
    w.ver = ver;
    return vtor_transaction_write(&txh_db, txh_apply_cb, &w);
}

/* ---- Comparing a snapshot with the model ---------------------------------- */

typedef struct
{
    const txh_model_t *m;
    int bad;
    char why[160];
} txh_cmp_t;

static _Thread_local uint8_t txh_gotbuf[TXH_MAX_VALUE];
static _Thread_local uint8_t txh_wantbuf[TXH_MAX_VALUE];

/* Scans both trees of the transaction's superblock and looks every model key
 * up: 0 when they hold exactly the model, 2 when a read was refused as busy
 * (readers beside the writer contending for cache slots), 1 otherwise. */
static int txh_compare_txn(vtor_txn_t *txn, const txh_model_t *m, char *why, size_t why_len)
{
    uint32_t s;
    for (s = 0U; s < TXH_SLOTS; s++)
    {
        const vtor_block_ref_t *root = &txn->sb->table_roots[s];
        vtor_raw_iter_t iter;
        uint32_t seen = 0U;
        uint32_t want = 0U;
        uint32_t id;
        vtor_status_t st;
        for (id = 0U; id < TXH_KEYS; id++)
        {
            want += m->present[s][id] ? 1U : 0U;
        }
        if (root->replicas[0] == 0U)
        {
            if (want != 0U)
            {
                snprintf(why, why_len, "tree %u empty, model has %u keys", (unsigned)s, (unsigned)want);
                return 1;
            }
            continue;
        }
        st = vtor_raw_scan_open(txn, root, txh_rc(s), (uint16_t)offsetof(vtor_superblock_t, table_roots[s]),
                                VTOR_OWNER_TABLE(s), &iter);
        if (st != VTOR_OK)
        {
            snprintf(why, why_len, "tree %u: scan open %d", (unsigned)s, (int)st);
            return st == VTOR_ERR_BUSY ? 2 : 1;
        }
        for (;;)
        {
            uint8_t key[8];
            uint32_t kl = 0U;
            uint32_t vl = 0U;
            st = vtor_raw_scan_next(txn, &iter, key, sizeof key, &kl, txh_gotbuf, sizeof txh_gotbuf, &vl);
            if (st == VTOR_DONE)
            {
                break;
            }
            if (st != VTOR_OK || kl != 4U)
            {
                snprintf(why, why_len, "tree %u: scan next %d (klen %u)", (unsigned)s, (int)st, (unsigned)kl);
                return st == VTOR_ERR_BUSY ? 2 : 1;
            }
            id = ((uint32_t)key[0] << 24) | ((uint32_t)key[1] << 16) | ((uint32_t)key[2] << 8) | key[3];
            if (id >= TXH_KEYS || !m->present[s][id])
            {
                snprintf(why, why_len, "tree %u: key %u not in the model", (unsigned)s, (unsigned)id);
                return 1;
            }
            txh_value(s, id, m->ver[s][id], m->len[s][id], txh_wantbuf);
            if (vl != m->len[s][id] || memcmp(txh_gotbuf, txh_wantbuf, vl) != 0)
            {
                uint32_t at = 0U;
                while (at < vl && at < m->len[s][id] && txh_gotbuf[at] == txh_wantbuf[at])
                {
                    at++;
                }
                snprintf(why, why_len, "tree %u: key %u value differs at byte %u (len %u, model %u ver %u)",
                         (unsigned)s, (unsigned)id, (unsigned)at, (unsigned)vl, (unsigned)m->len[s][id],
                         (unsigned)m->ver[s][id]);
                return 1;
            }
            seen++;
        }
        if (seen != want)
        {
            snprintf(why, why_len, "tree %u: %u keys, model %u", (unsigned)s, (unsigned)seen, (unsigned)want);
            return 1;
        }
        /* Point lookups of a few keys, present and absent. */
        for (id = (uint32_t)(txn->sb->commit_seq % 7U); id < TXH_KEYS; id += 23U)
        {
            uint8_t key[4];
            uint32_t vl = 0U;
            txh_key(id, key);
            st = vtor_betree_lookup(txn, root, txh_rc(s), key, 4U, txh_gotbuf, sizeof txh_gotbuf, &vl,
                                    VTOR_OWNER_TABLE(s));
            if (m->present[s][id] ? (st != VTOR_OK || vl != m->len[s][id]) : st != VTOR_ERR_NOT_FOUND)
            {
                snprintf(why, why_len, "tree %u: lookup of %u gave %d", (unsigned)s, (unsigned)id, (int)st);
                return st == VTOR_ERR_BUSY ? 2 : 1;
            }
        }
    }
    return 0;
}

static vtor_status_t txh_compare_cb(vtor_txn_t *txn, void *ctx)
{
    txh_cmp_t *c = (txh_cmp_t *)ctx;
    c->bad = txh_compare_txn(txn, c->m, c->why, sizeof c->why);
    return VTOR_OK;
}

/* 0 when a read transaction sees exactly the model; else prints why. */
static inline int txh_compare(const txh_model_t *m, const char *when)
{
    txh_cmp_t c;
    vtor_status_t st;
    memset(&c, 0, sizeof c);
    c.m = m;
    st = vtor_transaction_read(&txh_db, txh_compare_cb, &c);
    if (st != VTOR_OK)
    {
        fprintf(stderr, "%s: read transaction %d\n", when, (int)st);
        return 1;
    }
    if (c.bad != 0)
    {
        fprintf(stderr, "%s: %s\n", when, c.why);
        return 1;
    }
    return 0;
}

/* Whether a read transaction sees exactly the model (quiet). */
static inline bool txh_matches(const txh_model_t *m)
{
    txh_cmp_t c;
    memset(&c, 0, sizeof c);
    c.m = m;
    return vtor_transaction_read(&txh_db, txh_compare_cb, &c) == VTOR_OK && c.bad == 0;
}

#endif /* TXN_HARNESS_H */
