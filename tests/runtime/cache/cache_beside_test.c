/* The writer's calls on a block only it reads (a superblock ring block), and
 * the write of tree records that wait in the image for their trailers (byte
 * mode), run beside readers that share the cache: they neither wait for
 * those readers nor change what they read. A call that gives up or loads a slot, or that
 * reads or changes a tree node, still waits until the readers have left. A
 * reader's load takes a slot and its block in beside them, passing over the
 * slots they pinned, and they find its block whole.
 * The writer's change of a tree node in place (its commit marker, a row's
 * record at a cursor) runs beside readers that have not pinned the node:
 * their pins of it fail meanwhile; a reader that has it pinned makes the
 * change wait for it.
 * Built with POSIX locks, also with ThreadSanitizer, which fails it when a
 * call beside the readers writes what a reader reads. */
#define _POSIX_C_SOURCE 200809L

#include "vtor_block.c"
#include "vtor_runtime.c"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include "cache_fixture.h"

#define TABLE VTOR_OWNER_TABLE(1U)
/* The block a reader reads while the calls run. */
#define READ_BLOCK 40U
/* A call that must not wait is given this long to return. */
#define RETURN_NS UINT64_C(10000000000)
/* A call that must wait has not returned after this long. */
#define WAIT_NS UINT64_C(50000000)

/* The call: count the block's records, append one, or write the records
 * that wait in the cache (those of the node the reader reads). */
typedef enum
{
    OP_COUNT,
    OP_APPEND,
    OP_SEAL
} beside_op_t;

typedef struct
{
    const char *name;
    uint16_t owner;
    beside_op_t op;
    /* Whether the block is still cached when the call comes. */
    bool cached;
    /* Whether the call waits for the reader inside. */
    bool waits;
} beside_case_t;

static const beside_case_t cases[] = {
    {"ring block, cached: its records counted", VTOR_OWNER_SB, OP_COUNT, true, false},
    {"ring block, cached: a record appended", VTOR_OWNER_SB, OP_APPEND, true, false},
    {"ring block, not cached: loaded", VTOR_OWNER_SB, OP_COUNT, false, true},
    {"table node, cached: its records counted", TABLE, OP_COUNT, true, true},
    {"table node, cached: a record appended", TABLE, OP_APPEND, true, true},
    /* Program pages: the seal pads pages and moves the append position. */
    {"table node read: its waiting records written", TABLE, OP_SEAL, true, VTOR_PROGRAM_PAGE_SIZE > 0U},
};

static const beside_case_t *current;
static vtor_block_ref_t call_ref;
static vtor_rcache_status_t call_status;
static uint32_t call_count;
static int call_done;

static uint64_t now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * UINT64_C(1000000000) + (uint64_t)ts.tv_nsec;
}

static vtor_rcache_status_t append_to(const vtor_block_ref_t *ref, uint16_t owner, uint64_t seq)
{
    uint8_t payload[24];
    uint8_t type = owner == VTOR_OWNER_SB ? (uint8_t)VTOR_REC_SB_DELTA : (uint8_t)VTOR_REC_LEAF_INSERT;
    fx_payload(payload, sizeof payload, 7U, seq);
    return vtor_cache_append_record(&fx_db.rcache, ref, 1U, owner, type, payload, (uint16_t)sizeof payload, seq, NULL);
}

static void *call_main(void *arg)
{
    (void)arg;
    if (current->op == OP_APPEND)
    {
        call_status = append_to(&call_ref, current->owner, 3U);
    }
    else if (current->op == OP_SEAL)
    {
        call_status = vtor_cache_seal_all_dirty_(&fx_db.rcache);
    }
    else
    {
        call_status = vtor_cache_record_count(&fx_db.rcache, &call_ref, 1U, current->owner, &call_count);
    }
    __atomic_store_n(&call_done, 1, __ATOMIC_RELEASE);
    return NULL;
}

