/* Opening a device: vtor_format and vtor_init on the simulated device.
 * A blank device needs formatting; format then init; a device of another
 * schema version or checksum is refused; a handle that is open or holds the
 * magic by chance is refused; init stamps the markers of a commit that never
 * got them, whatever stacks reached the medium; injected read, program and
 * erase failures and flipped bits in one ring replica; a power cut at every
 * write and erase of format and of init's recovery, after which init
 * succeeds with the same data. Commits here use the tree and the superblock
 * write directly (the test's own minimal transaction). */
#include "txn_runtime.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "flashsim.h"
#include "flashsim_sweep.h"
#include "flashsim_vtor.h"
#include "testkit.h"

#define IT_DB_ID UINT64_C(0x1D1DC0DE00000016)
#define IT_SLOTS 2U
#define IT_KEYS 300U

static flashsim_t it_sim;
static bool it_live;
static vtor_db_t it_db;
static unsigned it_events;

static void it_on_corruption(vtor_corruption_event_t event, vtor_table_id_t table_id, uint64_t block_id,
                             uint8_t replica_idx, void *ctx)
{
    (void)event;
    (void)table_id;
    (void)block_id;
    (void)replica_idx;
    (void)ctx;
    it_events++;
}

/* A fresh erased device. */
static void it_device(flashsim_medium_t medium, uint64_t seed)
{
    flashsim_vtor_fresh_device(&it_sim, &it_live, flashsim_vtor_medium_config(medium, seed));
}

static unsigned it_media(flashsim_medium_t out[2])
{
    if (VTOR_PROGRAM_PAGE_SIZE > 0U)
    {
        out[0] = FLASHSIM_NAND;
        return 1U;
    }
    out[0] = FLASHSIM_NOR;
    out[1] = FLASHSIM_RAM;
    return 2U;
}

/* vtor_init / vtor_format on a fresh handle over sim. */
static vtor_status_t it_init_on(vtor_db_t *db, flashsim_t *sim)
{
    memset(db, 0, sizeof *db);
    return vtor_init(db, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, sim, it_on_corruption);
}

static vtor_status_t it_format_on(vtor_db_t *db, flashsim_t *sim, uint64_t id)
{
    memset(db, 0, sizeof *db);
    return vtor_format(db, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, sim, it_on_corruption, id);
}

/* ---- The test's own write transaction ------------------------------------- */

static vtor_txn_t it_txn;

static vtor_status_t it_begin(vtor_db_t *db)
{
    uint64_t seq = 0U;
    vtor_status_t st;
    db->active_writer_ = true;
    vtor_reclaim_drain_(db);
    vtor_write_txn_state_reset_(db);
    st = vtor_reserve_commit_seq_(db, &seq);
    if (st != VTOR_OK)
    {
        db->active_writer_ = false;
        return st;
    }
    it_txn.db = db;
    it_txn.sb = &db->superblock;
    return VTOR_OK;
}

/* Seals, writes the superblock and, when asked, the commit markers: a
 * commit without them is one that crashed right after its superblock. */
static vtor_status_t it_commit(vtor_db_t *db, bool markers)
{
    uint32_t next;
    vtor_status_t st;
    (void)vtor_cache_seal_all_dirty_(&db->rcache);
    memcpy(db->superblock.marker_stacks, db->marker_stacks_pending, sizeof db->superblock.marker_stacks);
    db->superblock.marker_stacks_count = db->marker_stacks_pending_count;
    st = vtor_superblock_write(db);
    if (st != VTOR_OK)
    {
        db->active_writer_ = false;
        return st;
    }
    if (markers)
    {
        st = vtor_write_commit_markers_(db);
        if (st != VTOR_OK)
        {
            db->active_writer_ = false;
            return st;
        }
    }
    db->superblock.marker_stacks_count = 0U;
    memset(db->superblock.marker_stacks, 0, sizeof db->superblock.marker_stacks);
    next = (db->commit_epoch + 1U) & 1U;
    db->committed_sb[next] = db->superblock;
    db->commit_epoch++;
    (void)vtor_publish_txn_retired_(db);
    db->active_writer_ = false;
    return VTOR_OK;
}

/* ---- Model: two tables of IT_KEYS keys, each present with a version ------- */

typedef struct
{
    uint8_t version[IT_SLOTS][IT_KEYS]; /* 0: absent */
} it_model_t;

static uint32_t it_vlen(uint32_t key, uint8_t version)
{
    return 8U + (key * 7U + version) % 40U;
}

static void it_value(uint32_t key, uint8_t version, uint8_t *out)
{
    uint32_t n = it_vlen(key, version);
    uint32_t i;
    for (i = 0U; i < n; i++)
    {
        out[i] = (uint8_t)(key * 31U + version * 17U + i);
    }
}

static void it_key(uint32_t key, uint8_t out[4])
{
    out[0] = (uint8_t)(key >> 24);
    out[1] = (uint8_t)(key >> 16);
    out[2] = (uint8_t)(key >> 8);
    out[3] = (uint8_t)key;
}

static vtor_status_t it_apply(vtor_db_t *db, uint32_t slot, uint32_t key, uint8_t version)
{
    uint8_t k[4];
    uint8_t v[64];
    vtor_block_ref_t *root = &db->superblock.table_roots[slot];
    uint8_t rc = vtor_sb_table_replica_count_(db->superblock.schema_version, slot);
    it_key(key, k);
    if (version == 0U)
    {
        return vtor_betree_insert_msg(&it_txn, root, (uint8_t)VTOR_MSG_DELETE, k, 4U, NULL, 0U, root, rc,
                                      (uint16_t)VTOR_OWNER_TABLE(slot));
    }
    it_value(key, version, v);
    return vtor_betree_insert_msg(&it_txn, root, (uint8_t)VTOR_MSG_INSERT, k, 4U, v, it_vlen(key, version), root, rc,
                                  (uint16_t)VTOR_OWNER_TABLE(slot));
}

/* One transaction: n random changes, applied to the model once committed. */
static vtor_status_t it_random_txn(vtor_db_t *db, it_model_t *m, uint32_t n, uint64_t *rng, bool markers)
{
    it_model_t next = *m;
    uint32_t i;
    vtor_status_t st = it_begin(db);
    if (st != VTOR_OK)
    {
        return st;
    }
    for (i = 0U; i < n; i++)
    {
        uint32_t slot;
        uint32_t key;
        uint8_t version;
        *rng = *rng * UINT64_C(6364136223846793005) + UINT64_C(1442695040888963407);
        slot = (uint32_t)(*rng >> 60) % IT_SLOTS;
        key = (uint32_t)(*rng >> 33) % IT_KEYS;
        version = (uint8_t)((*rng >> 20) % 5U == 0U ? 0U : 1U + (*rng >> 24) % 200U);
        st = it_apply(db, slot, key, version);
        if (st != VTOR_OK)
        {
            db->active_writer_ = false;
            return st;
        }
        next.version[slot][key] = version;
    }
    st = it_commit(db, markers);
    if (st == VTOR_OK)
    {
        *m = next;
    }
    return st;
}

