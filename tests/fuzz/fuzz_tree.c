/* Fuzz target: the tree's node readers (point lookup, raw scans both ways,
 * prefix and range scans, the in-use walk a restart runs) over nodes whose
 * records say anything. A small tree of two-replica nodes (a root over a
 * dozen leaves), with overflow values, is built once through the tree
 * harness: small, so that every input reads all of it in a few
 * milliseconds; each input then rewrites records of its nodes
 * with the input's bytes and seals every replica again with valid
 * checksums, so that the readers, not the checksums, meet the damage.
 *
 * Input, repeated until it ends: node (1 byte, modulo the tree's nodes),
 * record (1 byte, modulo the node's records + 1: one past the end appends),
 * type (1 byte: a known record type replaces the record's own, anything else
 * keeps it), length (1 byte), then that many payload bytes.
 *
 * Every read must end with a status a reader may give; a scan that goes on
 * past every record the tree holds does not end. */
/* The range scans are tested here whether or not the schema's queries use them. */
#define VTOR_WITH_RANGE_SCAN 1
/* The tree is built with values long enough for overflow chains, whatever
 * the schema's rows need. */
#define VTOR_WITH_OVERFLOW_CHAINS 1
#include "vtor_block.c"
#include "vtor_runtime.c"

#include "../runtime/tree/tree_harness.h"

#define FZ_ROWS 100U
#define FZ_MAX_NODES 256U
#define FZ_SLOT 0U

static flashsim_t fz_base;
static bool fz_ready;
static vtor_block_ref_t fz_nodes[FZ_MAX_NODES];
static uint32_t fz_node_count;
static uint8_t fz_rc;
static uint16_t fz_owner;
static uint8_t fz_val[8192];
static bool fz_touched[FZ_MAX_NODES];
static vtor_raw_iter_t fz_raw;
static vtor_prefix_iter_t fz_prefix;
static vtor_range_iter_t fz_range;
/* The in-use bitmap the walk gives over the unchanged tree. */
static uint32_t fz_in_use[VTOR_ARRAY_LEN(th_db.in_use_bitmap)];
static uint32_t fz_in_use_saved[VTOR_ARRAY_LEN(th_db.in_use_bitmap)];

static void fz_die(const char *what)
{
    fprintf(stderr, "tree fuzz: %s\n", what);
    abort();
}

static void fz_key(uint32_t i, uint8_t k[4])
{
    k[0] = (uint8_t)(i >> 24);
    k[1] = (uint8_t)(i >> 16);
    k[2] = (uint8_t)(i >> 8);
    k[3] = (uint8_t)i;
}

static vtor_txn_t fz_reader(void)
{
    vtor_txn_t txn;
    txn.db = &th_db;
    txn.sb = &th_db.committed_sb[th_db.commit_epoch & 1U];
    return txn;
}

/* Every node reachable from the root, breadth first. */
static void fz_collect_nodes(void)
{
    uint32_t n;
    fz_node_count = 0U;
    fz_nodes[fz_node_count++] = *th_root_slot(&th_db.superblock, th_slot(FZ_SLOT));
    for (n = 0U; n < fz_node_count; n++)
    {
        uint32_t count = 0U;
        uint32_t i;
        if (vtor_cache_record_count(&th_db.rcache, &fz_nodes[n], fz_rc, fz_owner, &count) != VTOR_CACHE_OK)
        {
            fz_die("node unreadable while building");
        }
        for (i = 0U; i < count; i++)
        {
            uint8_t buf[VTOR_INTERNAL_PIVOT_MAX_PAYLOAD];
            uint8_t type = 0U;
            uint32_t len = 0U;
            uint8_t kl = 0U;
            const uint8_t *k = NULL;
            const uint8_t *fat = NULL;
            if (vtor_cache_read_record(&th_db.rcache, &fz_nodes[n], fz_rc, fz_owner, i, &type, buf, sizeof buf, &len,
                                       NULL) != VTOR_CACHE_OK ||
                type != (uint8_t)VTOR_REC_INTERNAL_PIVOT ||
                !vtor_unpack_internal_pivot(buf, (uint16_t)len, fz_rc, &kl, &k, &fat) || fz_node_count >= FZ_MAX_NODES)
            {
                continue;
            }
            vtor_block_ref_unpack(fat, fz_rc, &fz_nodes[fz_node_count++]);
        }
    }
}