/* What a reader reads of a slot: its block's records and their bytes. */
static uint32_t slot_sum(const vtor_rcache_slot_t *s)
{
    uint32_t sum = 0U;
    uint32_t i;
    for (i = 0U; i < s->valid_records; i++)
    {
        vtor_record_header_t hdr;
        const uint8_t *payload;
        if (!vtor_cache_slot_record_in_(s, i, &hdr, &payload))
        {
            return UINT32_MAX;
        }
        /* A commit marker has no payload. */
        if (hdr.length > 0U)
        {
            sum += (uint32_t)payload[0] * (i + 1U) + payload[hdr.length - 1U];
        }
        sum += hdr.length + hdr.type;
    }
    return sum + s->valid_records;
}

/* What a reader inside reads of the node READ_BLOCK. */
static uint32_t read_node(void)
{
    vtor_rcache_slot_t *s = vtor_rcache_find_(&fx_db.rcache, READ_BLOCK);
    return s != NULL ? slot_sum(s) : UINT32_MAX;
}

/* A reader counted inside the cache, as during a descent, while another
 * thread makes the call: the call returns at once or waits for the reader. */
static void run_case(const beside_case_t *c)
{
    flashsim_medium_t media[2];
    vtor_block_ref_t read_ref = fx_ref(1U, READ_BLOCK, 0U);
    pthread_t th;
    uint64_t start;
    uint32_t before;
    uint32_t records = 0U;
    int done;
    (void)fx_media(media);
    fx_open(media[0]);
    call_ref = c->op == OP_SEAL ? read_ref : fx_ref(1U, c->owner == VTOR_OWNER_SB ? 0U : 30U, 0U);
    TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &read_ref, 1U, TABLE) == VTOR_CACHE_OK);
    TK_REQUIRE(append_to(&read_ref, TABLE, 1U) == VTOR_CACHE_OK);
    if (c->op == OP_SEAL)
    {
        uint8_t payload[24];
        uint64_t seq;
        for (seq = 2U; seq <= 4U; seq++)
        {
            fx_payload(payload, sizeof payload, 9U, seq);
            TK_REQUIRE(vtor_cache_append_tree_record(&fx_db.rcache, &read_ref, 1U, TABLE, (uint8_t)VTOR_REC_LEAF_INSERT,
                                                     payload, (uint16_t)sizeof payload, seq, NULL) == VTOR_CACHE_OK);
        }
    }
    else
    {
        TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &call_ref, 1U, c->owner) == VTOR_CACHE_OK);
        TK_REQUIRE(append_to(&call_ref, c->owner, 2U) == VTOR_CACHE_OK);
    }
    TK_REQUIRE(vtor_cache_record_count(&fx_db.rcache, &call_ref, 1U, c->owner, &records) == VTOR_CACHE_OK);
    if (!c->cached)
    {
        TK_REQUIRE(vtor_cache_invalidate(&fx_db.rcache, call_ref.replicas[0]) == VTOR_CACHE_OK);
    }
    current = c;
    call_count = 0U;
    __atomic_store_n(&call_done, 0, __ATOMIC_RELEASE);
    (void)__atomic_fetch_add(&fx_db.rcache.sharers_, 1U, __ATOMIC_SEQ_CST);
    before = read_node();
    TK_REQUIRE(before != UINT32_MAX);
    TK_REQUIRE(pthread_create(&th, NULL, call_main, NULL) == 0);
    start = now_ns();
    do
    {
        done = __atomic_load_n(&call_done, __ATOMIC_ACQUIRE);
        TK_CHECK_EQ(read_node(), before);
    } while (!done && now_ns() - start < (c->waits ? WAIT_NS : RETURN_NS));
    (void)__atomic_fetch_sub(&fx_db.rcache.sharers_, 1U, __ATOMIC_SEQ_CST);
    TK_REQUIRE(pthread_join(th, NULL) == 0);
    TK_CHECK_EQ(done != 0, !c->waits);
    TK_CHECK_EQ(call_status, VTOR_CACHE_OK);
    if (c->op == OP_APPEND)
    {
        TK_CHECK_EQ(vtor_cache_record_count(&fx_db.rcache, &call_ref, 1U, c->owner, &call_count), VTOR_CACHE_OK);
    }
    if (c->op == OP_SEAL)
    {
        /* Every record the image holds is on the medium, trailer and all. */
        call_count = fx_replica_records(call_ref.replicas[0], TABLE);
    }
    TK_CHECK_EQ_U(call_count, records + (c->op == OP_APPEND ? 1U : 0U));
    TK_CHECK_EQ(__atomic_load_n(&fx_db.rcache.alone_, __ATOMIC_SEQ_CST), 0U);
}

