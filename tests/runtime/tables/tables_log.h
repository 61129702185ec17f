/* The log tables' operations shared by the log tests: rows whose content
 * follows from their id, steps of the log workload as write transactions,
 * the check that the live rows are exactly a run of ids, and the number of
 * nodes a table's tree has. Include after tables_fixture.h. */
#ifndef TABLES_LOG_H
#define TABLES_LOG_H

#include <stdio.h>
#include <stdlib.h>

/* Lets one workload and one checker serve tables whose row types differ. The callbacks take an
   already open transaction and report through the status, so they can be combined freely within a
   single transaction. */
typedef struct
{
    const char *name;
    vtor_status_t (*insert)(vtor_txn_t *txn, uint32_t id);
    vtor_status_t (*remove)(vtor_txn_t *txn, uint32_t id);
    /* VTOR_OK when the row is there with the content its id gives. */
    vtor_status_t (*get)(vtor_txn_t *txn, uint32_t id);
    /* Scans the table: its row count and first and last id. */
    vtor_status_t (*scan)(vtor_txn_t *txn, uint32_t *out_n, uint32_t *out_first, uint32_t *out_last);
} log_table_t;

/* Letter i of the pad is (id * 7 + i) % 26 counted from 'a': for id 1 the pad starts at 'h',
   reaches 'z' at i = 18 and goes on with 'a'. The whole array is filled and no terminator is
   written, so pads are compared with memcmp over their full size. Ids 26 apart share a pad, which
   is why the get also compares the id. */
static void fill_pad(char *pad, size_t n, uint32_t id)
{
    size_t i;
    for (i = 0U; i < n; i++)
    {
        pad[i] = (char)('a' + (char)((id * 7U + (uint32_t)i) % 26U));
    }
}

/* Generates the four callbacks for one table; sizeof(r.pad) fits them to that table's row. The get
   keeps a status such as VTOR_ERR_NOT_FOUND as it is, which log_check_fn relies on, and turns
   wrong content into VTOR_ERR_CORRUPT. The scan demands that ids rise by exactly one, so 5, 6, 8
   fails at 8. It ends normally on VTOR_DONE, which becomes VTOR_OK. On an empty table the count is
   0 and the first and last id are left unwritten. */
