/* Read-side tree tests: a handle over the simulated device, set up as far as
 * the cache needs it, the read side's template text, and a
 * builder that writes trees record by record through the cache (committed
 * with markers), so lookups and scans can be tested on trees of any shape.
 *
 * Include after "vtor_block.c" and "vtor_runtime.c". */
#ifndef RD_FIXTURE_H
#define RD_FIXTURE_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "flashsim.h"
#include "flashsim_vtor.h"
#include "testkit.h"

#define RD_DB_ID UINT64_C(0x5EED0015CAFE0003)
#define RD_OWNER VTOR_OWNER_TABLE(0)

/* ---- Handle and device ------------------------------------------------------ */

static flashsim_t rd_sim;
static bool rd_sim_live;
static vtor_db_t rd_db;
static unsigned rd_reports;
static unsigned rd_data_loss;
static unsigned rd_partial;

static inline void rd_on_corruption(vtor_corruption_event_t event, vtor_table_id_t table_id, uint64_t block_id,
                             uint8_t replica_idx, void *ctx)
{
    (void)table_id;
    (void)block_id;
    (void)replica_idx;
    (void)ctx;
    rd_reports++;
    if (event == VTOR_CORRUPTION_DATA_LOSS)
    {
        rd_data_loss++;
    }
    if (event == VTOR_CORRUPTION_PARTIAL_RESULT)
    {
        rd_partial++;
    }
}

/* Committed sequence of everything the builder writes; the handle's own
 * sequence is above it, as between transactions. */
#define RD_SEQ UINT64_C(100)

static inline void rd_attach(void)
{
    memset(&rd_db, 0, sizeof rd_db);
    rd_db.read_fn = flashsim_vtor_read;
    rd_db.erase_fn = flashsim_vtor_erase;
    rd_db.write_fn = flashsim_vtor_write;
    rd_db.io_ctx = &rd_sim;
    rd_db.corruption_fn = rd_on_corruption;
    if (vtor_rcache_setup_(&rd_db) != VTOR_OK)
    {
        fprintf(stderr, "cache set-up failed\n");
        abort();
    }
    rd_db.rcache.database_id = RD_DB_ID;
    rd_db.superblock.database_id = RD_DB_ID;
    rd_db.superblock.commit_seq = RD_SEQ;
    rd_db.init_magic = VTOR_INIT_MAGIC;
    rd_reports = 0U;
    rd_data_loss = 0U;
    rd_partial = 0U;
}

static inline void rd_open(void)
{
    flashsim_config_t cfg = flashsim_vtor_config(11);
    cfg.medium = VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_RAM;
    if (VTOR_PROGRAM_PAGE_SIZE == 0U)
    {
        cfg.page_size = 0U;
    }
    if (rd_sim_live)
    {
        flashsim_destroy(&rd_sim);
    }
    if (flashsim_init(&rd_sim, &cfg) != FLASHSIM_OK)
    {
        fprintf(stderr, "device set-up failed\n");
        abort();
    }
    rd_sim_live = true;
    rd_attach();
}

/* A transaction on the handle's superblock (the writer's view). */
static inline vtor_txn_t rd_txn(void)
{
    vtor_txn_t t;
    t.db = &rd_db;
    t.sb = &rd_db.superblock;
    return t;
}

/* Drops every cached image: the next read comes from the device. */
static inline void rd_drop_cache(void)
{
    (void)vtor_cache_invalidate_all(&rd_db.rcache);
}

/* ---- Tree builder ------------------------------------------------------------ */

/* A fresh node of n replicas, record 0 to come with sequence seq. */
static inline vtor_block_ref_t rd_new_node(uint8_t n, uint64_t seq)
{
    vtor_block_ref_t ref;
    if (vtor_alloc_block_ref(&rd_db, n, &ref) != VTOR_OK
        || vtor_cache_init_block(&rd_db.rcache, &ref, n, RD_OWNER) != VTOR_CACHE_OK)
    {
        fprintf(stderr, "node allocation failed\n");
        abort();
    }
    ref.tag = seq;
    return ref;
}

/* A fresh device, the writer's transaction on it, and count new nodes of n
 * replicas in out (record 0 to come at RD_SEQ): the start of a tree built
 * by hand. */
static inline vtor_txn_t rd_open_with_nodes(uint8_t n, vtor_block_ref_t *out, uint32_t count)
{
    uint32_t i;
    rd_open();
    for (i = 0U; i < count; i++)
    {
        out[i] = rd_new_node(n, RD_SEQ);
    }
    return rd_txn();
}

static inline void rd_append(const vtor_block_ref_t *ref, uint8_t n, uint8_t type, const void *payload, uint16_t len,
                      uint64_t seq)
{
    if (vtor_cache_append_record(&rd_db.rcache, ref, n, RD_OWNER, type, payload, len, seq, NULL) != VTOR_CACHE_OK)
    {
        fprintf(stderr, "append failed (type %02x, %u bytes)\n", (unsigned)type, (unsigned)len);
        abort();
    }
}