static void test_calls_beside_readers(void)
{
    size_t i;
    for (i = 0U; i < sizeof cases / sizeof cases[0]; i++)
    {
        fprintf(stderr, "case: %s\n", cases[i].name);
        run_case(&cases[i]);
    }
}

/* The loading thread's step without the lock: a reader enters the cache
 * while the block is read. */
static void reader_enters(vtor_rcache_slot_t *slot)
{
    (void)slot;
    (void)__atomic_fetch_add(&fx_db.rcache.sharers_, 1U, __ATOMIC_SEQ_CST);
}

static vtor_rcache_slot_t *loaded_slot;
static uint32_t loaded_alone;

static void *load_main(void *arg)
{
    (void)arg;
    call_status = vtor_cache_load_apart(&fx_db.rcache, &call_ref, 1U, TABLE, reader_enters, &loaded_slot);
    if (call_status == VTOR_CACHE_OK)
    {
        loaded_alone = __atomic_load_n(&fx_db.rcache.alone_, __ATOMIC_SEQ_CST);
        VTOR_RCACHE_LOCK_RELEASE(&fx_db.rcache);
    }
    __atomic_store_n(&call_done, 1, __ATOMIC_RELEASE);
    return NULL;
}

/* One load of the block by another thread, while this one, a reader inside
 * the cache, looks for it through the index: found, the slot holds every
 * record of the block. The number of times it was found is added to seen. */
static void load_beside_reader(uint32_t records, uint32_t *seen)
{
    pthread_t th;
    uint64_t start;
    int done;
    TK_REQUIRE(vtor_cache_invalidate(&fx_db.rcache, call_ref.replicas[0]) == VTOR_CACHE_OK);
    loaded_slot = NULL;
    loaded_alone = 1U;
    __atomic_store_n(&call_done, 0, __ATOMIC_RELEASE);
    TK_REQUIRE(pthread_create(&th, NULL, load_main, NULL) == 0);
    start = now_ns();
    do
    {
        vtor_rcache_slot_t *s;
        done = __atomic_load_n(&call_done, __ATOMIC_ACQUIRE);
        if (__atomic_load_n(&fx_db.rcache.sharers_, __ATOMIC_SEQ_CST) == 0U)
        {
            continue;
        }
        s = vtor_rcache_find_(&fx_db.rcache, call_ref.replicas[0]);
        if (s != NULL)
        {
            TK_CHECK_EQ_U(s->valid_records, records);
            (*seen)++;
        }
    } while (!done && now_ns() - start < RETURN_NS);
    (void)__atomic_fetch_sub(&fx_db.rcache.sharers_, 1U, __ATOMIC_SEQ_CST);
    TK_REQUIRE(pthread_join(th, NULL) == 0);
    TK_CHECK(done != 0);
    TK_CHECK_EQ(call_status, VTOR_CACHE_OK);
    TK_CHECK_EQ_U(loaded_alone, 0U);
    TK_REQUIRE(loaded_slot != NULL);
    TK_CHECK(loaded_slot == vtor_rcache_find_(&fx_db.rcache, call_ref.replicas[0]));
    TK_CHECK_EQ_U(loaded_slot->valid_records, records);
}

/* A reader's load takes its block in beside readers sharing the cache, who
 * find the block only whole. */
static void test_loads_link_beside_readers(void)
{
    flashsim_medium_t media[2];
    uint32_t records = 0U;
    uint32_t seen = 0U;
    uint32_t i;
    (void)fx_media(media);
    fx_open(media[0]);
    call_ref = fx_ref(1U, 30U, 1U);
    TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &call_ref, 1U, TABLE) == VTOR_CACHE_OK);
    for (i = 1U; i <= 5U; i++)
    {
        TK_REQUIRE(append_to(&call_ref, TABLE, i) == VTOR_CACHE_OK);
    }
    TK_REQUIRE(vtor_cache_seal_all_dirty_(&fx_db.rcache) == VTOR_CACHE_OK);
    TK_REQUIRE(vtor_cache_record_count(&fx_db.rcache, &call_ref, 1U, TABLE, &records) == VTOR_CACHE_OK);
    for (i = 0U; i < 40U; i++)
    {
        load_beside_reader(records, &seen);
    }
    fprintf(stderr, "found during the loads: %u times\n", seen);
}