/* 0 when the published snapshot of db holds exactly the model. */
static int it_matches(vtor_db_t *db, const it_model_t *m)
{
    vtor_txn_t t;
    uint32_t slot;
    uint32_t key;
    t.db = db;
    t.sb = &db->committed_sb[db->commit_epoch & 1U];
    for (slot = 0U; slot < IT_SLOTS; slot++)
    {
        uint8_t rc = vtor_sb_table_replica_count_(t.sb->schema_version, slot);
        for (key = 0U; key < IT_KEYS; key++)
        {
            uint8_t k[4];
            uint8_t got[64];
            uint8_t want[64];
            uint32_t len = 0U;
            vtor_status_t st;
            it_key(key, k);
            st = vtor_betree_lookup(&t, &t.sb->table_roots[slot], rc, k, 4U, got, sizeof got, &len,
                                    (uint16_t)VTOR_OWNER_TABLE(slot));
            if (m->version[slot][key] == 0U)
            {
                if (st != VTOR_ERR_NOT_FOUND)
                {
                    fprintf(stderr, "slot %u key %u: status %d, want absent\n", (unsigned)slot, (unsigned)key, (int)st);
                    return -1;
                }
                continue;
            }
            it_value(key, m->version[slot][key], want);
            if (st != VTOR_OK || len != it_vlen(key, m->version[slot][key]) || memcmp(got, want, len) != 0)
            {
                fprintf(stderr, "slot %u key %u: status %d len %u, want version %u\n", (unsigned)slot, (unsigned)key,
                        (int)st, (unsigned)len, (unsigned)m->version[slot][key]);
                return -1;
            }
        }
    }
    return 0;
}

/* A formatted device holding a few committed transactions, the last one
 * without its markers (it crashed right after its superblock record). */
static it_model_t it_built;

static void it_build(flashsim_t *sim, uint32_t txns, uint32_t changes)
{
    uint64_t rng = 99U;
    uint32_t i;
    memset(&it_built, 0, sizeof it_built);
    if (it_format_on(&it_db, sim, IT_DB_ID) != VTOR_OK)
    {
        fprintf(stderr, "format failed\n");
        abort();
    }
    for (i = 0U; i < txns; i++)
    {
        if (it_random_txn(&it_db, &it_built, changes, &rng, i + 1U < txns) != VTOR_OK)
        {
            fprintf(stderr, "build transaction %u failed\n", (unsigned)i);
            abort();
        }
    }
}

/* ---- Cases ------------------------------------------------------------------- */

static void test_blank_format_init(void)
{
    flashsim_medium_t media[2];
    unsigned n = it_media(media);
    unsigned i;
    for (i = 0U; i < n; i++)
    {
        uint64_t before;
        it_device(media[i], 1U + i);
        TK_CHECK_EQ(it_init_on(&it_db, &it_sim), VTOR_NEEDS_FORMATTING);
        TK_CHECK(it_db.init_magic != VTOR_INIT_MAGIC);
        /* Nothing is written by an init that finds no database. */
        TK_CHECK_EQ_U(flashsim_mutations(&it_sim), 0U);
        TK_REQUIRE(it_format_on(&it_db, &it_sim, IT_DB_ID) == VTOR_OK);
        TK_CHECK_EQ_U(it_db.init_magic, VTOR_INIT_MAGIC);
        TK_CHECK_EQ_U(it_db.superblock.commit_seq, 1U);
        TK_CHECK_EQ_U(it_db.committed_sb[0].commit_seq, 1U);
        TK_CHECK_EQ_U(it_db.seq_high_water, 1U);
        TK_CHECK(it_db.rng_state != 0U);
        /* High-water 1025 from the fresh floor, plus one. */
        TK_REQUIRE(it_init_on(&it_db, &it_sim) == VTOR_OK);
        TK_CHECK_EQ_U(it_db.superblock.commit_seq, 1026U);
        TK_CHECK_EQ_U(it_db.committed_sb[0].commit_seq, 1026U);
        TK_CHECK_EQ_U(it_db.superblock.database_id, IT_DB_ID);
        TK_CHECK_EQ_U(it_db.rcache.database_id, IT_DB_ID);
        TK_CHECK_EQ_U(it_db.repair_cursor, VTOR_METADATA_BLOCKS);
        /* Every init consumes one sequence, clean shutdown or not. */
        TK_REQUIRE(it_init_on(&it_db, &it_sim) == VTOR_OK);
        TK_CHECK_EQ_U(it_db.superblock.commit_seq, 1027U);
        /* A second init on the open handle changes nothing. */
        before = flashsim_mutations(&it_sim);
        TK_CHECK_EQ(vtor_init(&it_db, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, &it_sim, NULL),
                    VTOR_ERR_PARAM);
        TK_CHECK_EQ(vtor_format(&it_db, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, &it_sim, NULL, 5U),
                    VTOR_ERR_PARAM);
        TK_CHECK_EQ_U(it_db.superblock.commit_seq, 1027U);
        TK_CHECK(it_db.corruption_fn == it_on_corruption);
        TK_CHECK_EQ_U(flashsim_mutations(&it_sim), before);
    }
}

static void test_refusals(void)
{
    static vtor_db_t stale;
    it_device(FLASHSIM_RAM, 3U);
    /* Memory that holds the magic by chance is taken for an open handle. */
    memset(&stale, 0xA5, sizeof stale);
    stale.init_magic = VTOR_INIT_MAGIC;
    TK_CHECK_EQ(vtor_format(&stale, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, &it_sim, NULL, 1U),
                VTOR_ERR_PARAM);
    TK_CHECK_EQ(vtor_init(&stale, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, &it_sim, NULL),
                VTOR_ERR_PARAM);
    TK_CHECK_EQ_U(flashsim_mutations(&it_sim), 0U);
    /* Other garbage is reset. */
    stale.init_magic = 0U;
    TK_CHECK_EQ(vtor_format(&stale, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, &it_sim, NULL, 0U),
                VTOR_OK);
    TK_CHECK_EQ_U(stale.superblock.database_id, 0U);
    TK_CHECK(stale.corruption_fn == NULL);
    memset(&stale, 0x5A, sizeof stale);
    TK_CHECK_EQ(vtor_init(&stale, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, &it_sim, NULL),
                VTOR_OK);
    TK_CHECK_EQ_U(stale.superblock.database_id, 0U);
    TK_CHECK_EQ_U(stale.commit_epoch, 0U);
    /* Missing arguments. */
    memset(&stale, 0, sizeof stale);
    TK_CHECK_EQ(vtor_init(NULL, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, &it_sim, NULL),
                VTOR_ERR_PARAM);
    TK_CHECK_EQ(vtor_init(&stale, NULL, flashsim_vtor_erase, flashsim_vtor_write, &it_sim, NULL), VTOR_ERR_PARAM);
    TK_CHECK_EQ(vtor_init(&stale, flashsim_vtor_read, NULL, flashsim_vtor_write, &it_sim, NULL), VTOR_ERR_PARAM);
    TK_CHECK_EQ(vtor_init(&stale, flashsim_vtor_read, flashsim_vtor_erase, NULL, &it_sim, NULL), VTOR_ERR_PARAM);
    TK_CHECK_EQ(vtor_format(&stale, flashsim_vtor_read, flashsim_vtor_erase, NULL, &it_sim, NULL, 1U), VTOR_ERR_PARAM);
    TK_CHECK_EQ(vtor_format(NULL, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, &it_sim, NULL, 1U),
                VTOR_ERR_PARAM);
}