#define LOG_TABLE_OPS(t)                                                                                               \
    static vtor_status_t t##_insert_(vtor_txn_t *txn, uint32_t id)                                                    \
    {                                                                                                                  \
        vtor_##t##_row_t r;                                                                                            \
        memset(&r, 0, sizeof(r));                                                                                      \
        r.id = id;                                                                                                     \
        fill_pad(r.pad, sizeof(r.pad), id);                                                                            \
        return vtor_##t##_insert(txn, &r);                                                                             \
    }                                                                                                                  \
    static vtor_status_t t##_remove_(vtor_txn_t *txn, uint32_t id)                                                    \
    {                                                                                                                  \
        return vtor_##t##_delete(txn, id);                                                                             \
    }                                                                                                                  \
    static vtor_status_t t##_get_(vtor_txn_t *txn, uint32_t id)                                                       \
    {                                                                                                                  \
        vtor_##t##_row_t r;                                                                                            \
        char want[sizeof(r.pad)];                                                                                      \
        vtor_status_t st = vtor_##t##_get(txn, id, &r);                                                                \
        fill_pad(want, sizeof(want), id);                                                                              \
        if (st == VTOR_OK && (r.id != id || memcmp(r.pad, want, sizeof(want)) != 0))                                   \
        {                                                                                                              \
            return VTOR_ERR_CORRUPT;                                                                                   \
        }                                                                                                              \
        return st;                                                                                                     \
    }                                                                                                                  \
    static vtor_status_t t##_scan_(vtor_txn_t *txn, uint32_t *out_n, uint32_t *out_first, uint32_t *out_last)          \
    {                                                                                                                  \
        vtor_##t##_iter_t it;                                                                                          \
        vtor_##t##_row_t r;                                                                                            \
        vtor_status_t st = vtor_##t##_scan_open(txn, &it);                                                             \
        *out_n = 0U;                                                                                                   \
        while (st == VTOR_OK && (st = vtor_##t##_scan_next(txn, &it, &r)) == VTOR_OK)                                  \
        {                                                                                                              \
            if (*out_n == 0U)                                                                                          \
            {                                                                                                          \
                *out_first = r.id;                                                                                     \
            }                                                                                                          \
            else if (r.id != *out_last + 1U)                                                                           \
            {                                                                                                          \
                return VTOR_ERR_CORRUPT;                                                                               \
            }                                                                                                          \
            *out_last = r.id;                                                                                          \
            (*out_n)++;                                                                                                \
        }                                                                                                              \
        return st == VTOR_DONE ? VTOR_OK : st;                                                                         \
    }

LOG_TABLE_OPS(small)
LOG_TABLE_OPS(mid)
LOG_TABLE_OPS(big)

static const log_table_t log_tables[] = {
    {"small", small_insert_, small_remove_, small_get_, small_scan_},
    {"mid", mid_insert_, mid_remove_, mid_get_, mid_scan_},
    {"big", big_insert_, big_remove_, big_get_, big_scan_},
};

/* One write transaction of the workload: rows [del_from, del_to) go,
 * rows [ins_from, ins_to) come. */
typedef struct
{
    const log_table_t *t;
    /* Both ranges are half-open; equal bounds, such as 0 and 0, mean that nothing is deleted or
       inserted. */
    uint32_t del_from, del_to;
    uint32_t ins_from, ins_to;
} log_step_t;

/* The first row that fails ends the step with its status, and the rows after it are not tried.
   Deleting an id that is not there therefore fails the step as well. */
static vtor_status_t log_step_fn(vtor_txn_t *txn, void *user)
{
    const log_step_t *s = (const log_step_t *)user;
    uint32_t id;
    /* Deletes come first so that an id in both ranges is removed and then written anew; the other
       way round the insert would meet the old row. */
    for (id = s->del_from; id < s->del_to; id++)
    {
        vtor_status_t st = s->t->remove(txn, id);
        if (st != VTOR_OK)
        {
            return st;
        }
    }
    for (id = s->ins_from; id < s->ins_to; id++)
    {
        vtor_status_t st = s->t->insert(txn, id);
        if (st != VTOR_OK)
        {
            return st;
        }
    }
    return VTOR_OK;
}

/* With rows 1 to 100 live, the bounds 1, 11, 101, 111 slide the window to rows 11 to 110 in one
   transaction. */
static vtor_status_t log_write(const log_table_t *t, uint32_t del_from, uint32_t del_to, uint32_t ins_from, uint32_t ins_to)
{
    log_step_t s;
    s.t = t;
    s.del_from = del_from;
    s.del_to = del_to;
    s.ins_from = ins_from;
    s.ins_to = ins_to;
    return vtor_transaction_write(&tf_db, log_step_fn, &s);
}

/* The live rows are exactly [first, first + n): the scan, and a get of the
 * ends and a few rows between and outside. */
typedef struct
{
    const log_table_t *t;
    /* With n 0 the table must be empty, yet first still matters: it picks the absent ids that are
       probed. */
    uint32_t first, n;
} log_check_t;

/* Reads the rows in two ways: the scan walks them in order, while the gets look single ids up by
   key. A row that one way finds and the other misses fails the check. */
static vtor_status_t log_check_fn(vtor_txn_t *txn, void *user)
{
    const log_check_t *c = (const log_check_t *)user;
    /* Zeroed because the scan leaves lo and hi alone when there are no rows, and the message below
       prints them. */
    uint32_t n = 0U;
    uint32_t lo = 0U;
    uint32_t hi = 0U;
    uint32_t k;
    vtor_status_t st = c->t->scan(txn, &n, &lo, &hi);
    if (st != VTOR_OK)
    {
        return st;
    }
    /* The ends are compared only when rows were found, since lo and hi mean nothing otherwise. For
       first 11 and n 100 the scan must end at 110. */
    if (n != c->n || (n > 0U && (lo != c->first || hi != c->first + n - 1U)))
    {
        fprintf(stderr, "%s: scan gave %u rows %u..%u, expected %u from %u\n", c->t->name, (unsigned)n, (unsigned)lo,
                (unsigned)hi, (unsigned)c->n, (unsigned)c->first);
        return VTOR_ERR_CORRUPT;
    }
    /* Eight ids spread evenly with both ends included: for first 11 and n 100 they are 11, 25, 39,
       53, 67, 81, 95 and 110. Fewer than eight rows just repeat some ids. The product is 32 bits
       wide, so n has to stay below about 613 million. */
    for (k = 0U; k < 8U && c->n > 0U; k++)
    {
        uint32_t id = c->first + (c->n - 1U) * k / 7U;
        if (c->t->get(txn, id) != VTOR_OK)
        {
            return VTOR_ERR_CORRUPT;
        }
    }
    /* Skipped for first 1, where the neighbour would be id 0, and for first 0, where the
       subtraction would wrap. */
    if (c->first > 1U && c->t->get(txn, c->first - 1U) != VTOR_ERR_NOT_FOUND)
    {
        return VTOR_ERR_CORRUPT;
    }
    /* The id just past the run must be absent; for an empty run that is first itself. A get that
       fails in some other way does not count as absent. */
    return c->t->get(txn, c->first + c->n) == VTOR_ERR_NOT_FOUND ? VTOR_OK : VTOR_ERR_CORRUPT;
}

/* One read transaction covers the scan and the gets. False stands for a mismatch as well as for a
   failed read; stderr has details only when the scan's count or ends were wrong. */
static bool log_holds(const log_table_t *t, uint32_t first, uint32_t n)
{
    log_check_t c;
    c.t = t;
    c.first = first;
    c.n = n;
    return vtor_transaction_read(&tf_db, log_check_fn, &c) == VTOR_OK;
}

/* The nodes of a tree below ref, as a reader of the snapshot sees them:
 * every node reached through the live pivots; -1 when one cannot be read. */
static long log_count_nodes(vtor_txn_t *txn, const vtor_block_ref_t *ref, uint8_t replica_count, uint16_t owner_id, uint32_t depth)
{
    enum { MAX_PIVOTS = VTOR_PIVOT_COMPACT_MAX_ENTRIES };
    vtor_block_ref_t children[MAX_PIVOTS];
    /* This buffer belongs to the database, so every level of the recursion shares it. */
    vtor_ip_entry_t *e = (vtor_ip_entry_t *)(void *)txn->db->betree_compact_entries_buf_;
    bool internal = false;
    uint32_t n = 0U;
    uint32_t i;
    long total = 1;
    /* A zero first replica marks an empty reference: there is no tree, which counts as 0 nodes and
       not as an error. */
    if (ref->replicas[0] == 0U)
    {
        return 0;
    }
    /* The depth is tested before the node is read, so the recursion ends even if references led
       back to a node above. */
    if (depth > VTOR_BETREE_MAX_DEPTH || vtor_betree_node_is_internal_(txn->db, ref, replica_count, owner_id, &internal) != VTOR_OK)
    {
        return -1;
    }
    if (!internal)
    {
        return 1;
    }
    if (vtor_betree_pivots_start_(txn, ref, replica_count, owner_id, &n) != VTOR_OK)
    {
        return -1;
    }
    /* All child references are copied out before the first descent, because the recursive call
       loads its own pivots into the same buffer and would overwrite the entries still to be
       visited. */
    for (i = 0U; i < n; i++)
    {
        vtor_block_ref_unpack(vtor_betree_ip_fat_(txn->db, &e[i]), replica_count, &children[i]);
    }
    for (i = 0U; i < n; i++)
    {
        long sub = log_count_nodes(txn, &children[i], replica_count, owner_id, depth + 1U);
        /* A failure anywhere below makes the whole count -1, never a partial sum. Otherwise a root
           over three leaves gives 1 + 3 = 4. */
        if (sub < 0)
        {
            return -1;
        }
        total += sub;
    }
    return total;
}

typedef struct
{
    uint32_t slot;
    long nodes;
} log_nodes_t;

/* Returns VTOR_OK even when the walk fails; that failure travels in nodes as -1, apart from the
   status of the transaction. */
static vtor_status_t log_nodes_fn(vtor_txn_t *txn, void *user)
{
    log_nodes_t *c = (log_nodes_t *)user;
    c->nodes = log_count_nodes(txn, &txn->sb->table_roots[c->slot], (uint8_t)VTOR_TABLE_MID_REPLICAS,
                               (uint16_t)VTOR_OWNER_TABLE(c->slot), 0U);
    return VTOR_OK;
}

/* The nodes of the tree of table slot `slot` (all log tables have the same
 * replica count); -1 when it cannot be walked. */
static long log_nodes(const log_table_t *t)
{
    log_nodes_t c;
    /* The position in log_tables doubles as the table's slot in the superblock, "small" being 0
       and "big" 2, so the array must keep the order of the slots. t has to point into this array;
       a copy of an entry would give a meaningless difference. */
    c.slot = (uint32_t)(t - log_tables);
    c.nodes = -1;
    if (vtor_transaction_read(&tf_db, log_nodes_fn, &c) != VTOR_OK)
    {
        return -1;
    }
    return c.nodes;
}

#endif /* TABLES_LOG_H */