/* Blocks that fill every slot of the cache, and twice as many that a load
 * cycles through; another block, on the medium only, that a load brings in. */
#define FILL_FIRST 40U
#define CYCLE_BLOCKS (2U * (uint32_t)VTOR_CACHE_BLOCKS)
#define LOAD_BLOCK 70U

static uint32_t block_sum[CYCLE_BLOCKS];

/* Writes n blocks from FILL_FIRST on, each with its own records, all on the
 * medium, the last ones cached, oldest first; block_sum holds what a reader
 * reads of each. The block LOAD_BLOCK is written first and not cached. */
static void make_blocks(uint32_t n)
{
    flashsim_medium_t media[2];
    vtor_block_ref_t load_ref = fx_ref(1U, LOAD_BLOCK, 0U);
    uint32_t b;
    (void)fx_media(media);
    fx_open(media[0]);
    TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &load_ref, 1U, TABLE) == VTOR_CACHE_OK);
    TK_REQUIRE(append_to(&load_ref, TABLE, 1U) == VTOR_CACHE_OK);
    for (b = 0U; b < n; b++)
    {
        vtor_block_ref_t ref = fx_ref(1U, FILL_FIRST + b, 0U);
        uint8_t payload[40];
        uint64_t seq;
        TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &ref, 1U, TABLE) == VTOR_CACHE_OK);
        for (seq = 1U; seq <= 3U + b % 3U; seq++)
        {
            fx_payload(payload, 24U + b, b, seq);
            TK_REQUIRE(vtor_cache_append_record(&fx_db.rcache, &ref, 1U, TABLE, (uint8_t)VTOR_REC_LEAF_INSERT, payload,
                                                (uint16_t)(24U + b), seq, NULL) == VTOR_CACHE_OK);
        }
    }
    TK_REQUIRE(vtor_cache_seal_all_dirty_(&fx_db.rcache) == VTOR_CACHE_OK);
    TK_REQUIRE(vtor_cache_invalidate(&fx_db.rcache, LOAD_BLOCK) == VTOR_CACHE_OK);
    for (b = 0U; b < n; b++)
    {
        vtor_rcache_slot_t *s = NULL;
        vtor_block_ref_t ref = fx_ref(1U, FILL_FIRST + b, 0U);
        TK_REQUIRE(vtor_cache_load_apart(&fx_db.rcache, &ref, 1U, TABLE, NULL, &s) == VTOR_CACHE_OK);
        block_sum[b] = slot_sum(s);
        VTOR_RCACHE_LOCK_RELEASE(&fx_db.rcache);
        TK_REQUIRE(block_sum[b] != UINT32_MAX);
    }
}

/* Slots pinned by the reader (the least recently used first), and whether
 * the load waits for the reader: it may take no slot beside it. */
typedef struct
{
    const char *name;
    uint32_t pinned;
    bool waits;
} pin_case_t;

static const pin_case_t pin_cases[] = {
    {"nothing pinned: the least recently used slot is taken", 0U, false},
    {"the least recently used slot pinned: it is passed over", 1U, false},
    {"all but one slot pinned: the one left is taken", (uint32_t)VTOR_CACHE_BLOCKS - 1U, false},
    {"every slot pinned: the load waits for the reader to leave", (uint32_t)VTOR_CACHE_BLOCKS, true},
};

static void *load_block_main(void *arg)
{
    (void)arg;
    call_status = vtor_cache_load_apart(&fx_db.rcache, &call_ref, 1U, TABLE, NULL, &loaded_slot);
    if (call_status == VTOR_CACHE_OK)
    {
        VTOR_RCACHE_LOCK_RELEASE(&fx_db.rcache);
    }
    __atomic_store_n(&call_done, 1, __ATOMIC_RELEASE);
    return NULL;
}