/* Rewrites the ring with the handle's superblock as a fresh format would. */
static void it_reformat_ring(vtor_db_t *db)
{
    uint8_t img[VTOR_SB_DISK_BYTES];
    size_t len;
    db->superblock.crc = vtor_sb_crc_compute_(&db->superblock);
    len = vtor_superblock_pack_(&db->superblock, img);
    if (len == 0U ||
        vtor_sb_blocks_format(&db->rcache, img, (uint16_t)len, db->superblock.commit_seq, &db->sb_blocks_state) !=
            VTOR_CACHE_OK)
    {
        fprintf(stderr, "ring rewrite failed\n");
        abort();
    }
}

static void test_schema_identity(void)
{
    static const struct
    {
        const char *name;
        uint32_t version_delta;
        uint32_t checksum_xor;
        vtor_status_t want;
    } cases[] = {
        {"same schema", 0U, 0U, VTOR_OK},
        {"older schema version", 1U, 0U, VTOR_ERR_SCHEMA},
        {"oldest schema version", VTOR_SCHEMA_VERSION - 1U, 0U, VTOR_ERR_SCHEMA},
        {"other checksum", 0U, 1U, VTOR_ERR_SCHEMA},
        {"older version, other checksum", 1U, 0x80000000U, VTOR_ERR_SCHEMA},
    };
    size_t i;
    for (i = 0U; i < sizeof cases / sizeof cases[0]; i++)
    {
        uint64_t before;
        it_device(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR, 10U + i);
        TK_REQUIRE(it_format_on(&it_db, &it_sim, IT_DB_ID) == VTOR_OK);
        it_db.superblock.schema_version -= cases[i].version_delta;
        it_db.superblock.schema_checksum ^= cases[i].checksum_xor;
        it_reformat_ring(&it_db);
        before = flashsim_mutations(&it_sim);
        if (vtor_init(&it_db, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, &it_sim, NULL) !=
            VTOR_ERR_PARAM)
        {
            TK_FAIL("%s: the open handle was not refused", cases[i].name);
        }
        if (it_init_on(&it_db, &it_sim) != cases[i].want)
        {
            TK_FAIL("%s: init did not return %d", cases[i].name, (int)cases[i].want);
        }
        if (cases[i].want != VTOR_OK)
        {
            /* Refused before anything was written; still refused. */
            TK_CHECK_EQ_U(flashsim_mutations(&it_sim), before);
            TK_CHECK(it_db.init_magic != VTOR_INIT_MAGIC);
            TK_CHECK_EQ(it_init_on(&it_db, &it_sim), cases[i].want);
        }
    }
}

/* A device written by the code of an older version of this schema (the
 * image the older schema's test program saves beside the test directories)
 * is refused before anything is written, and stays refused. */
static void test_older_schema_code_is_refused(void)
{
#if VTOR_PROGRAM_PAGE_SIZE == 0
    uint64_t before;
    it_device(FLASHSIM_NOR, 16U);
    TK_REQUIRE(flashsim_load(&it_sim, "../older-schema.img") == FLASHSIM_OK);
    before = flashsim_mutations(&it_sim);
    TK_CHECK_EQ(it_init_on(&it_db, &it_sim), VTOR_ERR_SCHEMA);
    TK_CHECK_EQ(it_init_on(&it_db, &it_sim), VTOR_ERR_SCHEMA);
    TK_CHECK_EQ_U(flashsim_mutations(&it_sim), before);
    TK_CHECK(it_db.init_magic != VTOR_INIT_MAGIC);
    /* A format replaces it with a database of this schema. */
    TK_CHECK_EQ(it_format_on(&it_db, &it_sim, IT_DB_ID), VTOR_OK);
    TK_CHECK_EQ(it_init_on(&it_db, &it_sim), VTOR_OK);
#endif
}

/* A superblock image longer than any this build writes (only its first
 * VTOR_SB_DISK_BYTES are read) is another schema's when its intact header
 * names another schema, and damaged when it names this one or is not an
 * image header at all. Refused either way, with nothing written. */
static void test_overlong_image(void)
{
    static const struct
    {
        const char *name;
        uint32_t version_delta;
        uint32_t checksum_xor;
        uint8_t format_xor;
        vtor_status_t want;
    } cases[] = {
        {"this schema", 0U, 0U, 0U, VTOR_ERR_CORRUPT},
        {"newer schema version", 1U, 0U, 0U, VTOR_ERR_SCHEMA},
        {"newer version, other checksum", 3U, 0x00010000U, 0U, VTOR_ERR_SCHEMA},
        {"other checksum", 0U, 1U, 0U, VTOR_ERR_SCHEMA},
        {"not an image header", 1U, 0U, 0x40U, VTOR_ERR_CORRUPT},
    };
    size_t i;
    for (i = 0U; i < sizeof cases / sizeof cases[0]; i++)
    {
        uint8_t img[VTOR_SB_DISK_BYTES + 24U];
        size_t len;
        uint64_t before;
        it_device(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR, 30U + i);
        TK_REQUIRE(it_format_on(&it_db, &it_sim, IT_DB_ID) == VTOR_OK);
        /* Pack with a known version, then set the header's identity. */
        memset(img, 0, sizeof img);
        len = vtor_superblock_pack_(&it_db.superblock, img);
        TK_REQUIRE(len > 0U && len < (size_t)VTOR_SB_DISK_BYTES);
        vtor_rf_put_u32_(img + 25U + VTOR_DISK_BLOCK_ID_BYTES, VTOR_SCHEMA_VERSION + cases[i].version_delta);
        vtor_rf_put_u32_(img + 29U + VTOR_DISK_BLOCK_ID_BYTES, VTOR_SCHEMA_CHECKSUM ^ cases[i].checksum_xor);
        img[0] ^= cases[i].format_xor;
        TK_REQUIRE(vtor_sb_blocks_format(&it_db.rcache, img, (uint16_t)sizeof img, it_db.superblock.commit_seq,
                                         &it_db.sb_blocks_state) == VTOR_CACHE_OK);
        before = flashsim_mutations(&it_sim);
        if (it_init_on(&it_db, &it_sim) != cases[i].want)
        {
            TK_FAIL("%s: init did not return %d", cases[i].name, (int)cases[i].want);
        }
        TK_CHECK_EQ_U(flashsim_mutations(&it_sim), before);
        TK_CHECK(it_db.init_magic != VTOR_INIT_MAGIC);
    }
}