static inline void rd_put(const vtor_block_ref_t *leaf, uint8_t n, const void *key, uint8_t kl, const void *val,
                   uint16_t vl, uint64_t seq)
{
    static uint8_t buf[VTOR_BLOCK_SIZE];
    uint16_t len = vtor_pack_leaf_insert(buf, sizeof buf, key, kl, val, vl);
    if (len == 0U)
    {
        abort();
    }
    rd_append(leaf, n, (uint8_t)VTOR_REC_LEAF_INSERT, buf, len, seq);
}

static inline void rd_put_ovf(const vtor_block_ref_t *leaf, uint8_t n, const void *key, uint8_t kl, const uint8_t *ovf_ref,
                       uint64_t seq)
{
    uint8_t buf[VTOR_LEAF_INSERT_OVF_MAX_PAYLOAD];
    uint16_t len = vtor_pack_leaf_insert_ovf(buf, sizeof buf, key, kl, ovf_ref, n);
    if (len == 0U)
    {
        abort();
    }
    rd_append(leaf, n, (uint8_t)VTOR_REC_LEAF_INSERT_OVF, buf, len, seq);
}

static inline void rd_del(const vtor_block_ref_t *leaf, uint8_t n, const void *key, uint8_t kl, uint64_t seq)
{
    uint8_t buf[VTOR_LEAF_DELETE_MAX_PAYLOAD];
    uint16_t len = vtor_pack_leaf_delete(buf, sizeof buf, key, kl);
    rd_append(leaf, n, (uint8_t)VTOR_REC_LEAF_DELETE, buf, len, seq);
}

static inline void rd_pivot(const vtor_block_ref_t *node, uint8_t n, const void *key, uint8_t kl,
                     const vtor_block_ref_t *child, uint64_t seq)
{
    uint8_t packed[VTOR_FAT_PTR_BYTES_MAX];
    uint8_t buf[VTOR_INTERNAL_PIVOT_MAX_PAYLOAD];
    uint16_t len;
    (void)vtor_block_ref_pack(child, n, packed);
    len = vtor_pack_internal_pivot(buf, sizeof buf, key, kl, packed, n);
    if (len == 0U)
    {
        abort();
    }
    rd_append(node, n, (uint8_t)VTOR_REC_INTERNAL_PIVOT, buf, len, seq);
}

static inline void rd_marker(const vtor_block_ref_t *node, uint8_t n, uint64_t seq)
{
    rd_append(node, n, (uint8_t)VTOR_REC_COMMIT_MARKER, NULL, 0U, seq);
}

/* Key i of the built trees: 4 bytes big-endian, so numeric order is key order. */
static inline void rd_key(uint32_t i, uint8_t out[4])
{
    out[0] = (uint8_t)(i >> 24);
    out[1] = (uint8_t)(i >> 16);
    out[2] = (uint8_t)(i >> 8);
    out[3] = (uint8_t)i;
}

/* Value of key i: vlen recognisable bytes. */
static inline void rd_val(uint32_t i, uint8_t *out, uint32_t vlen)
{
    uint32_t k;
    for (k = 0U; k < vlen; k++)
    {
        out[k] = (uint8_t)(i * 131U + k * 7U + 3U);
    }
}

/* Builds a committed tree of keys 0, step, 2*step, ... (count keys) with
 * per_leaf keys per leaf and fanout pivots per internal node; values of vlen
 * bytes. Returns the root; *out_depth is the number of internal levels. */
static inline vtor_block_ref_t rd_build(uint8_t n, uint32_t count, uint32_t step, uint32_t per_leaf, uint32_t fanout,
                                 uint32_t vlen, uint32_t *out_depth)
{
    static vtor_block_ref_t level[2][8192];
    static uint8_t lkey[2][8192][4];
    uint8_t val[512];
    uint32_t nodes = 0U;
    uint32_t i = 0U;
    uint32_t cur = 0U;
    uint32_t depth = 0U;
    while (i < count)
    {
        vtor_block_ref_t leaf = rd_new_node(n, RD_SEQ);
        uint32_t j;
        for (j = 0U; j < per_leaf && i < count; j++, i++)
        {
            uint8_t k[4];
            rd_key(i * step, k);
            rd_val(i * step, val, vlen);
            if (j == 0U)
            {
                memcpy(lkey[cur][nodes], k, 4);
            }
            rd_put(&leaf, n, k, 4, val, (uint16_t)vlen, RD_SEQ);
        }
        rd_marker(&leaf, n, RD_SEQ);
        level[cur][nodes++] = leaf;
    }
    while (nodes > 1U)
    {
        uint32_t up = 0U;
        uint32_t c = 0U;
        while (c < nodes)
        {
            vtor_block_ref_t node = rd_new_node(n, RD_SEQ);
            uint32_t j;
            for (j = 0U; j < fanout && c < nodes; j++, c++)
            {
                if (j == 0U)
                {
                    memcpy(lkey[cur ^ 1U][up], lkey[cur][c], 4);
                }
                rd_pivot(&node, n, lkey[cur][c], j == 0U ? 0U : 4U, &level[cur][c], RD_SEQ);
            }
            rd_marker(&node, n, RD_SEQ);
            level[cur ^ 1U][up++] = node;
        }
        nodes = up;
        cur ^= 1U;
        depth++;
    }
    if (out_depth != NULL)
    {
        *out_depth = depth;
    }
    return level[cur][0];
}

#endif /* RD_FIXTURE_H */