/* A reader that shares the cache pins the slots of the oldest blocks while
 * another thread loads a block that is not cached: the load takes no pinned
 * slot, and the reader reads those slots unchanged throughout. */
static void run_pin_case(const pin_case_t *c)
{
    vtor_rcache_pins_t pins;
    vtor_rcache_slot_t *pinned[VTOR_RCACHE_PINS_MAX];
    pthread_t th;
    uint64_t start;
    uint32_t b;
    int done;
    make_blocks((uint32_t)VTOR_CACHE_BLOCKS);
    /* The slot a load takes when nothing is pinned holds the oldest block. */
    TK_REQUIRE(fx_db.rcache.lru_head_ != 0U);
    TK_REQUIRE(fx_db.rcache.slots[fx_db.rcache.lru_head_ - 1U].logical_block_id == FILL_FIRST);
    pins.count = 0U;
    TK_REQUIRE(vtor_rcache_lock_shared_(&fx_db.rcache));
    for (b = 0U; b < c->pinned; b++)
    {
        pinned[b] = vtor_rcache_find_pinned_(&fx_db.rcache, FILL_FIRST + b, &pins);
        TK_REQUIRE(pinned[b] != NULL);
    }
    call_ref = fx_ref(1U, LOAD_BLOCK, 0U);
    loaded_slot = NULL;
    __atomic_store_n(&call_done, 0, __ATOMIC_RELEASE);
    TK_REQUIRE(pthread_create(&th, NULL, load_block_main, NULL) == 0);
    start = now_ns();
    do
    {
        done = __atomic_load_n(&call_done, __ATOMIC_ACQUIRE);
        for (b = 0U; b < c->pinned; b++)
        {
            TK_CHECK_EQ_U(pinned[b]->logical_block_id, FILL_FIRST + b);
            TK_CHECK_EQ_U(slot_sum(pinned[b]), block_sum[b]);
        }
    } while (!done && now_ns() - start < (c->waits ? WAIT_NS : RETURN_NS));
    vtor_rcache_unpin_all_(&pins);
    vtor_rcache_unlock_shared_(&fx_db.rcache);
    TK_REQUIRE(pthread_join(th, NULL) == 0);
    TK_CHECK_EQ(done != 0, !c->waits);
    TK_REQUIRE(call_status == VTOR_CACHE_OK);
    TK_CHECK(loaded_slot == vtor_rcache_find_(&fx_db.rcache, LOAD_BLOCK));
    if (!c->waits)
    {
        /* The oldest block not pinned gave its slot; the others stay. */
        for (b = 0U; b < (uint32_t)VTOR_CACHE_BLOCKS; b++)
        {
            vtor_rcache_slot_t *s = vtor_rcache_find_(&fx_db.rcache, FILL_FIRST + b);
            TK_CHECK_EQ(s == NULL, b == c->pinned);
            if (b < c->pinned)
            {
                TK_CHECK(s == pinned[b]);
            }
        }
    }
}

static void test_loads_pass_pinned_slots(void)
{
    size_t i;
    for (i = 0U; i < sizeof pin_cases / sizeof pin_cases[0]; i++)
    {
        fprintf(stderr, "case: %s\n", pin_cases[i].name);
        run_pin_case(&pin_cases[i]);
    }
}

/* Loads of blocks in turn, more than the cache holds, beside a reader. */
#define CYCLE_LOADS 1500U

static uint32_t cycle_failures;

static void *cycle_main(void *arg)
{
    uint32_t i;
    (void)arg;
    for (i = 0U; i < CYCLE_LOADS; i++)
    {
        vtor_block_ref_t ref = fx_ref(1U, FILL_FIRST + (i * 5U) % CYCLE_BLOCKS, 0U);
        vtor_rcache_slot_t *s = NULL;
        if (vtor_cache_load_apart(&fx_db.rcache, &ref, 1U, TABLE, NULL, &s) != VTOR_CACHE_OK)
        {
            cycle_failures++;
            continue;
        }
        VTOR_RCACHE_LOCK_RELEASE(&fx_db.rcache);
    }
    __atomic_store_n(&call_done, 1, __ATOMIC_RELEASE);
    return NULL;
}