/* This schema's database for the code of its older version: a format and a
 * commit, saved beside the test directories for the older schema's test
 * program, which must refuse it. */
static void test_save_database_for_older_code(void)
{
#if VTOR_PROGRAM_PAGE_SIZE == 0
    uint64_t rng = 5U;
    it_model_t m;
    memset(&m, 0, sizeof m);
    it_device(FLASHSIM_NOR, 16U);
    TK_REQUIRE(it_format_on(&it_db, &it_sim, IT_DB_ID) == VTOR_OK);
    TK_REQUIRE(it_random_txn(&it_db, &m, 20U, &rng, true) == VTOR_OK);
    TK_CHECK_EQ(flashsim_save(&it_sim, "../newer-schema.img"), FLASHSIM_OK);
#endif
}

/* A commit whose markers never reached the medium is found whole by init,
 * with one tree or many levels, delta or full superblock records, and by
 * every init after it. */
static void test_unmarked_commit_is_stamped(void)
{
    flashsim_medium_t media[2];
    unsigned n = it_media(media);
    unsigned i;
    for (i = 0U; i < n; i++)
    {
        uint64_t rng = 5U + i;
        it_model_t m;
        uint32_t round;
        memset(&m, 0, sizeof m);
        it_device(media[i], 20U + i);
        TK_REQUIRE(it_format_on(&it_db, &it_sim, IT_DB_ID) == VTOR_OK);
        for (round = 0U; round < 6U; round++)
        {
            uint32_t t;
            for (t = 0U; t < 3U; t++)
            {
                TK_REQUIRE(it_random_txn(&it_db, &m, 40U + 30U * round, &rng, t < 2U) == VTOR_OK);
            }
            TK_REQUIRE(it_matches(&it_db, &m) == 0);
            TK_REQUIRE(it_init_on(&it_db, &it_sim) == VTOR_OK);
            TK_CHECK(it_db.superblock.marker_stacks_count == 0U);
            TK_REQUIRE(it_matches(&it_db, &m) == 0);
            /* The markers are there now: once more, and the data stays. */
            TK_REQUIRE(it_init_on(&it_db, &it_sim) == VTOR_OK);
            TK_REQUIRE(it_matches(&it_db, &m) == 0);
        }
    }
}

/* A superblock with no marker stacks, after a clean shutdown: init writes
 * only its own superblock record. */
static void test_clean_init_writes_little(void)
{
    uint64_t rng = 77U;
    it_model_t m;
    uint64_t before;
    memset(&m, 0, sizeof m);
    it_device(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR, 30U);
    TK_REQUIRE(it_format_on(&it_db, &it_sim, IT_DB_ID) == VTOR_OK);
    TK_REQUIRE(it_random_txn(&it_db, &m, 50U, &rng, true) == VTOR_OK);
    TK_REQUIRE(it_init_on(&it_db, &it_sim) == VTOR_OK);
    before = flashsim_mutations(&it_sim);
    TK_REQUIRE(it_init_on(&it_db, &it_sim) == VTOR_OK);
    /* One ring rotation: an erase and a program per active ring block, and
     * the pages of a record in page mode; no tree block is touched. */
    TK_CHECK(flashsim_mutations(&it_sim) - before <= 4U * VTOR_SB_ACTIVE);
    TK_CHECK(it_matches(&it_db, &m) == 0);
}

/* Two ring blocks that end on the same sequence: the one with the larger
 * floor wins, so a sequence handed out under it is never handed out again. */
static void test_ring_tie_prefers_larger_floor(void)
{
    uint64_t floor_a;
    uint64_t seq = 0U;
    uint32_t a;
    it_device(FLASHSIM_RAM, 40U);
    TK_REQUIRE(it_format_on(&it_db, &it_sim, IT_DB_ID) == VTOR_OK);
    TK_REQUIRE(it_init_on(&it_db, &it_sim) == VTOR_OK);
    floor_a = it_db.superblock.seq_floor;
    /* A reservation past the floor writes the last commit's sequence with
     * a raised floor, here as a full image into fresh ring blocks. */
    it_db.active_writer_ = true;
    it_db.seq_high_water = floor_a;
    for (a = 0U; a < VTOR_SB_ACTIVE; a++)
    {
        it_db.sb_blocks_state.active_set[a] = (uint8_t)VTOR_SB_SLOT_NONE;
    }
    TK_REQUIRE(vtor_reserve_commit_seq_(&it_db, &seq) == VTOR_OK);
    TK_CHECK_EQ_U(seq, floor_a + 1U);
    it_db.active_writer_ = false;
    TK_REQUIRE(it_init_on(&it_db, &it_sim) == VTOR_OK);
    TK_CHECK(it_db.superblock.commit_seq > floor_a + 1U);
    TK_CHECK(it_db.seq_high_water >= floor_a + 1U + VTOR_SEQ_RESERVATION_BATCH);
}

/* The same tie when the ring blocks with the larger floor end on a record
 * that a failed commit voided: that record and its voiding marker are left
 * out, and the record before them still lends its floor. So the failed
 * commit's sequence is never handed out again, and the rows it left in the
 * trees never count as committed. */
