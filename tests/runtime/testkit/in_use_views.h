/* The blocks a running handle holds in use against those the same database
 * opens with after a clean restart (include after vtor_internal.h):
 *
 *     static tk_in_use_view_t before;
 *     tk_in_use_take(&before, &db);
 *     ... a clean restart into db ...
 *     TK_CHECK_EQ_U(tk_in_use_differs(&before, &db), 0U);
 *
 * The open takes the set from the stored bitmap chunks and the commit logs
 * after them (or rebuilds it from the trees), so the two agree on every
 * block but these:
 * - a retired block still waiting for readers of older snapshots is in use
 *   to the running handle and free after the restart: the stored records
 *   already count it free, and no tree of theirs names it;
 * - the open writes each chunk that the logs changed into a fresh block: a
 *   block the running handle's superblock names as a chunk and the new one
 *   does not is free after the restart, and the new chunk block in use.
 * Outside these, a block in use after the restart and free before could be
 * taken by the running writer while a tree names it, and one free after
 * and in use before would be lost to every later open. */
#ifndef TK_IN_USE_VIEWS_H
#define TK_IN_USE_VIEWS_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

typedef struct
{
    uint32_t in_use[(VTOR_BLOCK_COUNT + 31U) / 32U];
    uint32_t waiting[(VTOR_BLOCK_COUNT + 31U) / 32U];
    vtor_disk_block_id_t chunks[VTOR_BITMAP_CHUNK_COUNT];
} tk_in_use_view_t;

static inline bool tk_in_use_bit_(const uint32_t *bm, uint64_t b)
{
    return ((bm[b >> 5] >> (uint32_t)(b & 31U)) & 1U) != 0U;
}

static inline bool tk_in_use_chunk_named_(const vtor_disk_block_id_t *refs, uint64_t b)
{
    uint32_t c;
    for (c = 0U; c < (uint32_t)VTOR_BITMAP_CHUNK_COUNT; c++)
    {
        if ((uint64_t)refs[c] == b && b != 0U)
        {
            return true;
        }
    }
    return false;
}

/* The running handle's view, taken between transactions. Blocks retired by
 * published commits wait in the aged and old sets; the transaction set is
 * left out, as after a rollback it names nodes still in the trees. */
static inline void tk_in_use_take(tk_in_use_view_t *v, const vtor_db_t *db)
{
    size_t w;
    memcpy(v->in_use, db->in_use_bitmap, sizeof v->in_use);
    for (w = 0U; w < sizeof v->waiting / sizeof v->waiting[0]; w++)
    {
        v->waiting[w] = db->retire_bitmap_aged[w] | db->retire_bitmap_old[w];
    }
    memcpy(v->chunks, db->superblock.bitmap_chunk_refs, sizeof v->chunks);
}

/* Whether block b must be in use after a clean restart into after. */
static inline bool tk_in_use_expected_(const tk_in_use_view_t *v, const vtor_db_t *after, uint64_t b)
{
    bool chunk_before = tk_in_use_chunk_named_(v->chunks, b);
    bool chunk_after = tk_in_use_chunk_named_(after->superblock.bitmap_chunk_refs, b);
    if (chunk_before != chunk_after)
    {
        return chunk_after;
    }
    return tk_in_use_bit_(v->in_use, b) && !tk_in_use_bit_(v->waiting, b);
}

/* The blocks whose use after the restart breaks the rule above; the first
 * few are printed. */
static inline uint32_t tk_in_use_differs(const tk_in_use_view_t *before, const vtor_db_t *after)
{
    uint32_t differ = 0U;
    uint64_t b;
    for (b = 0U; b < (uint64_t)VTOR_BLOCK_COUNT; b++)
    {
        bool want = tk_in_use_expected_(before, after, b);
        if (want == tk_in_use_bit_(after->in_use_bitmap, b))
        {
            continue;
        }
        if (differ < 5U)
        {
            fprintf(stderr, "block %llu: %s before the restart (%s), %s after\n", (unsigned long long)b,
                    tk_in_use_bit_(before->in_use, b) ? "in use" : "free",
                    tk_in_use_bit_(before->waiting, b) ? "retired" : "not retired", want ? "free" : "in use");
        }
        differ++;
    }
    return differ;
}

#endif /* TK_IN_USE_VIEWS_H */