/* While one thread loads blocks in turn, each load taking another block's
 * slot beside the readers, a reader sharing the cache finds blocks, pins
 * them and reads them: each slot it finds holds the block it asked for,
 * whole, for as long as it reads it. A slot refilled while pinned shows
 * other bytes (and, under ThreadSanitizer, a race with the load's read). */
static void test_reader_never_sees_a_refill(void)
{
    pthread_t th;
    uint32_t found = 0U;
    uint32_t round = 0U;
    make_blocks(CYCLE_BLOCKS);
    cycle_failures = 0U;
    __atomic_store_n(&call_done, 0, __ATOMIC_RELEASE);
    TK_REQUIRE(pthread_create(&th, NULL, cycle_main, NULL) == 0);
    while (!__atomic_load_n(&call_done, __ATOMIC_ACQUIRE))
    {
        vtor_rcache_pins_t pins;
        vtor_rcache_slot_t *held[4];
        uint32_t ids[4];
        uint32_t n = 0U;
        uint32_t k;
        pins.count = 0U;
        TK_REQUIRE(vtor_rcache_lock_shared_(&fx_db.rcache));
        for (k = 0U; k < 4U; k++)
        {
            uint32_t b = (round * 3U + k * 7U) % CYCLE_BLOCKS;
            vtor_rcache_slot_t *s = vtor_rcache_find_pinned_(&fx_db.rcache, FILL_FIRST + b, &pins);
            if (s != NULL)
            {
                held[n] = s;
                ids[n] = b;
                n++;
            }
        }
        /* Read them again while the loads go on. */
        for (k = 0U; k < 3U * n; k++)
        {
            vtor_rcache_slot_t *s = held[k % n];
            TK_CHECK_EQ_U(s->logical_block_id, FILL_FIRST + ids[k % n]);
            TK_CHECK_EQ_U(slot_sum(s), block_sum[ids[k % n]]);
        }
        found += n;
        vtor_rcache_unpin_all_(&pins);
        vtor_rcache_unlock_shared_(&fx_db.rcache);
        round++;
    }
    TK_REQUIRE(pthread_join(th, NULL) == 0);
    TK_CHECK_EQ_U(cycle_failures, 0U);
    TK_CHECK(found > 0U);
    fprintf(stderr, "blocks found and read during the loads: %u in %u holds\n", found, round);
}

#if !VTOR_COMPACT_CODE
/* The writer's changes of a cached node in place. */
typedef enum
{
    CHANGE_MARKER,
    CHANGE_ROW
} change_op_t;

/* The change op of commit seq to the node READ_BLOCK, as the writer makes
 * it; VTOR_CACHE_OK when it holds the change after. */
static vtor_rcache_status_t change_node(change_op_t op, uint64_t seq)
{
    vtor_block_ref_t ref = fx_ref(1U, READ_BLOCK, 0U);
    vtor_rcache_status_t cs = VTOR_CACHE_OK;
    if (op == CHANGE_MARKER)
    {
        bool has = false;
        bool appended = false;
        if (!vtor_walk_cached_marker_(&fx_db, &ref, 1U, TABLE, seq, &has, &appended, &cs))
        {
            return VTOR_CACHE_ERR_NOT_FOUND;
        }
        return has || !appended ? VTOR_CACHE_ERR_PARAM : cs;
    }
    else
    {
        vtor_betree_cursor_t cursor;
        vtor_rcache_slot_t *s = vtor_rcache_find_(&fx_db.rcache, READ_BLOCK);
        uint32_t rec = 0U;
        bool current = false;
        memset(&cursor, 0, sizeof cursor);
        cursor.leaf = ref;
        cursor.replica_count = 1U;
        cursor.leaf_count = s != NULL ? s->valid_records : 0U;
        cursor.order_at = UINT32_MAX;
        fx_db.superblock.commit_seq = seq;
        fx_payload(fx_db.betree_work_buf_[VTOR_BETREE_ROW_RECORD], 20U, 5U, seq);
        cs = vtor_betree_cursor_append_(&fx_db, &cursor, TABLE, (uint8_t)VTOR_REC_LEAF_INSERT, 20U, "k", 1U, &rec, &current);
        return current ? cs : VTOR_CACHE_ERR_NOT_FOUND;
    }
}

