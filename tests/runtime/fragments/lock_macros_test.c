/* The lock, counter and snapshot macros behave as the transaction code needs:
 * acquire and try-acquire, the reader counters, the epoch, re-entry
 * detection, the none strategy's refusal instead of waiting, and a writer
 * that waits for a snapshot's readers to leave and is woken when the last one
 * does. Built against atomics.h of one lock strategy; EXPECT_NO_WAIT and
 * EXPECT_REENTRY_DETECTED say what that strategy does. */
#include <stdint.h>
#include <stdbool.h>
#include <string.h>
#include <unistd.h>
#include <pthread.h>
#include "atomics.h"

typedef struct
{
    int tag;
} vtor_superblock_t;

typedef struct
{
    bool active_writer_;
    vtor_thread_id_t writer_owner_;
    vtor_writer_lock_t writer_lock;
    vtor_superblock_t committed_sb[2];
    volatile uint32_t query_count[2];
    volatile uint32_t commit_epoch;
    VTOR_COMMIT_DRAIN_FIELDS
} db_t;

static db_t g_db;

#ifndef EXPECT_NO_WAIT
static void *reader_leaves(void *arg)
{
    (void)arg;
    usleep(200);
    VTOR_QUERY_DEC_SIG(&g_db, &g_db.query_count[1]);
    return NULL;
}
#endif

int main(void)
{
    db_t *db = &g_db;
    memset(db, 0, sizeof *db);
    alarm(60);
    VTOR_LOCK_INIT(&db->writer_lock);
    VTOR_COMMIT_DRAIN_INIT(db);
    if (!VTOR_WRITE_ACQUIRE(&db->writer_lock)) return 1;
    if (VTOR_WRITE_TRY_ACQUIRE(&db->writer_lock)) return 2;
#ifdef EXPECT_NO_WAIT
    if (VTOR_WRITE_ACQUIRE(&db->writer_lock)) return 3;
#endif
    VTOR_WRITE_RELEASE(&db->writer_lock);
    if (!VTOR_WRITE_TRY_ACQUIRE(&db->writer_lock)) return 4;
    VTOR_WRITE_RELEASE(&db->writer_lock);
    if (!VTOR_IO_ACQUIRE(&db->writer_lock)) return 5;
    VTOR_IO_RELEASE(&db->writer_lock);

    VTOR_QUERY_INC(&db->query_count[0]);
    VTOR_QUERY_INC(&db->query_count[0]);
    if (VTOR_QUERY_LOAD(&db->query_count[0]) != 2U) return 6;
    VTOR_QUERY_DEC(&db->query_count[0]);
    VTOR_QUERY_DEC_SIG(db, &db->query_count[0]);
    if (VTOR_QUERY_LOAD(&db->query_count[0]) != 0U) return 7;

    db->committed_sb[0].tag = 10;
    db->committed_sb[1].tag = 11;
    if (VTOR_COMMITTED_SB(db)->tag != 10) return 8;
    VTOR_SBSEQ_STORE(&db->commit_epoch, 5U);
    if (VTOR_SBSEQ_LOAD(&db->commit_epoch) != 5U || VTOR_COMMITTED_SB(db)->tag != 11) return 9;
    if (VTOR_U32_FETCH_ADD(&db->commit_epoch, 3U) != 5U || db->commit_epoch != 8U) return 10;

    db->active_writer_ = true;
    db->writer_owner_ = VTOR_THREAD_ID();
#ifdef EXPECT_REENTRY_DETECTED
    if (!VTOR_THREAD_REENTRANT(db)) return 11;
#else
    if (VTOR_THREAD_REENTRANT(db)) return 11;
#endif
    db->active_writer_ = false;
    if (VTOR_THREAD_REENTRANT(db)) return 12;

    if (!VTOR_SNAPSHOT_LOCK(db)) return 13;
#ifdef EXPECT_NO_WAIT
    if (VTOR_SNAPSHOT_LOCK(db)) return 14;
#endif
    VTOR_SNAPSHOT_UNLOCK(db);

#ifndef EXPECT_NO_WAIT
    /* A writer holding the snapshot lock waits until both readers of slot 1
     * have left; they leave at about the same time. */
    for (int round = 0; round < 100; ++round)
    {
        pthread_t t[2];
        db->query_count[1] = 2U;
        if (!VTOR_SNAPSHOT_LOCK(db)) return 15;
        if (pthread_create(&t[0], NULL, reader_leaves, NULL) != 0) return 16;
        if (pthread_create(&t[1], NULL, reader_leaves, NULL) != 0) return 16;
        VTOR_SNAPSHOT_WAIT_DRAIN(db, &db->query_count[1]);
        if (VTOR_QUERY_LOAD(&db->query_count[1]) != 0U) return 17;
        VTOR_SNAPSHOT_UNLOCK(db);
        pthread_join(t[0], NULL);
        pthread_join(t[1], NULL);
    }
#else
    db->query_count[1] = 1U;
    VTOR_SNAPSHOT_WAIT_DRAIN(db, &db->query_count[1]);
#endif
    return 0;
}