static void test_voided_record_leaves_the_floor_before_it(void)
{
    it_model_t m;
    uint64_t rng = 5U;
    uint64_t failed_seq;
    uint32_t a;
    uint32_t key;
    uint8_t delta[12];
    vtor_rcache_status_t cst;
    memset(&m, 0, sizeof m);
    it_device(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR, 41U);
    TK_REQUIRE(it_format_on(&it_db, &it_sim, IT_DB_ID) == VTOR_OK);
    TK_REQUIRE(it_random_txn(&it_db, &m, 20U, &rng, true) == VTOR_OK);
    TK_REQUIRE(it_init_on(&it_db, &it_sim) == VTOR_OK);
    /* The next transaction starts past the floor: its reservation writes
     * the last commit's sequence with a raised floor, as a full image into
     * fresh ring blocks. */
    if (it_db.seq_high_water < it_db.superblock.seq_floor)
    {
        it_db.seq_high_water = it_db.superblock.seq_floor;
    }
    for (a = 0U; a < VTOR_SB_ACTIVE; a++)
    {
        it_db.sb_blocks_state.active_set[a] = (uint8_t)VTOR_SB_SLOT_NONE;
    }
    TK_REQUIRE(it_begin(&it_db) == VTOR_OK);
    failed_seq = it_db.superblock.commit_seq;
    for (key = 0U; key < 6U; key++)
    {
        TK_REQUIRE(it_apply(&it_db, key % IT_SLOTS, key, 9U) == VTOR_OK);
    }
    TK_REQUIRE(vtor_cache_seal_all_dirty_(&it_db.rcache) == VTOR_CACHE_OK);
    memset(delta, 0, sizeof delta);
    /* Its superblock record (a stand-in delta here) lands on both active ring
     * blocks, and both writes report failure: the ring voids the record. */
    flashsim_lie_on_writes(&it_sim, VTOR_SB_ACTIVE);
    cst = vtor_sb_blocks_commit(&it_db.rcache, (uint8_t)VTOR_REC_SB_DELTA, delta, (uint16_t)sizeof delta, delta, 0U, failed_seq,
                                &it_db.sb_blocks_state);
    flashsim_lie_on_writes(&it_sim, 0U);
    it_db.active_writer_ = false;
    TK_CHECK(cst != VTOR_CACHE_OK && cst != VTOR_CACHE_ERR_OUTCOME_UNKNOWN);
    TK_REQUIRE(it_init_on(&it_db, &it_sim) == VTOR_OK);
    TK_CHECK(it_db.superblock.commit_seq > failed_seq);
    TK_CHECK(it_matches(&it_db, &m) == 0);
    TK_REQUIRE(it_init_on(&it_db, &it_sim) == VTOR_OK);
    TK_CHECK(it_matches(&it_db, &m) == 0);
}

/* Bits flipped in one copy of the active ring blocks: init still opens the
 * newest superblock. */
static void test_ring_bit_flips(void)
{
    static flashsim_t base;
    uint64_t rng = 3U;
    it_model_t m;
    uint32_t b;
    uint32_t bad = 0U;
    memset(&m, 0, sizeof m);
    it_device(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR, 50U);
    TK_REQUIRE(it_format_on(&it_db, &it_sim, IT_DB_ID) == VTOR_OK);
    TK_REQUIRE(it_random_txn(&it_db, &m, 60U, &rng, true) == VTOR_OK);
    TK_REQUIRE(it_random_txn(&it_db, &m, 60U, &rng, false) == VTOR_OK);
    TK_REQUIRE(flashsim_clone(&base, &it_sim) == FLASHSIM_OK);
    for (b = 0U; b < VTOR_SB_ACTIVE; b++)
    {
        uint8_t block = it_db.sb_blocks_state.active_set[b];
        uint32_t dev;
        uint32_t off;
        if (block == (uint8_t)VTOR_SB_SLOT_NONE)
        {
            continue;
        }
        dev = (uint32_t)(vtor_logical_to_physical_block(block) * VTOR_BLOCKS_PER_LOGICAL);
        for (off = 0U; off < 600U; off += 37U)
        {
            vtor_status_t st;
            flashsim_restore(&it_sim, &base);
            flashsim_flip_bit(&it_sim, dev, off, (unsigned)(off % 8U));
            st = it_init_on(&it_db, &it_sim);
            if (st != VTOR_OK || it_matches(&it_db, &m) != 0)
            {
                bad++;
                fprintf(stderr, "ring block %u, byte %u flipped: init %d\n", (unsigned)block, (unsigned)off, (int)st);
            }
        }
    }
    TK_CHECK_EQ_U(bad, 0U);
    flashsim_destroy(&base);
}

/* Every device block of ring block b fails its reads, always or not. */
static void it_ring_unreadable(uint8_t b, bool on)
{
    uint32_t dev = (uint32_t)(vtor_logical_to_physical_block(b) * VTOR_BLOCKS_PER_LOGICAL);
    uint32_t i;
    for (i = 0U; i < (uint32_t)VTOR_BLOCKS_PER_LOGICAL; i++)
    {
        flashsim_fail_reads_always(&it_sim, dev + i, on);
    }
}

/* One ring block that never reads again, whichever it is: init opens the
 * newest superblock past it, commits go on, and so do later inits. Two
 * unreadable blocks that together hold the newest record stop init with
 * VTOR_ERR_IO and leave the device as it was. */
static void test_dead_ring_block(void)
{
    static flashsim_t base;
    uint64_t rng = 7U;
    it_model_t m;
    uint8_t b;
    uint32_t bad = 0U;
    memset(&m, 0, sizeof m);
    it_device(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR, 51U);
    TK_REQUIRE(it_format_on(&it_db, &it_sim, IT_DB_ID) == VTOR_OK);
    TK_REQUIRE(it_init_on(&it_db, &it_sim) == VTOR_OK);
    TK_REQUIRE(it_random_txn(&it_db, &m, 40U, &rng, true) == VTOR_OK);
    TK_REQUIRE(it_init_on(&it_db, &it_sim) == VTOR_OK);
    TK_REQUIRE(it_random_txn(&it_db, &m, 40U, &rng, true) == VTOR_OK);
    TK_REQUIRE(flashsim_clone(&base, &it_sim) == FLASHSIM_OK);
    for (b = 0U; b < (uint8_t)VTOR_SB_TOTAL; b++)
    {
        it_model_t after;
        uint64_t rng2 = 11U + b;
        vtor_status_t st;
        flashsim_restore(&it_sim, &base);
        it_ring_unreadable(b, true);
        st = it_init_on(&it_db, &it_sim);
        if (st != VTOR_OK || it_matches(&it_db, &m) != 0)
        {
            bad++;
            fprintf(stderr, "ring block %u unreadable: init %d\n", (unsigned)b, (int)st);
            continue;
        }
        memcpy(&after, &m, sizeof after);
        st = it_random_txn(&it_db, &after, 20U, &rng2, true);
        if (st != VTOR_OK || it_init_on(&it_db, &it_sim) != VTOR_OK || it_matches(&it_db, &after) != 0)
        {
            bad++;
            fprintf(stderr, "ring block %u unreadable: commit %d, then init failed\n", (unsigned)b, (int)st);
        }
        it_ring_unreadable(b, false);
    }
    TK_CHECK_EQ_U(bad, 0U);

    /* The active set after an init holds the newest record; both unreadable. */
    flashsim_restore(&it_sim, &base);
    TK_REQUIRE(it_init_on(&it_db, &it_sim) == VTOR_OK);
    TK_REQUIRE(it_db.sb_blocks_state.active_set[0] != (uint8_t)VTOR_SB_SLOT_NONE);
    TK_REQUIRE(it_db.sb_blocks_state.active_set[1] != (uint8_t)VTOR_SB_SLOT_NONE);
    it_ring_unreadable(it_db.sb_blocks_state.active_set[0], true);
    it_ring_unreadable(it_db.sb_blocks_state.active_set[1], true);
    {
        uint8_t a0 = it_db.sb_blocks_state.active_set[0];
        uint8_t a1 = it_db.sb_blocks_state.active_set[1];
        TK_CHECK_EQ(it_init_on(&it_db, &it_sim), VTOR_ERR_IO);
        it_ring_unreadable(a0, false);
        it_ring_unreadable(a1, false);
    }
    TK_CHECK_EQ(it_init_on(&it_db, &it_sim), VTOR_OK);
    TK_CHECK_EQ(it_matches(&it_db, &m), 0);
    flashsim_destroy(&base);
}