/* The node READ_BLOCK cached with a few records; *records receives the
 * number it holds. */
static void make_node(uint32_t *records)
{
    flashsim_medium_t media[2];
    vtor_block_ref_t ref = fx_ref(1U, READ_BLOCK, 0U);
    uint64_t seq;
    (void)fx_media(media);
    fx_open(media[0]);
    TK_REQUIRE(vtor_cache_init_block(&fx_db.rcache, &ref, 1U, TABLE) == VTOR_CACHE_OK);
    for (seq = 1U; seq <= 3U; seq++)
    {
        TK_REQUIRE(append_to(&ref, TABLE, seq) == VTOR_CACHE_OK);
    }
    TK_REQUIRE(vtor_cache_record_count(&fx_db.rcache, &ref, 1U, TABLE, records) == VTOR_CACHE_OK);
}

typedef struct
{
    const char *name;
    change_op_t op;
    /* Whether the reader inside has the node pinned: the change then waits
     * for it, else it runs beside it. */
    bool pinned;
} change_case_t;

static const change_case_t change_cases[] = {
    {"commit marker, node not pinned: beside the reader", CHANGE_MARKER, false},
    {"commit marker, node pinned: waits for the reader", CHANGE_MARKER, true},
    {"row at a cursor, node not pinned: beside the reader", CHANGE_ROW, false},
    {"row at a cursor, node pinned: waits for the reader", CHANGE_ROW, true},
};

static const change_case_t *current_change;

static void *change_main(void *arg)
{
    (void)arg;
    call_status = change_node(current_change->op, 9U);
    __atomic_store_n(&call_done, 1, __ATOMIC_RELEASE);
    return NULL;
}

/* A reader shares the cache, with the node pinned or not, while another
 * thread changes the node: the change returns at once or waits, the reader
 * reads the node it pinned unchanged, and the node takes the change. */
static void run_change_case(const change_case_t *c)
{
    vtor_rcache_pins_t pins;
    vtor_rcache_slot_t *slot;
    pthread_t th;
    uint64_t start;
    uint32_t records = 0U;
    uint32_t before;
    int done;
    make_node(&records);
    slot = vtor_rcache_find_(&fx_db.rcache, READ_BLOCK);
    TK_REQUIRE(slot != NULL);
    before = slot_sum(slot);
    pins.count = 0U;
    TK_REQUIRE(vtor_rcache_lock_shared_(&fx_db.rcache));
    if (c->pinned)
    {
        TK_REQUIRE(vtor_rcache_find_pinned_(&fx_db.rcache, READ_BLOCK, &pins) == slot);
    }
    current_change = c;
    __atomic_store_n(&call_done, 0, __ATOMIC_RELEASE);
    TK_REQUIRE(pthread_create(&th, NULL, change_main, NULL) == 0);
    start = now_ns();
    do
    {
        done = __atomic_load_n(&call_done, __ATOMIC_ACQUIRE);
        if (c->pinned)
        {
            TK_CHECK_EQ_U(slot_sum(slot), before);
        }
    } while (!done && now_ns() - start < (c->pinned ? WAIT_NS : RETURN_NS));
    vtor_rcache_unpin_all_(&pins);
    vtor_rcache_unlock_shared_(&fx_db.rcache);
    TK_REQUIRE(pthread_join(th, NULL) == 0);
    TK_CHECK_EQ(done != 0, !c->pinned);
    TK_CHECK_EQ(call_status, VTOR_CACHE_OK);
    TK_CHECK(vtor_rcache_find_(&fx_db.rcache, READ_BLOCK) == slot);
    TK_CHECK_EQ_U(slot->valid_records, records + 1U);
    /* Nothing is left claimed or held alone: readers pin the node again. */
    TK_CHECK_EQ_U(__atomic_load_n(&slot->pins_, __ATOMIC_SEQ_CST), 0U);
    TK_CHECK_EQ(__atomic_load_n(&fx_db.rcache.alone_, __ATOMIC_SEQ_CST), 0U);
}

