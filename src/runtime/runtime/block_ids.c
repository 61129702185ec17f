/* runtime/block_ids.c: narrowing and widening of stored block ids (checked
 * with internal asserts) and commit-sequence reservation (in vtor_runtime.c).
 * Holes: none. */
#include "runtime/corruption.c"
/* VTOR_TEMPLATE_BODY */
#if VTOR_WITH_INTERNAL_ASSERTS
/* ---- Block-id narrowing and commit-sequence reservation -------------------- */

static vtor_disk_block_id_t vtor_disk_block_id_narrow_impl_(uint64_t block_id, const char *file, int line)
{
#if VTOR_DISK_BLOCK_ID_BYTES < 8
    if (block_id > (uint64_t)VTOR_DISK_BLOCK_ID_MAX)
    {
        fprintf(stderr, "VTOR_ASSERT: narrow block_id=%llu > MAX=%llu at %s:%d\n", (unsigned long long)block_id, (unsigned long long)VTOR_DISK_BLOCK_ID_MAX, file, line);
        fflush(stderr);
        abort();
    }
#else
    (void)file;
    (void)line;
#endif
    return (vtor_disk_block_id_t)block_id;
}
#define vtor_disk_block_id_narrow_(block_id) vtor_disk_block_id_narrow_impl_((block_id), __FILE__, __LINE__)

#else
/* ---- Block-id narrowing and commit-sequence reservation -------------------- */

static vtor_disk_block_id_t vtor_disk_block_id_narrow_(uint64_t block_id)
{
    return (vtor_disk_block_id_t)block_id;
}

#endif
static uint64_t vtor_disk_block_id_widen_(vtor_disk_block_id_t block_id)
{
    return (uint64_t)block_id;
}

/* Reads a block id stored in host order at any alignment. Not every
 * configuration calls it, so unused is no warning. */
static VTOR_UNUSED uint64_t vtor_load_disk_block_id_(const void *src)
{
    vtor_disk_block_id_t v;
    memcpy(&v, src, sizeof(v));
    return vtor_disk_block_id_widen_(v);
}

static void vtor_bad_block_drain_pending_(vtor_db_t *db);

/* Hands out the next commit sequence. Numbers come from a range made durable
 * in the superblock first, so none is handed out twice across a crash. */
static vtor_status_t vtor_reserve_commit_seq_(vtor_db_t *db, uint64_t *out_seq)
{
    uint64_t prev;
    uint64_t next;
    VTOR_ASSERT(VTOR_FLAG_LOAD(&db->active_writer_) || db->init_magic != VTOR_INIT_MAGIC);
    if (VTOR_FLAG_LOAD(&db->active_writer_))
    {
        /* Blocks that failed since the last transaction are retired by the writer. */
        vtor_bad_block_drain_pending_(db);
    }
    prev = db->seq_high_water;
    next = prev + 1U;
    if (next > db->superblock.seq_floor)
    {
        vtor_status_t st;
        db->seq_high_water = next;
        st = vtor_superblock_write(db);
        if (st != VTOR_OK)
        {
            db->seq_high_water = prev;
            return st;
        }
    }
    else
    {
        db->seq_high_water = next;
    }
    VTOR_ASSERT(db->seq_high_water > prev);
    VTOR_ASSERT(db->seq_high_water > db->superblock.commit_seq);
    VTOR_ASSERT(db->seq_high_water <= db->superblock.seq_floor);
    db->superblock.commit_seq = db->seq_high_water;
    *out_seq = db->seq_high_water;
    return VTOR_OK;
}