/* Builds the base image once: FZ_ROWS keys, 20 a transaction, a few of
 * them with values long enough for an overflow chain. */
static void fz_build_base(void)
{
    th_walk_t walk;
    uint32_t i;
    if (fz_ready)
    {
        return;
    }
    th_replicas = 2U;
    th_format(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR, 1U);
    fz_rc = th_root_rc(&th_db.superblock, th_slot(FZ_SLOT));
    fz_owner = th_owner(FZ_SLOT);
    for (i = 0U; i < FZ_ROWS; i++)
    {
        uint8_t k[4];
        uint32_t vlen = i % 37U == 5U ? 6000U : 150U + i % 50U;
        if (i % 20U == 0U && th_begin() != VTOR_OK)
        {
            fz_die("begin");
        }
        fz_key(i * 3U, k);
        memset(fz_val, (int)(i & 0xFFU), vlen);
        if (th_put(FZ_SLOT, k, 4U, fz_val, vlen) != VTOR_OK)
        {
            fz_die("insert");
        }
        if (i % 20U == 19U && th_commit() != VTOR_OK)
        {
            fz_die("commit");
        }
    }
    fz_collect_nodes();
    if (vtor_in_use_bitmap_reconstruct_(&th_db) != VTOR_OK)
    {
        fz_die("in-use walk of the unchanged tree");
    }
    memcpy(fz_in_use, th_db.in_use_bitmap, sizeof fz_in_use);
    /* An internal root over leaves. */
    if (th_walk(FZ_SLOT, th_db.superblock.commit_seq, NULL, NULL, &walk) != 0 || walk.depth_max < 1U ||
        flashsim_clone(&fz_base, th_dev) != FLASHSIM_OK)
    {
        fz_die("tree too shallow, or clone");
    }
    fz_ready = true;
}

/* One edit of the input, parsed. */
typedef struct
{
    uint32_t node;
    uint32_t record;
    uint8_t type;
    uint8_t len;
    const uint8_t *payload;
} fz_edit_t;

static bool fz_type_known(uint8_t t)
{
    return t == (uint8_t)VTOR_REC_LEAF_INSERT || t == (uint8_t)VTOR_REC_LEAF_DELETE ||
           t == (uint8_t)VTOR_REC_LEAF_INSERT_OVF || t == (uint8_t)VTOR_REC_INTERNAL_PIVOT ||
           t == (uint8_t)VTOR_REC_COMMIT_MARKER || t == (uint8_t)VTOR_REC_OVF_CHUNK;
}

/* Rewrites one replica of a node: its records in order with the edits that
 * name this node applied, each sealed for this replica's place. */