static void test_node_changes_beside_readers(void)
{
    size_t i;
    for (i = 0U; i < sizeof change_cases / sizeof change_cases[0]; i++)
    {
        fprintf(stderr, "case: %s\n", change_cases[i].name);
        run_change_case(&change_cases[i]);
    }
}

/* Commits of the writer, each a row and its marker in the node. */
#define CHANGE_COMMITS 50U

static uint32_t change_failures;
/* The reader's turns so far: the writer makes each commit only after the
 * reader's next turn, so that on a busy machine the reader still meets the
 * changes instead of finding them all done before its first turn. */
static uint32_t reader_turns;

static void *changes_main(void *arg)
{
    uint64_t seq;
    uint32_t seen = 0U;
    (void)arg;
    for (seq = 10U; seq < 10U + CHANGE_COMMITS; seq++)
    {
        while (__atomic_load_n(&reader_turns, __ATOMIC_ACQUIRE) == seen)
        {
            sched_yield();
        }
        seen = __atomic_load_n(&reader_turns, __ATOMIC_ACQUIRE);
        if (change_node(CHANGE_ROW, seq) != VTOR_CACHE_OK || change_node(CHANGE_MARKER, seq) != VTOR_CACHE_OK)
        {
            change_failures++;
        }
    }
    __atomic_store_n(&call_done, 1, __ATOMIC_RELEASE);
    return NULL;
}

/* While the writer changes a node in place again and again, a reader
 * sharing the cache pins it whenever it can and reads it twice: what it
 * reads does not change while it has it pinned, and holds no fewer records
 * than it held before. A change made while a reader reads shows other
 * bytes (and, under ThreadSanitizer, a race with the writer). */
static void test_reader_never_reads_a_change(void)
{
    pthread_t th;
    uint32_t records = 0U;
    uint32_t found = 0U;
    uint32_t missed = 0U;
    uint32_t last = 0U;
    make_node(&records);
    change_failures = 0U;
    __atomic_store_n(&reader_turns, 0U, __ATOMIC_RELEASE);
    __atomic_store_n(&call_done, 0, __ATOMIC_RELEASE);
    TK_REQUIRE(pthread_create(&th, NULL, changes_main, NULL) == 0);
    while (!__atomic_load_n(&call_done, __ATOMIC_ACQUIRE))
    {
        vtor_rcache_pins_t pins;
        vtor_rcache_slot_t *s;
        pins.count = 0U;
        TK_REQUIRE(vtor_rcache_lock_shared_(&fx_db.rcache));
        s = vtor_rcache_find_pinned_(&fx_db.rcache, READ_BLOCK, &pins);
        if (s != NULL)
        {
            uint32_t n = s->valid_records;
            uint32_t sum = slot_sum(s);
            TK_CHECK(n >= last);
            TK_CHECK(sum != UINT32_MAX);
            TK_CHECK_EQ_U(slot_sum(s), sum);
            TK_CHECK_EQ_U(s->valid_records, n);
            last = n;
            found++;
        }
        else
        {
            missed++;
        }
        vtor_rcache_unpin_all_(&pins);
        vtor_rcache_unlock_shared_(&fx_db.rcache);
        __atomic_add_fetch(&reader_turns, 1U, __ATOMIC_RELEASE);
    }
    TK_REQUIRE(pthread_join(th, NULL) == 0);
    TK_CHECK_EQ_U(change_failures, 0U);
    TK_CHECK_EQ_U(vtor_rcache_find_(&fx_db.rcache, READ_BLOCK)->valid_records, records + 2U * CHANGE_COMMITS);
    TK_CHECK(found > 0U);
    fprintf(stderr, "node read %u times, passed over %u times during the changes\n", found, missed);
}
#endif

#if !VTOR_COMPACT_CODE
#define NODE_CHANGE_CASES , TK_CASE(test_node_changes_beside_readers), TK_CASE(test_reader_never_reads_a_change)
#else
#define NODE_CHANGE_CASES
#endif

TK_MAIN(TK_CASE(test_calls_beside_readers), TK_CASE(test_loads_link_beside_readers),
        TK_CASE(test_loads_pass_pinned_slots), TK_CASE(test_reader_never_sees_a_refill) NODE_CHANGE_CASES)