/* Faults on every block init touches, one block at a time: kind 0 a block
 * that cannot be read at all, 1 one failed read, 2 program and erase
 * failures. Init either opens the database whole or reports a failure; once
 * the fault is gone (a worn block replaced), init opens it whole. */
static uint32_t it_fault_sweep(int first_kind, int last_kind)
{
    static flashsim_t base;
    uint32_t blk;
    uint32_t bad = 0U;
    uint32_t tried = 0U;
    it_device(VTOR_PROGRAM_PAGE_SIZE > 0U ? FLASHSIM_NAND : FLASHSIM_NOR, 60U);
    it_build(&it_sim, 3U, 80U);
    if (flashsim_clone(&base, &it_sim) != FLASHSIM_OK)
    {
        return 1U;
    }
    for (blk = 0U; blk < (uint32_t)(VTOR_PHYSICAL_BLOCK_COUNT); blk++)
    {
        int kind;
        if (flashsim_block_is_erased(&base, blk))
        {
            continue;
        }
        for (kind = first_kind; kind <= last_kind; kind++)
        {
            vtor_status_t st;
            flashsim_restore(&it_sim, &base);
            if (kind == 0)
            {
                flashsim_fail_reads_always(&it_sim, blk, true);
            }
            else if (kind == 1)
            {
                flashsim_fail_reads(&it_sim, blk, 1U);
            }
            else
            {
                flashsim_set_bad(&it_sim, blk, FLASHSIM_BAD_PROGRAM | FLASHSIM_BAD_ERASE, 0U);
            }
            tried++;
            st = it_init_on(&it_db, &it_sim);
            flashsim_fail_reads_always(&it_sim, blk, false);
            flashsim_set_bad(&it_sim, blk, 0U, 0U);
            if (st == VTOR_OK && it_matches(&it_db, &it_built) != 0)
            {
                bad++;
                fprintf(stderr, "block %u fault %d: opened with other data\n", (unsigned)blk, kind);
                continue;
            }
            st = it_init_on(&it_db, &it_sim);
            if (st != VTOR_OK || it_matches(&it_db, &it_built) != 0)
            {
                bad++;
                fprintf(stderr, "block %u fault %d: next init %d\n", (unsigned)blk, kind, (int)st);
            }
        }
    }
    flashsim_destroy(&base);
    return tried == 0U ? 1U : bad;
}

static void test_faults_during_init(void)
{
    TK_CHECK_EQ_U(it_fault_sweep(1, 2), 0U);
}

/* A tree block that cannot be read at all while init runs: init must fail
 * rather than raise the commit sequence past records it could not stamp. */
static void test_unreadable_block_during_init(void)
{
    TK_CHECK_EQ_U(it_fault_sweep(0, 0), 0U);
}

/* ---- Power cuts ---------------------------------------------------------- */

static vtor_db_t it_sweep_db;

/* One crash sweep per medium of this build, seeded from seed. */
static void it_sweep_media(const char *what, uint64_t seed, int (*setup)(flashsim_t *, void *),
                           int (*workload)(flashsim_t *, void *),
                           int (*check)(flashsim_t *, void *, const flashsim_sweep_point_t *))
{
    flashsim_medium_t media[2];
    unsigned n = it_media(media);
    unsigned i;
    for (i = 0U; i < n; i++)
    {
        flashsim_sweep_result_t res;
        TK_CHECK_EQ(flashsim_sweep_every_point(flashsim_vtor_medium_config(media[i], seed + i), seed + i, NULL, setup,
                                               workload, check, &res),
                    0);
        TK_CHECK(res.points_run > 0U);
        printf("%s: %llu cut points\n", what, (unsigned long long)res.points_run);
    }
}

static int it_format_workload(flashsim_t *sim, void *user)
{
    (void)user;
    return it_format_on(&it_sweep_db, sim, IT_DB_ID) == VTOR_OK ? 0 : 1;
}

/* After a cut inside format: no database, or an empty one; format again
 * then succeeds either way. */
static int it_format_check(flashsim_t *sim, void *user, const flashsim_sweep_point_t *point)
{
    it_model_t empty;
    vtor_status_t st = it_init_on(&it_sweep_db, sim);
    (void)user;
    memset(&empty, 0, sizeof empty);
    if (st == VTOR_OK)
    {
        return it_matches(&it_sweep_db, &empty) == 0 && it_sweep_db.superblock.database_id == IT_DB_ID ? 0 : 1;
    }
    if (st != VTOR_NEEDS_FORMATTING || point->k == 0U)
    {
        return 1;
    }
    if (it_format_on(&it_sweep_db, sim, IT_DB_ID) != VTOR_OK || it_init_on(&it_sweep_db, sim) != VTOR_OK)
    {
        return 1;
    }
    return it_matches(&it_sweep_db, &empty);
}

static void test_powercut_format(void)
{
    it_sweep_media("format", 70U, NULL, it_format_workload, it_format_check);
}

/* A database whose ring has moved on: restarts rotate it to fresh blocks,
 * so older states of it stay behind in other ring blocks. */
static int it_old_db_setup(flashsim_t *sim, void *user)
{
    uint64_t rng = 7U;
    uint32_t r;
    (void)user;
    it_build(sim, 3U, 40U);
    for (r = 0U; r < 4U; r++)
    {
        if (it_init_on(&it_db, sim) != VTOR_OK || it_random_txn(&it_db, &it_built, 30U, &rng, true) != VTOR_OK)
        {
            return 1;
        }
    }
    return 0;
}

#define IT_NEW_DB_ID UINT64_C(0x1D1DC0DE0000F0F0)

static int it_format_over_workload(flashsim_t *sim, void *user)
{
    (void)user;
    return it_format_on(&it_sweep_db, sim, IT_NEW_DB_ID) == VTOR_OK ? 0 : 1;
}