static void fz_rewrite_replica(uint32_t node, uint64_t logical, const fz_edit_t *edits, uint32_t nedits)
{
    static uint8_t img[VTOR_BLOCK_SIZE];
    static uint8_t out[VTOR_BLOCK_SIZE];
    uint64_t phys = vtor_logical_to_physical_block(logical);
    uint64_t db_id = th_db.rcache.database_id;
    uint64_t record0_seq = 0U;
    uint32_t walk = 0U;
    uint32_t after = 0U;
    uint32_t i;
    uint32_t e;
    uint32_t written = 0U;
    uint32_t sub;
    if (th_db.rcache.read_fn(phys, 0U, img, VTOR_BLOCK_SIZE, th_db.rcache.io_ctx) != 0)
    {
        return;
    }
    memset(out, 0xFF, sizeof out);
    for (i = 0U;; i++)
    {
        vtor_record_header_t hdr;
        const uint8_t *payload = NULL;
        uint32_t next = vtor_record_step(db_id, fz_owner, img, VTOR_BLOCK_SIZE, phys, record0_seq, i, walk, &hdr,
                                         &payload);
        bool have;
#if VTOR_PROGRAM_PAGE_SIZE > 0
        while (next == 0U)
        {
            /* Past the erased bytes that end a sealed page. */
            uint32_t np = (walk + VTOR_PROGRAM_PAGE_SIZE) & ~(VTOR_PROGRAM_PAGE_SIZE - 1U);
            if (np <= walk || np >= VTOR_BLOCK_SIZE)
            {
                break;
            }
            walk = np;
            next = vtor_record_step(db_id, fz_owner, img, VTOR_BLOCK_SIZE, phys, record0_seq, i, walk, &hdr,
                                    &payload);
        }
#endif
        have = next != 0U;
        bool edited = false;
        for (e = 0U; e < nedits; e++)
        {
            if (edits[e].node == node && edits[e].record == i)
            {
                edited = true;
                if (!have)
                {
                    /* Appended after the last record, under its sequence. */
                    hdr.commit_seq = record0_seq;
                }
                if (fz_type_known(edits[e].type))
                {
                    hdr.type = edits[e].type;
                }
                else if (!have)
                {
                    hdr.type = (uint8_t)VTOR_REC_LEAF_INSERT;
                }
                hdr.length = edits[e].len;
                payload = edits[e].payload;
            }
        }
        if (!have && !edited)
        {
            break;
        }
        if (i == 0U)
        {
            record0_seq = hdr.commit_seq;
        }
        if (!vtor_record_append(db_id, fz_owner, out, VTOR_BLOCK_SIZE, phys, record0_seq, written, after, hdr.type,
                                hdr.length, hdr.commit_seq, payload, &after))
        {
            break;
        }
        written++;
        if (!have)
        {
            break;
        }
        walk = next;
    }
    for (sub = 0U; sub < (uint32_t)VTOR_BLOCKS_PER_LOGICAL; sub++)
    {
        flashsim_poke(th_dev, (uint32_t)(phys * VTOR_BLOCKS_PER_LOGICAL + sub), 0U,
                      out + sub * (uint32_t)VTOR_PHYSICAL_BLOCK_SIZE, (uint32_t)VTOR_PHYSICAL_BLOCK_SIZE);
    }
}

static void fz_check_status(vtor_status_t st, const char *what)
{
    if (st != VTOR_OK && st != VTOR_DONE && st != VTOR_ERR_NOT_FOUND && st != VTOR_ERR_CORRUPT && st != VTOR_ERR_IO)
    {
        fprintf(stderr, "tree fuzz: %s gave %d\n", what, (int)st);
        abort();
    }
}

/* Items a scan may return at most: every record of every node once. */
#define FZ_SCAN_LIMIT (FZ_MAX_NODES * (uint32_t)VTOR_MAX_RECORDS_PER_BLOCK)

/* Returns the number of items the scan gave. */
static uint32_t fz_drain(vtor_status_t st, vtor_txn_t *txn, int kind, const char *what)
{
    uint32_t items = 0U;
    fz_check_status(st, what);
    while (st == VTOR_OK)
    {
        uint8_t k[VTOR_BETREE_MAX_PIVOT_BYTES];
        uint32_t kl = 0U;
        uint32_t vl = 0U;
        if (++items > FZ_SCAN_LIMIT)
        {
            fprintf(stderr, "tree fuzz: %s does not end\n", what);
            abort();
        }
        st = kind == 0 ? vtor_raw_scan_next(txn, &fz_raw, k, sizeof k, &kl, fz_val, sizeof fz_val, &vl)
             : kind == 1 ? vtor_prefix_scan_next(txn, &fz_prefix, k, sizeof k, &kl, fz_val, sizeof fz_val, &vl)
                         : vtor_range_scan_next(txn, &fz_range, k, sizeof k, &kl, fz_val, sizeof fz_val, &vl);
        fz_check_status(st, what);
    }
    return items - (items > 0U ? 1U : 0U);
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static fz_edit_t edits[256];
    uint32_t nedits = 0U;
    size_t pos = 0U;
    uint32_t n;
    uint32_t i;
    vtor_txn_t txn;
    vtor_block_ref_t root;
    vtor_status_t st;
    uint8_t lo[4];
    uint8_t hi[4];
    fz_build_base();
    flashsim_restore(th_dev, &fz_base);
    while (pos + 4U <= size && nedits < 256U)
    {
        fz_edit_t *e = &edits[nedits++];
        uint32_t count = 0U;
        e->node = data[pos] % fz_node_count;
        (void)vtor_cache_record_count(&th_db.rcache, &fz_nodes[e->node], fz_rc, fz_owner, &count);
        e->record = data[pos + 1U] % (count + 1U);
        e->type = data[pos + 2U];
        e->len = data[pos + 3U];
        pos += 4U;
        if (e->len > size - pos)
        {
            e->len = (uint8_t)(size - pos);
        }
        e->payload = data + pos;
        pos += e->len;
    }
    memset(fz_touched, 0, sizeof fz_touched);
    for (i = 0U; i < nedits; i++)
    {
        fz_touched[edits[i].node] = true;
    }
    for (n = 0U; n < fz_node_count; n++)
    {
        uint8_t r;
        for (r = 0U; r < fz_rc && fz_touched[n]; r++)
        {
            fz_rewrite_replica(n, fz_nodes[n].replicas[r], edits, nedits);
        }
    }
    /* A restart over the rewritten device: nothing of the old images stays
     * cached. */
    if (vtor_cache_invalidate_all(&th_db.rcache) != VTOR_CACHE_OK)
    {
        fz_die("invalidate");
    }
    txn = fz_reader();
    root = fz_nodes[0];
    for (i = 0U; i < 3U * FZ_ROWS + 3U; i += 29U)
    {
        uint8_t k[4];
        uint32_t vl = 0U;
        fz_key(i, k);
        st = vtor_betree_lookup(&txn, &root, fz_rc, k, 4U, fz_val, sizeof fz_val, &vl, fz_owner);
        fz_check_status(st, "lookup");
        if (nedits == 0U && (st == VTOR_OK) != (i % 3U == 0U))
        {
            fz_die("the unchanged tree answers wrongly");
        }
    }
    if (fz_drain(vtor_raw_scan_open(&txn, &root, fz_rc, 0U, fz_owner, &fz_raw), &txn, 0, "raw scan") != FZ_ROWS &&
        nedits == 0U)
    {
        fz_die("the unchanged tree scans wrongly");
    }
    fz_drain(vtor_raw_scan_open_desc(&txn, &root, fz_rc, 0U, fz_owner, &fz_raw), &txn, 0, "descending raw scan");
    fz_key(0x100U, lo);
    fz_drain(vtor_prefix_scan_open(&txn, &root, fz_rc, 0U, fz_owner, lo, 3U, &fz_prefix), &txn, 1, "prefix scan");
    fz_key(60U, lo);
    fz_key(900U, hi);
    fz_drain(vtor_range_scan_open(&txn, &root, fz_rc, 0U, fz_owner, lo, 4U, true, true, hi, 4U, false, true,
                                  &fz_range),
             &txn, 2, "range scan");
    /* The in-use walk of a restart, over every tree of the handle; the
     * handle's own bitmap is put back for the next input. */
    memcpy(fz_in_use_saved, th_db.in_use_bitmap, sizeof fz_in_use_saved);
    st = vtor_in_use_bitmap_reconstruct_(&th_db);
    fz_check_status(st, "in-use walk");
    if (nedits == 0U && (st != VTOR_OK || memcmp(fz_in_use, th_db.in_use_bitmap, sizeof fz_in_use) != 0))
    {
        fz_die("the unchanged tree's blocks are marked wrongly");
    }
    memcpy(th_db.in_use_bitmap, fz_in_use_saved, sizeof fz_in_use_saved);
    /* The next input starts from the base image again. */
    if (vtor_cache_invalidate_all(&th_db.rcache) != VTOR_CACHE_OK)
    {
        fz_die("invalidate");
    }
    return 0;
}