/* After a cut inside a format over a database: the old database exactly as
 * it was (the format had not taken yet), or the new empty one; never an
 * older state of the old one, and never no database at all: the new ring
 * starts above every sequence of the old one, so the old ring's newest
 * blocks stay until the new ring stands. A format afterwards succeeds. */
static int it_format_over_check(flashsim_t *sim, void *user, const flashsim_sweep_point_t *point)
{
    it_model_t empty;
    vtor_status_t st = it_init_on(&it_sweep_db, sim);
    (void)user;
    memset(&empty, 0, sizeof empty);
    if (st == VTOR_OK && it_sweep_db.superblock.database_id == IT_DB_ID)
    {
        if (point->k == 0U || it_matches(&it_sweep_db, &it_built) != 0)
        {
            return 1;
        }
    }
    else if (st == VTOR_OK)
    {
        if (it_sweep_db.superblock.database_id != IT_NEW_DB_ID || it_matches(&it_sweep_db, &empty) != 0)
        {
            return 1;
        }
    }
    else
    {
        return 1;
    }
    if (it_format_on(&it_sweep_db, sim, IT_NEW_DB_ID) != VTOR_OK || it_init_on(&it_sweep_db, sim) != VTOR_OK)
    {
        return 1;
    }
    return it_matches(&it_sweep_db, &empty);
}

static void test_powercut_format_over_database(void)
{
    it_sweep_media("format over a database", 90U, it_old_db_setup, it_format_over_workload, it_format_over_check);
}

static int it_recovery_setup(flashsim_t *sim, void *user)
{
    (void)user;
    it_build(sim, 4U, 120U);
    return 0;
}

static int it_recovery_workload(flashsim_t *sim, void *user)
{
    (void)user;
    return it_init_on(&it_sweep_db, sim) == VTOR_OK ? 0 : 1;
}

/* After a cut inside init's recovery: init opens the same data, again after
 * a second restart, and takes a new commit. */
static int it_recovery_check(flashsim_t *sim, void *user, const flashsim_sweep_point_t *point)
{
    it_model_t m = it_built;
    uint64_t rng = 1234U + point->k;
    (void)user;
    if (it_init_on(&it_sweep_db, sim) != VTOR_OK || it_matches(&it_sweep_db, &m) != 0)
    {
        return 1;
    }
    if (it_init_on(&it_sweep_db, sim) != VTOR_OK || it_matches(&it_sweep_db, &m) != 0)
    {
        return 1;
    }
    if (it_random_txn(&it_sweep_db, &m, 20U, &rng, false) != VTOR_OK ||
        it_init_on(&it_sweep_db, sim) != VTOR_OK || it_matches(&it_sweep_db, &m) != 0)
    {
        return 1;
    }
    return 0;
}

static void test_powercut_init_recovery(void)
{
    it_sweep_media("init recovery", 80U, it_recovery_setup, it_recovery_workload, it_recovery_check);
}

/* ---- Markers that wait for the next commit ---------------------------------- */
/* With a program page a commit's markers wait in their cached pages for the
 * next commit's records; a transaction that fails in between must not take
 * them with its own pending records. These transactions run the public
 * write path, whose rollback is the one under test. */

typedef struct
{
    const it_model_t *from;
    it_model_t next;
    uint64_t rng;
    uint32_t n;
    bool fail;
} it_pub_t;

/* The next change of a public transaction: slot, key and a new version. */
static void it_pub_change(uint64_t *rng, uint32_t *slot, uint32_t *key, uint8_t *version)
{
    *rng = *rng * UINT64_C(6364136223846793005) + UINT64_C(1442695040888963407);
    *slot = (uint32_t)(*rng >> 60) % IT_SLOTS;
    *key = (uint32_t)(*rng >> 33) % IT_KEYS;
    *version = (uint8_t)(1U + (*rng >> 24) % 200U);
}

/* What a committed public transaction of n changes from seed makes of m. */
static it_model_t it_pub_model(it_model_t m, uint32_t n, uint64_t seed)
{
    uint32_t i;
    for (i = 0U; i < n; i++)
    {
        uint32_t slot;
        uint32_t key;
        uint8_t version;
        it_pub_change(&seed, &slot, &key, &version);
        m.version[slot][key] = version;
    }
    return m;
}

static vtor_status_t it_pub_fn(vtor_txn_t *txn, void *user)
{
    it_pub_t *c = (it_pub_t *)user;
    uint32_t i;
    c->next = *c->from;
    it_txn = *txn;
    for (i = 0U; i < c->n; i++)
    {
        uint32_t slot;
        uint32_t key;
        uint8_t version;
        vtor_status_t st;
        it_pub_change(&c->rng, &slot, &key, &version);
        st = it_apply(txn->db, slot, key, version);
        if (st != VTOR_OK)
        {
            return st;
        }
        c->next.version[slot][key] = version;
    }
    return c->fail ? VTOR_ERR_CONSTRAINT : VTOR_OK;
}

/* One public transaction of n changes over *m; *m follows it when it commits. */
static vtor_status_t it_pub_txn(vtor_db_t *db, it_model_t *m, uint32_t n, uint64_t seed, bool fail)
{
    it_pub_t c;
    vtor_status_t st;
    c.from = m;
    c.rng = seed;
    c.n = n;
    c.fail = fail;
    st = vtor_transaction_write(db, it_pub_fn, &c);
    if (st == VTOR_OK)
    {
        *m = c.next;
    }
    return st;
}

/* A commit, a failed transaction over the same leaves, a small commit
 * elsewhere: the first commit's rows stay, on the handle and after a
 * restart. */
static void test_failed_txn_keeps_waiting_markers(void)
{
    flashsim_medium_t media[2];
    unsigned n = it_media(media);
    unsigned i;
    for (i = 0U; i < n; i++)
    {
        it_model_t m;
        uint32_t round;
        memset(&m, 0, sizeof m);
        it_device(media[i], 40U + i);
        TK_REQUIRE(it_format_on(&it_db, &it_sim, IT_DB_ID) == VTOR_OK);
        for (round = 0U; round < 5U; round++)
        {
            TK_REQUIRE(it_pub_txn(&it_db, &m, 60U, 11U + round, false) == VTOR_OK);
            TK_REQUIRE(it_pub_txn(&it_db, &m, 60U, 11U + round, true) == VTOR_ERR_CONSTRAINT);
            TK_REQUIRE(it_pub_txn(&it_db, &m, 1U, 500U + round, false) == VTOR_OK);
            TK_REQUIRE(it_matches(&it_db, &m) == 0);
            TK_REQUIRE(it_init_on(&it_db, &it_sim) == VTOR_OK);
            TK_REQUIRE(it_matches(&it_db, &m) == 0);
        }
    }
}

/* The states the workload below passes through, and how many of its commits
 * returned VTOR_OK before the cut. */
static it_model_t it_wait_models[3];
static unsigned it_wait_done;

static int it_wait_setup(flashsim_t *sim, void *user)
{
    (void)user;
    it_build(sim, 3U, 60U);
    it_wait_models[0] = it_built;
    it_wait_models[1] = it_pub_model(it_wait_models[0], 50U, 3U);
    it_wait_models[2] = it_pub_model(it_wait_models[1], 2U, 9U);
    return 0;
}

static int it_wait_workload(flashsim_t *sim, void *user)
{
    it_model_t m = it_built;
    (void)user;
    it_wait_done = 0U;
    if (it_init_on(&it_sweep_db, sim) != VTOR_OK || it_pub_txn(&it_sweep_db, &m, 50U, 3U, false) != VTOR_OK)
    {
        return 1;
    }
    it_wait_done = 1U;
    if (it_pub_txn(&it_sweep_db, &m, 50U, 3U, true) != VTOR_ERR_CONSTRAINT ||
        it_pub_txn(&it_sweep_db, &m, 2U, 9U, false) != VTOR_OK)
    {
        return 1;
    }
    it_wait_done = 2U;
    return 0;
}

/* After a cut anywhere in a commit, a failed transaction over the same
 * leaves and another commit: init opens exactly the state the last commit
 * that returned left, or the one in flight, and a second init the same. */
static int it_wait_check(flashsim_t *sim, void *user, const flashsim_sweep_point_t *point)
{
    unsigned d = it_wait_done;
    unsigned k;
    (void)user;
    (void)point;
    if (it_init_on(&it_sweep_db, sim) != VTOR_OK)
    {
        return 1;
    }
    k = it_matches(&it_sweep_db, &it_wait_models[d]) == 0 ? d : 3U;
    if (k == 3U && d < 2U && it_matches(&it_sweep_db, &it_wait_models[d + 1U]) == 0)
    {
        k = d + 1U;
    }
    if (k == 3U || it_init_on(&it_sweep_db, sim) != VTOR_OK)
    {
        return 1;
    }
    return it_matches(&it_sweep_db, &it_wait_models[k]);
}

static void test_powercut_around_waiting_markers(void)
{
    it_sweep_media("markers waiting for the next commit", 110U, it_wait_setup, it_wait_workload, it_wait_check);
}

/* ---- A marker that waits shares its page with the next records ---------- */

static vtor_status_t it_one_row_fn(vtor_txn_t *txn, void *user)
{
    const uint32_t *key = (const uint32_t *)user;
    it_txn = *txn;
    return it_apply(txn->db, 0U, *key, 3U);
}

/* The record index of the first record of seq in the cached leaf, or the
 * count when there is none. */
static uint32_t it_first_of_seq(const vtor_rcache_slot_t *slot, uint8_t type, uint64_t seq)
{
    uint32_t i;
    for (i = 0U; i < slot->valid_records; i++)
    {
        const uint8_t *h = &slot->data[VTOR_RCACHE_REC_OFF_(slot, i)];
        uint64_t s = 0U;
        uint32_t b;
        for (b = 0U; b < 8U; b++)
        {
            s |= (uint64_t)h[3U + b] << (8U * b);
        }
        if (h[0] == type && s == seq)
        {
            return i;
        }
    }
    return slot->valid_records;
}

/* One-row commits into one leaf: in program-page mode the marker of each
 * commit reaches the device in the page of the next commit's record, not on
 * a page of its own. After a restart every row is there. */
static void test_marker_shares_the_next_commits_page(void)
{
    flashsim_medium_t media[2];
    unsigned n = it_media(media);
    unsigned i;
    for (i = 0U; i < n; i++)
    {
        it_model_t m;
        uint64_t seqs[4];
        uint32_t key;
        const vtor_rcache_slot_t *slot;
        const uint32_t page = VTOR_PROGRAM_PAGE_SIZE > 0U ? (uint32_t)VTOR_PROGRAM_PAGE_SIZE : (uint32_t)VTOR_BLOCK_SIZE;
        memset(&m, 0, sizeof m);
        it_device(media[i], 70U + i);
        TK_REQUIRE(it_format_on(&it_db, &it_sim, IT_DB_ID) == VTOR_OK);
        for (key = 0U; key < 4U; key++)
        {
            TK_REQUIRE(vtor_transaction_write(&it_db, it_one_row_fn, &key) == VTOR_OK);
            seqs[key] = it_db.superblock.commit_seq;
            m.version[0][key] = 3U;
            TK_REQUIRE(it_matches(&it_db, &m) == 0);
        }
        TK_REQUIRE(it_init_on(&it_db, &it_sim) == VTOR_OK);
        TK_REQUIRE(it_matches(&it_db, &m) == 0);
        slot = vtor_rcache_find_(&it_db.rcache, it_db.superblock.table_roots[0].replicas[0]);
        TK_REQUIRE(slot != NULL);
        for (key = 0U; key + 1U < 4U; key++)
        {
            uint32_t mk = it_first_of_seq(slot, (uint8_t)VTOR_REC_COMMIT_MARKER, seqs[key]);
            uint32_t next = it_first_of_seq(slot, (uint8_t)VTOR_REC_LEAF_INSERT, seqs[key + 1U]);
            TK_REQUIRE(mk < slot->valid_records && next < slot->valid_records);
            TK_CHECK_EQ_U(next, mk + 1U);
            /* In byte mode the whole block counts as one page. */
            TK_CHECK_EQ_U(VTOR_RCACHE_REC_OFF_(slot, next) / page, VTOR_RCACHE_REC_OFF_(slot, mk) / page);
        }
    }
}

TK_MAIN(TK_CASE(test_blank_format_init), TK_CASE(test_refusals), TK_CASE(test_schema_identity),
        TK_CASE(test_older_schema_code_is_refused), TK_CASE(test_save_database_for_older_code),
        TK_CASE(test_overlong_image),
        TK_CASE(test_unmarked_commit_is_stamped), TK_CASE(test_clean_init_writes_little),
        TK_CASE(test_ring_tie_prefers_larger_floor),
        TK_CASE(test_voided_record_leaves_the_floor_before_it), TK_CASE(test_ring_bit_flips), TK_CASE(test_dead_ring_block),
        TK_CASE(test_faults_during_init),
        TK_CASE(test_unreadable_block_during_init),
        TK_CASE(test_powercut_format), TK_CASE(test_powercut_format_over_database),
        TK_CASE(test_powercut_init_recovery), TK_CASE(test_failed_txn_keeps_waiting_markers),
        TK_CASE(test_powercut_around_waiting_markers), TK_CASE(test_marker_shares_the_next_commits_page))
