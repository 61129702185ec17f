/* The superblock image and its delta records: round trips over random
 * superblocks, the exact byte layout, every truncated or overlong record
 * refused as corrupt, deltas replayed over an image giving the full image. */
#include "txn_runtime.h"

#include "txn_fixture.h"

/* Rounds for the round-trip and delta-replay tests. Each seeds the generator once before its loop,
   so a given round draws the same data on every run, and an added or removed draw shifts all the
   data after it. */
#define TX_ROUNDS 300U

/* Packs over a buffer first filled with 0xA5, so bytes left by an earlier round cannot pass for
   fresh output and a byte the packer never touched stays recognisable. The buffer must hold
   VTOR_SB_DISK_BYTES whatever length comes back. */
static size_t tx_pack(const vtor_superblock_t *sb, uint8_t *buf)
{
    memset(buf, 0xA5, VTOR_SB_DISK_BYTES);
    return vtor_superblock_pack_(sb, buf);
}

/* Packs a random superblock, unpacks it and compares the result both as a struct and as bytes. The
   second pack catches a field that compares equal but would be written differently. */
static void test_image_round_trip(void)
{
    static uint8_t buf[VTOR_SB_DISK_BYTES];
    uint32_t i;
    /* The generator state is shared by the tests, so each random test sets its own seed and does
       not depend on which tests ran before it. */
    tx_rng_state = 0x1234567U;
    for (i = 0U; i < TX_ROUNDS; i++)
    {
        vtor_superblock_t sb;
        vtor_superblock_t back;
        size_t len;
        tx_rand_superblock(&sb);
        len = tx_pack(&sb, buf);
        /* The expected length takes no superblock as argument: an image has one size whatever its
           contents, which is what lets a reader refuse a record by length alone. */
        TK_REQUIRE(len == tx_expected_image_len());
        TK_REQUIRE(len <= VTOR_SB_DISK_BYTES);
        TK_REQUIRE(vtor_superblock_unpack_(buf, (uint32_t)len, &back) == VTOR_OK);
        /* Normalising comes after the pack, so the packer sees the raw random values. Only the
           expected side needs it, since the superblock that came back already went through the
           image. */
        tx_norm(&sb);
        TK_REQUIRE(tx_sb_equal(&back, &sb, "round trip"));
        /* The packed image of what came back is the same image. */
        {
            static uint8_t again[VTOR_SB_DISK_BYTES];
            TK_REQUIRE(tx_pack(&back, again) == len);
            TK_REQUIRE(memcmp(again, buf, len) == 0);
        }
    }
}

/* The fixed header, byte by byte, little-endian whatever the host. */
static void test_image_header_layout(void)
{
    static uint8_t buf[VTOR_SB_DISK_BYTES];
    vtor_superblock_t sb;
    vtor_superblock_t back;
    /* Offsets past the allocation cursor shift with the width of a block id, so they are written
       as a constant plus id. With 4-byte ids the schema version starts at 29 and the chain head at
       37. */
    uint32_t id = VTOR_DISK_BLOCK_ID_BYTES;
    size_t len;
    uint32_t k;
    /* Everything not set below stays zero, table_count included, which matters for the last check
       of this test. */
    memset(&sb, 0, sizeof sb);
    sb.database_id = UINT64_C(0x0102030405060708);
    sb.commit_seq = UINT64_C(0x1112131415161718);
    sb.seq_floor = UINT64_C(0x2122232425262728);
    /* The highest block id of the device, so the cursor bytes are compared for the largest id the
       field has to hold. */
    sb.alloc_cursor = (vtor_disk_block_id_t)(VTOR_BLOCK_COUNT - 1U);
    sb.schema_version = VTOR_SCHEMA_VERSION;
    sb.schema_checksum = UINT32_C(0x31323334);
    sb.bad_block_chain_head = UINT64_C(0xF1F2F3F4F5F6F7F8);
    sb.marker_stacks_count = 3U;
    len = tx_pack(&sb, buf);
    TK_REQUIRE(len == tx_expected_image_len());
    /* The format byte comes first, ahead of any field whose place could change with the format. */
    TK_CHECK_EQ(buf[0], 7);
    for (k = 0U; k < 8U; k++)
    {
        /* The constants count down byte by byte, so a swapped or shifted byte shows. For
           database_id, k = 0 expects 8 at offset 1 and k = 7 expects 1 at offset 8. */
        TK_CHECK_EQ(buf[1U + k], 8U - k);
        TK_CHECK_EQ(buf[9U + k], 0x18U - k);
        TK_CHECK_EQ(buf[17U + k], 0x28U - k);
        TK_CHECK_EQ(buf[33U + id + k], 0xF8U - k);
    }
    for (k = 0U; k < id; k++)
    {
        /* The shift is done in 64 bits because an id may be up to 8 bytes wide: k = 7 shifts by
           56, which would be undefined on a 32-bit value. */
        TK_CHECK_EQ_U(buf[25U + k], (uint8_t)((uint64_t)(VTOR_BLOCK_COUNT - 1U) >> (8U * k)));
    }
    TK_CHECK_EQ_U(buf[25U + id], (uint8_t)VTOR_SCHEMA_VERSION);
    /* The checksum takes four bytes after the four of the schema version: low byte 0x34 at 29 +
       id, high byte 0x31 at 32 + id. */
    TK_CHECK_EQ_U(buf[29U + id], 0x34U);
    TK_CHECK_EQ_U(buf[32U + id], 0x31U);
    /* The marker stack count is the last byte of the image, so its offset is known only from the
       length. The bad-header test relies on this too. */
    TK_CHECK_EQ_U(buf[len - 1U], 3U);
    /* Every 64 bits of the chain head survive whatever the id width. */
    TK_REQUIRE(vtor_superblock_unpack_(buf, (uint32_t)len, &back) == VTOR_OK);
    TK_CHECK_EQ_U(back.bad_block_chain_head, UINT64_C(0xF1F2F3F4F5F6F7F8));
    /* The packed superblock had table_count 0, so the count that comes back follows from the
       schema version and is not a copy of the field. */
    TK_CHECK_EQ_U(back.table_count, VTOR_TABLE_COUNT);
}

/* Every length but the exact one is corrupt: a cut anywhere inside the
 * slots or the marker stacks, and trailing bytes. */
static void test_image_every_wrong_length_is_corrupt(void)
{
    /* Eight bytes more than an image needs, so the call with one trailing byte still reads inside
       the array. */
    static uint8_t buf[VTOR_SB_DISK_BYTES + 8U];
    vtor_superblock_t sb;
    vtor_superblock_t back;
    size_t len;
    uint32_t cut;
    tx_rng_state = 99U;
    tx_rand_superblock(&sb);
    len = tx_pack(&sb, buf);
    TK_REQUIRE(len > 0U);
    /* Starts at 0, so an empty record and every cut inside the header are tried as well. The first
       wrong status ends the test, as later cuts would mostly repeat it. */
    for (cut = 0U; cut < (uint32_t)len; cut++)
    {
        vtor_status_t st = vtor_superblock_unpack_(buf, cut, &back);
        if (st != VTOR_ERR_CORRUPT)
        {
            TK_FAIL("image cut to %u of %u bytes: status %d", (unsigned)cut, (unsigned)len, (int)st);
            return;
        }
    }
    TK_CHECK_EQ(vtor_superblock_unpack_(buf, (uint32_t)len + 1U, &back), VTOR_ERR_CORRUPT);
    /* The same bytes at the exact length are accepted, so the refusals above come from the length
       and not from the contents. */
    TK_CHECK_EQ(vtor_superblock_unpack_(buf, (uint32_t)len, &back), VTOR_OK);
}

/* Header fields that make a whole image unusable. */
static void test_image_bad_headers(void)
{
    static uint8_t good[VTOR_SB_DISK_BYTES];
    static uint8_t buf[VTOR_SB_DISK_BYTES];
    vtor_superblock_t sb;
    vtor_superblock_t back;
    size_t len;
    /* Offset of the schema version: one format byte, three 8-byte fields (1 + 24 = 25), then the
       allocation cursor. */
    uint32_t v_off = 25U + VTOR_DISK_BLOCK_ID_BYTES;
    /* Each case overwrites one byte of a good image. The status matters as much as the refusal:
       formats 5 and 6 and a version outside the tables give VTOR_ERR_SCHEMA, while an unknown
       format or too many marker stacks gives VTOR_ERR_CORRUPT. The last case pins the upper limit
       as inclusive. */
    struct
    {
        const char *what;
        uint32_t offset;
        uint8_t value;
        vtor_status_t want;
    } cases[] = {
        {"older format 5", 0U, 5U, VTOR_ERR_SCHEMA},
        {"older format 6", 0U, 6U, VTOR_ERR_SCHEMA},
        {"format 8", 0U, 8U, VTOR_ERR_CORRUPT},
        {"format erased", 0U, 0xFFU, VTOR_ERR_CORRUPT},
        {"schema version 0", v_off, 0U, VTOR_ERR_SCHEMA},
        {"schema version past the tables", v_off, (uint8_t)(VTOR_SB_MAX_SCHEMA_VERSION + 1U), VTOR_ERR_SCHEMA},
        {"more marker stacks than there are", 0xFFFFFFFFU, (uint8_t)(VTOR_MARKER_STACK_COUNT + 1U), VTOR_ERR_CORRUPT},
        {"every marker stack", 0xFFFFFFFFU, (uint8_t)VTOR_MARKER_STACK_COUNT, VTOR_OK},
    };
    uint32_t i;
    tx_rng_state = 5U;
    tx_rand_superblock(&sb);
    len = tx_pack(&sb, good);
    TK_REQUIRE(len > 0U);
    for (i = 0U; i < sizeof cases / sizeof cases[0]; i++)
    {
        /* Offset 0xFFFFFFFF stands for the last byte, the marker stack count, because the table is
           built before the image length is known. */
        uint32_t off = cases[i].offset == 0xFFFFFFFFU ? (uint32_t)len - 1U : cases[i].offset;
        vtor_status_t st;
        /* Every case starts again from the good image, so damage from one case cannot decide the
           status of the next. */
        memcpy(buf, good, len);
        buf[off] = cases[i].value;
        st = vtor_superblock_unpack_(buf, (uint32_t)len, &back);
        if (st != cases[i].want)
        {
            TK_FAIL("%s: status %d, expected %d", cases[i].what, (int)st, (int)cases[i].want);
        }
    }
    /* A schema version outside the tables keeps the header it read. */
    memcpy(buf, good, len);
    buf[v_off] = 0U;
    TK_CHECK_EQ(vtor_superblock_unpack_(buf, (uint32_t)len, &back), VTOR_ERR_SCHEMA);
    /* The database id lies before the version in the image and is readable even though the call
       failed. */
    TK_CHECK_EQ_U(back.database_id, sb.database_id);
    /* An image of another length is damage under this schema's header, and
     * another schema's database under another schema's checksum. */
    memcpy(buf, good, len);
    TK_CHECK_EQ(vtor_superblock_unpack_(buf, (uint32_t)len - 8U, &back), VTOR_ERR_CORRUPT);
    /* The low byte of the schema checksum, four bytes after the version. Flipping one bit makes it
       differ whatever its value was, and the same short length now gives VTOR_ERR_SCHEMA where it
       gave VTOR_ERR_CORRUPT. The checksum has to be judged before the length. */
    buf[v_off + 4U] ^= 0x01U;
    TK_CHECK_EQ(vtor_superblock_unpack_(buf, (uint32_t)len - 8U, &back), VTOR_ERR_SCHEMA);
    TK_CHECK_EQ(vtor_superblock_unpack_(NULL, 0U, &back), VTOR_ERR_CORRUPT);
}

/* A refused pack returns 0 and leaves the buffer as it was, so the version must be checked before
   the first byte is written. */
static void test_pack_refuses_unknown_schema_version(void)
{
    static uint8_t buf[VTOR_SB_DISK_BYTES];
    vtor_superblock_t sb;
    /* The per-version tables are indexed by version - 1, so 0 would wrap below the first row and
       VTOR_SB_MAX_SCHEMA_VERSION + 1 would land just past the last. */
    uint32_t bad[] = {0U, VTOR_SB_MAX_SCHEMA_VERSION + 1U, 0xFFFFFFFFU};
    uint32_t i;
    tx_rng_state = 6U;
    tx_rand_superblock(&sb);
    for (i = 0U; i < sizeof bad / sizeof bad[0]; i++)
    {
        uint32_t k;
        sb.schema_version = bad[i];
        TK_CHECK_EQ_U(tx_pack(&sb, buf), 0U);
        for (k = 0U; k < VTOR_SB_DISK_BYTES; k++)
        {
            /* Any byte that is no longer 0xA5 was written by the packer. The break ends only this
               scan, so the remaining versions are still tried. */
            if (buf[k] != 0xA5U)
            {
                TK_FAIL("pack wrote byte %u for version %u", (unsigned)k, (unsigned)bad[i]);
                break;
            }
        }
    }
}

/* The accessors answer for any version and slot: out of range on either side gives 1, never 0 and
   never a read past the tables. Delta entry lengths are computed from these counts, so a 0 would
   give a root entry with no block id in it. */
static void test_replica_count_accessors(void)
{
    uint32_t v;
    uint32_t s;
    TK_CHECK_EQ(vtor_sb_index_replica_count_(0U, 0U), 1);
    TK_CHECK_EQ(vtor_sb_table_replica_count_(0U, 0U), 1);
    TK_CHECK_EQ(vtor_sb_fk_replica_count_(VTOR_SB_MAX_SCHEMA_VERSION + 1U, 0U), 1);
    TK_CHECK_EQ(vtor_sb_table_replica_count_(VTOR_SCHEMA_VERSION, VTOR_SB_TABLE_CAPACITY), 1);
    TK_CHECK_EQ(vtor_sb_index_replica_count_(VTOR_SCHEMA_VERSION, VTOR_SB_INDEX_CAPACITY), 1);
    TK_CHECK_EQ(vtor_sb_fk_replica_count_(VTOR_SCHEMA_VERSION, VTOR_SB_FK_CAPACITY), 1);
    for (v = 1U; v <= VTOR_SB_MAX_SCHEMA_VERSION; v++)
    {
        for (s = 0U; s < VTOR_SB_TABLE_CAPACITY; s++)
        {
            /* Version v is row v - 1. A 0 in the table means the version says nothing for that
               slot and reads as one replica. */
            uint8_t want = vtor_table_replicas_by_version_[v - 1U][s];
            TK_CHECK_EQ(vtor_sb_table_replica_count_(v, s), want == 0U ? 1U : want);
        }
        for (s = 0U; s < VTOR_SB_INDEX_CAPACITY; s++)
        {
            uint8_t want = vtor_index_replicas_by_version_[v - 1U][s];
            TK_CHECK_EQ(vtor_sb_index_replica_count_(v, s), want == 0U ? 1U : want);
        }
        for (s = 0U; s < VTOR_SB_FK_CAPACITY; s++)
        {
            uint8_t want = vtor_fk_replicas_by_version_[v - 1U][s];
            TK_CHECK_EQ(vtor_sb_fk_replica_count_(v, s), want == 0U ? 1U : want);
        }
    }
}

/* Puts each root value in turn into a table, an index and a reference slot. A root may be 0, for
   no tree, or a block from VTOR_METADATA_BLOCKS to VTOR_BLOCK_COUNT - 1; the cursor has the same
   range but may not be 0. */
static void test_validity(void)
{
    vtor_superblock_t sb;
    struct
    {
        const char *what;
        uint64_t root0;
        uint64_t cursor;
        bool want;
        /* A damaged index or reference root is kept until its rebuild: only
         * a table root makes the superblock invalid. */
        bool want_derived;
    } cases[] = {
        {"no tree", 0U, VTOR_METADATA_BLOCKS, true, true},
        {"first data block", VTOR_METADATA_BLOCKS, VTOR_METADATA_BLOCKS, true, true},
        {"last data block", VTOR_BLOCK_COUNT - 1U, VTOR_BLOCK_COUNT - 1U, true, true},
        {"root on a ring block", VTOR_METADATA_BLOCKS - 1U, VTOR_METADATA_BLOCKS, false, true},
        {"root past the device", VTOR_BLOCK_COUNT, VTOR_METADATA_BLOCKS, false, true},
        {"cursor on a ring block", 0U, VTOR_METADATA_BLOCKS - 1U, false, false},
        {"cursor 0", 0U, 0U, false, false},
    };
    uint32_t i;
    for (i = 0U; i < sizeof cases / sizeof cases[0]; i++)
    {
        uint32_t kind;
        for (kind = 0U; kind < 3U; kind++)
        {
            bool got;
            /* A fresh superblock for each kind, so a bad root set for one kind is not still there
               when the next is judged. */
            tx_fresh_superblock(&sb);
            sb.alloc_cursor = (vtor_disk_block_id_t)cases[i].cursor;
            if (kind == 0U)
            {
                /* The last slot of the capacity, so a check that stopped before the end of the
                   array would miss it. */
                sb.table_roots[VTOR_SB_TABLE_CAPACITY - 1U].replicas[0] = cases[i].root0;
            }
            else if (kind == 1U)
            {
                sb.index_roots[VTOR_SB_INDEX_CAPACITY - 1U].replicas[0] = cases[i].root0;
            }
            else
            {
                sb.fk_roots[VTOR_SB_FK_CAPACITY - 1U].replicas[0] = cases[i].root0;
            }
            /* Only replica 0 counts. */
            sb.table_roots[0].replicas[1] = 3U;
            got = vtor_superblock_valid_(&sb);
            /* Kind 0 is the table root. The two expectations differ only in the rows with a bad
               root; a bad cursor is invalid for all three kinds. */
            if (got != (kind == 0U ? cases[i].want : cases[i].want_derived))
            {
                TK_FAIL("%s (root kind %u): valid=%d", cases[i].what, (unsigned)kind, (int)got);
            }
        }
    }
    tx_fresh_superblock(&sb);
    /* A count one past the capacity would let loops over the tables run off the arrays, so it
       alone makes the superblock invalid. */
    sb.table_count = VTOR_SB_TABLE_CAPACITY + 1U;
    TK_CHECK(!vtor_superblock_valid_(&sb));
}

/* ---- deltas ---------------------------------------------------------------- */

static uint16_t tx_delta(const vtor_superblock_t *cur, const vtor_superblock_t *base, uint8_t *buf, bool *complete)
{
    /* The current state comes first and the baseline second: applying the result to base gives
       cur. The return value is the length in bytes, and complete tells whether all changes fitted. */
    return vtor_sb_compute_delta_(cur, base, buf, (uint16_t)VTOR_SB_DELTA_BUF_BYTES, complete);
}

static void test_delta_of_equal_superblocks_is_empty(void)
{
    static uint8_t buf[VTOR_SB_DELTA_BUF_BYTES];
    vtor_superblock_t a;
    vtor_superblock_t b;
    bool complete = false;
    tx_rng_state = 7U;
    tx_rand_superblock(&a);
    b = a;
    /* Fields no delta carries make no entry. */
    b.commit_seq++;
    b.marker_stacks_count = 0U;
    b.bitmap_chunk_refs[0] = (vtor_disk_block_id_t)(b.bitmap_chunk_refs[0] + 1U);
    b.crc++;
    /* A length of 0 is a valid answer here, so callers must read complete to tell nothing to write
       from no room to write it. */
    TK_CHECK_EQ(tx_delta(&a, &b, buf, &complete), 0);
    TK_CHECK(complete);
    TK_CHECK_EQ(vtor_sb_apply_delta_(&b, buf, 0U), VTOR_OK);
}

static void test_delta_floor_only_is_nine_bytes(void)
{
    static uint8_t buf[VTOR_SB_DELTA_BUF_BYTES];
    vtor_superblock_t base;
    vtor_superblock_t cur;
    bool complete = false;
    uint32_t k;
    tx_fresh_superblock(&base);
    cur = base;
    cur.seq_floor = UINT64_C(0x0102030405060708);
    /* One kind byte and the 8-byte value. A sequence floor belongs to no slot, so its entry has no
       slot number. */
    TK_REQUIRE(tx_delta(&cur, &base, buf, &complete) == 9U);
    TK_CHECK(complete);
    TK_CHECK_EQ(buf[0], VTOR_SB_DELTA_KIND_SEQ_FLOOR);
    for (k = 0U; k < 8U; k++)
    {
        TK_CHECK_EQ(buf[1U + k], 8U - k);
    }
}

/* A root entry is written when the tag or a live replica changes, and it then holds the whole
   root. Replicas past the count for this version neither cause an entry nor survive one being
   applied. */
static void test_delta_roots_compare_live_replicas_and_tag(void)
{
    static uint8_t buf[VTOR_SB_DELTA_BUF_BYTES];
    vtor_superblock_t base;
    vtor_superblock_t cur;
    bool complete = false;
    uint8_t rc = vtor_sb_table_replica_count_(VTOR_SCHEMA_VERSION, 0U);
    tx_fresh_superblock(&base);
    base.table_roots[0].replicas[0] = VTOR_METADATA_BLOCKS + 1U;
    base.table_roots[0].tag = 4U;
    cur = base;
    cur.table_roots[0].tag = 5U;
    /* 11 bytes are the kind (1), the slot (2) and the tag (8); the live replica ids come on top.
       With one replica and 4-byte ids the entry is 15 bytes, although only the tag changed. */
    TK_REQUIRE(tx_delta(&cur, &base, buf, &complete) == 11U + rc * VTOR_DISK_BLOCK_ID_BYTES);
    TK_CHECK_EQ(buf[0], VTOR_SB_DELTA_KIND_TABLE_ROOT);
    TK_CHECK_EQ(buf[1], 0);
    TK_CHECK_EQ(buf[2], 0);
    /* Index rc is the first replica that is not live. When every replica is live there is no such
       element, and the write below would leave the array. */
    if (rc < VTOR_MAX_DATA_REPLICAS)
    {
        cur = base;
        cur.table_roots[0].replicas[rc] = VTOR_METADATA_BLOCKS + 9U;
        TK_CHECK_EQ(tx_delta(&cur, &base, buf, &complete), 0);
    }
    /* Applying a root entry clears the replicas past rc in that slot. */
    cur = base;
    cur.table_roots[0].tag = 6U;
    TK_REQUIRE(tx_delta(&cur, &base, buf, &complete) > 0U);
    {
        vtor_superblock_t target = base;
        uint32_t r;
        for (r = 0U; r < VTOR_MAX_DATA_REPLICAS; r++)
        {
            /* Filled with a value that is neither 0 nor the expected root, so the zeros and the
               restored replica checked below can only come from the applied entry. */
            target.table_roots[0].replicas[r] = 77U;
        }
        TK_REQUIRE(vtor_sb_apply_delta_(&target, buf, (uint16_t)(11U + rc * VTOR_DISK_BLOCK_ID_BYTES)) == VTOR_OK);
        TK_CHECK_EQ_U(target.table_roots[0].replicas[0], VTOR_METADATA_BLOCKS + 1U);
        TK_CHECK_EQ_U(target.table_roots[0].tag, 6U);
        for (r = rc; r < VTOR_MAX_DATA_REPLICAS; r++)
        {
            TK_CHECK_EQ_U(target.table_roots[0].replicas[r], 0U);
        }
    }
}

/* Entry kinds of a delta in payload order. */
static uint32_t tx_delta_kinds(const uint8_t *buf, uint32_t len, const vtor_superblock_t *sb, uint8_t *kinds)
{
    /* Entries carry no length, so the walk works each one out from its kind and slot. It does not
       check bounds: buf must hold whole, well-formed entries and kinds must have room for all of
       them. */
    uint32_t off = 0U;
    uint32_t n = 0U;
    while (off < len)
    {
        uint8_t k = buf[off];
        /* Kinds 0 to 3 carry a slot in two little-endian bytes after the kind; the others have
           none, and the 0 goes unused. */
        uint32_t slot = (k <= 3U) ? (uint32_t)buf[off + 1U] | ((uint32_t)buf[off + 2U] << 8) : 0U;
        kinds[n++] = k;
        switch (k)
        {
        case 0:
            off += 11U + vtor_sb_table_replica_count_(sb->schema_version, slot) * VTOR_DISK_BLOCK_ID_BYTES;
            break;
        case 1:
            off += 11U + vtor_sb_index_replica_count_(sb->schema_version, slot) * VTOR_DISK_BLOCK_ID_BYTES;
            break;
        case 2:
            off += 11U + vtor_sb_fk_replica_count_(sb->schema_version, slot) * VTOR_DISK_BLOCK_ID_BYTES;
            break;
        case 3:
            off += 11U;
            break;
        case 4:
            off += 1U + VTOR_DISK_BLOCK_ID_BYTES;
            break;
        default:
            /* Kinds 5 and 6, a kind byte and a 64-bit value. An unknown kind would also be stepped
               over as 9 bytes. */
            off += 9U;
            break;
        }
    }
    return n;
}

static void test_delta_entry_order(void)
{
    static uint8_t buf[VTOR_SB_DELTA_BUF_BYTES];
    /* Position of each kind in the payload, indexed by kind. Read by rank the order is 4, 6, 5, 0,
       3, 1, 2: cursor, sequence floor, bad block head, table roots, next ids, index roots,
       reference roots. */
    static const uint8_t group_rank[7] = {3, 5, 6, 4, 0, 2, 1};
    uint8_t kinds[64 + 4 * (VTOR_SB_TABLE_CAPACITY + VTOR_SB_INDEX_CAPACITY + VTOR_SB_FK_CAPACITY)];
    vtor_superblock_t base;
    vtor_superblock_t cur;
    bool complete = false;
    uint32_t n;
    uint32_t i;
    uint16_t len;
    tx_rng_state = 8U;
    tx_rand_superblock(&base);
    tx_rand_superblock(&cur);
    /* Replica counts depend on the schema version, so both sides need the same one for the entry
       lengths to agree. */
    cur.schema_version = base.schema_version;
    len = tx_delta(&cur, &base, buf, &complete);
    TK_REQUIRE(complete);
    n = tx_delta_kinds(buf, len, &cur, kinds);
    /* Three single entries, a root and a next id for each table slot, and one root for each index
       and reference slot. Slots count up to the capacity, not the version's own number: capacities
       2, 3 and 1 would give 3 + 4 + 3 + 1 = 11. */
    TK_REQUIRE(n == 3U + 2U * VTOR_SB_TABLE_CAPACITY + VTOR_SB_INDEX_CAPACITY + VTOR_SB_FK_CAPACITY);
    for (i = 1U; i < n; i++)
    {
        /* Ranks may repeat, since a group has many entries, but must not go down. */
        TK_CHECK(group_rank[kinds[i - 1U]] <= group_rank[kinds[i]]);
    }
    TK_CHECK_EQ(kinds[0], VTOR_SB_DELTA_KIND_ALLOC_CURSOR);
    TK_CHECK_EQ(kinds[1], VTOR_SB_DELTA_KIND_SEQ_FLOOR);
    TK_CHECK_EQ(kinds[2], VTOR_SB_DELTA_KIND_BAD_BLOCK_HEAD);
    /* Every field changed at once stays within the writer's buffer. */
    TK_CHECK(len <= VTOR_SB_DELTA_BUF_BYTES);
}

/* A random baseline, random changes of the fields a delta carries: the image
 * of the baseline with the delta applied is the image of the new state. */
static void test_delta_over_image_equals_full_image(void)
{
    static uint8_t img[VTOR_SB_DISK_BYTES];
    static uint8_t delta[VTOR_SB_DELTA_BUF_BYTES];
    const vtor_sb_sizes_t *sz = &vtor_sb_sizes_by_version_[VTOR_SCHEMA_VERSION - 1U];
    uint32_t i;
    tx_rng_state = 9U;
    for (i = 0U; i < TX_ROUNDS; i++)
    {
        vtor_superblock_t base;
        vtor_superblock_t cur;
        vtor_superblock_t replay;
        vtor_superblock_t full;
        bool complete = false;
        /* From 0 to 5 changes, so some rounds replay an empty delta, and the same field may be
           changed twice. */
        uint32_t changes = (uint32_t)tx_rand_below(6U);
        uint32_t c;
        uint16_t len;
        size_t img_len;
        tx_rand_superblock(&base);
        /* Normalised before the copy, so base and cur differ only by the changes made below and
           not by data the image would drop. */
        tx_norm(&base);
        cur = base;
        for (c = 0U; c < changes; c++)
        {
            /* Commits change live slots only: a slot past the version's
             * counts is not part of the image. */
            switch (tx_rand_below(7U))
            {
            case 0:
                /* A version without tables has no slot to pick, and a random draw below 0 has no
                   valid result. */
                if (sz->table_count > 0U)
                {
                    tx_rand_ref(&cur.table_roots[tx_rand_below(sz->table_count)]);
                }
                break;
            case 1:
                if (sz->index_count > 0U)
                {
                    tx_rand_ref(&cur.index_roots[tx_rand_below(sz->index_count)]);
                }
                break;
            case 2:
                if (sz->fk_count > 0U)
                {
                    tx_rand_ref(&cur.fk_roots[tx_rand_below(sz->fk_count)]);
                }
                break;
            case 3:
                if (sz->table_count > 0U)
                {
                    cur.table_next_id[tx_rand_below(sz->table_count)]++;
                }
                break;
            case 4:
                /* Keeps the cursor among the data blocks. With 10 metadata blocks out of 100, the
                   draw gives 0 to 89 and the cursor 10 to 99. */
                cur.alloc_cursor = (vtor_disk_block_id_t)(VTOR_METADATA_BLOCKS + tx_rand_below(VTOR_BLOCK_COUNT - VTOR_METADATA_BLOCKS));
                break;
            case 5:
                cur.bad_block_chain_head = tx_rand();
                break;
            default:
                cur.seq_floor += 1024U;
                break;
            }
        }
        len = tx_delta(&cur, &base, delta, &complete);
        TK_REQUIRE(complete);
        img_len = vtor_superblock_pack_(&base, img);
        /* The replay starts from the unpacked image, not from base itself, so it holds only what a
           reader of the record would have. */
        TK_REQUIRE(vtor_superblock_unpack_(img, (uint32_t)img_len, &replay) == VTOR_OK);
        TK_REQUIRE(vtor_sb_apply_delta_(&replay, delta, len) == VTOR_OK);
        /* No delta carries the checksum, so it is computed again, after the last entry has been
           applied. */
        replay.crc = vtor_sb_crc_compute_(&replay);
        /* Reuses img, which is fine only because the baseline has already been unpacked into
           replay. */
        img_len = vtor_superblock_pack_(&cur, img);
        TK_REQUIRE(vtor_superblock_unpack_(img, (uint32_t)img_len, &full) == VTOR_OK);
        if (!tx_sb_equal(&replay, &full, "delta replay"))
        {
            TK_FAIL("round %u: delta of %u bytes over the baseline differs from the full image", (unsigned)i,
                    (unsigned)len);
            return;
        }
    }
}

/* Tries every capacity below the full length. A short buffer must clear complete and must not
   report more bytes than it was given. */
static void test_delta_that_does_not_fit_is_incomplete(void)
{
    static uint8_t buf[VTOR_SB_DELTA_BUF_BYTES];
    vtor_superblock_t base;
    vtor_superblock_t cur;
    bool complete = true;
    uint16_t full_len;
    uint16_t cap;
    tx_rng_state = 10U;
    tx_rand_superblock(&base);
    tx_rand_superblock(&cur);
    cur.schema_version = base.schema_version;
    full_len = tx_delta(&cur, &base, buf, &complete);
    TK_REQUIRE(complete && full_len > 1U);
    for (cap = 0U; cap < full_len; cap++)
    {
        uint16_t got = vtor_sb_compute_delta_(&cur, &base, buf, cap, &complete);
        if (complete || got > cap)
        {
            TK_FAIL("capacity %u: complete=%d length %u", (unsigned)cap, (int)complete, (unsigned)got);
            return;
        }
    }
    /* A buffer of exactly the full length is enough; the writer may not ask for spare room. */
    TK_CHECK_EQ(vtor_sb_compute_delta_(&cur, &base, buf, full_len, &complete), full_len);
    TK_CHECK(complete);
}

/* Any cut inside an entry, a slot past its capacity and an unknown kind are
 * corrupt; a cut between entries is a shorter valid delta. */
static void test_delta_malformed_entries_are_corrupt(void)
{
    static uint8_t buf[VTOR_SB_DELTA_BUF_BYTES];
    uint8_t kinds[64 + 4 * (VTOR_SB_TABLE_CAPACITY + VTOR_SB_INDEX_CAPACITY + VTOR_SB_FK_CAPACITY)];
    vtor_superblock_t base;
    vtor_superblock_t cur;
    vtor_superblock_t scratch;
    bool complete = false;
    uint16_t len;
    uint32_t cut;
    uint32_t n;
    /* One more than the most entries kinds can hold, because offset 0 is stored as a boundary too. */
    uint32_t ends[sizeof kinds + 1U];
    uint32_t e = 0U;
    tx_rng_state = 11U;
    tx_rand_superblock(&base);
    tx_rand_superblock(&cur);
    cur.schema_version = base.schema_version;
    len = tx_delta(&cur, &base, buf, &complete);
    TK_REQUIRE(complete);
    n = tx_delta_kinds(buf, len, &cur, kinds);
    /* Entry boundaries, from the kinds. */
    {
        uint32_t off = 0U;
        uint32_t i;
        ends[e++] = 0U;
        for (i = 0U; i < n; i++)
        {
            switch (buf[off])
            {
            case 0:
            case 1:
            case 2:
            {
                uint32_t slot = (uint32_t)buf[off + 1U] | ((uint32_t)buf[off + 2U] << 8);
                uint8_t rc = buf[off] == 0 ? vtor_sb_table_replica_count_(cur.schema_version, slot)
                           : buf[off] == 1 ? vtor_sb_index_replica_count_(cur.schema_version, slot)
                                           : vtor_sb_fk_replica_count_(cur.schema_version, slot);
                off += 11U + rc * VTOR_DISK_BLOCK_ID_BYTES;
                break;
            }
            case 3:
                off += 11U;
                break;
            case 4:
                off += 1U + VTOR_DISK_BLOCK_ID_BYTES;
                break;
            default:
                off += 9U;
                break;
            }
            ends[e++] = off;
        }
        /* The computed lengths must add up to the whole delta. Otherwise the boundaries are wrong
           and the cuts below would be judged against the wrong offsets. */
        TK_REQUIRE(off == len);
    }
    for (cut = 0U; cut <= len; cut++)
    {
        bool boundary = false;
        uint32_t i;
        vtor_status_t st;
        for (i = 0U; i < e; i++)
        {
            /* The delta opens with the cursor, the floor and the bad block head, so with 4-byte
               ids the first boundaries are 0, 5, 14 and 23. A cut at 14 must be accepted and one
               at 13 or 15 refused. */
            boundary = boundary || ends[i] == cut;
        }
        scratch = base;
        st = vtor_sb_apply_delta_(&scratch, buf, (uint16_t)cut);
        if (st != (boundary ? VTOR_OK : VTOR_ERR_CORRUPT))
        {
            TK_FAIL("delta cut to %u of %u bytes: status %d", (unsigned)cut, (unsigned)len, (int)st);
            return;
        }
    }
    {
        /* Hand-made entries. The root cases are 43 bytes long, room for kind, slot, tag and four
           8-byte ids, so a missing tail cannot be the reason they are refused; the slot is. */
        struct
        {
            const char *what;
            uint8_t bytes[16];
            uint16_t len;
        } cases[] = {
            {"table root slot at capacity", {0, (uint8_t)VTOR_SB_TABLE_CAPACITY, 0}, 3U + 8U * 4U + 8U},
            {"index root slot at capacity", {1, (uint8_t)VTOR_SB_INDEX_CAPACITY, 0}, 3U + 8U * 4U + 8U},
            {"fk root slot at capacity", {2, (uint8_t)VTOR_SB_FK_CAPACITY, 0}, 3U + 8U * 4U + 8U},
            {"next id slot at capacity", {3, (uint8_t)VTOR_SB_TABLE_CAPACITY, 0}, 11U},
            {"slot 65535", {3, 0xFF, 0xFF}, 11U},
            {"next id cut after its slot", {3, 0, 0}, 3U},
            {"kind 7", {7}, 9U},
            {"kind 0xFF", {0xFF}, 9U},
            {"kind alone", {0}, 1U},
            {"slot cut in half", {1, 0}, 2U},
        };
        static uint8_t raw[64];
        uint32_t i;
        for (i = 0U; i < sizeof cases / sizeof cases[0]; i++)
        {
            vtor_status_t st;
            memset(raw, 0, sizeof raw);
            /* Always copies all 16 bytes and leaves the rest of raw zero. Only the length passed
               to the call decides how much of it counts as the delta. */
            memcpy(raw, cases[i].bytes, sizeof cases[i].bytes);
            scratch = base;
            st = vtor_sb_apply_delta_(&scratch, raw, cases[i].len);
            if (st != VTOR_ERR_CORRUPT)
            {
                TK_FAIL("%s: status %d", cases[i].what, (int)st);
            }
        }
    }
}

/* A slot beyond the version's slot count but within the capacity is taken. */
static void test_delta_slot_within_capacity_is_accepted(void)
{
    vtor_superblock_t sb;
    /* A next id entry: kind 3, the last slot in two bytes, then the value 9 in eight, low byte
       first. */
    uint8_t raw[11] = {3, (uint8_t)(VTOR_SB_TABLE_CAPACITY - 1U), 0, 9, 0, 0, 0, 0, 0, 0, 0};
    tx_fresh_superblock(&sb);
    TK_CHECK_EQ(vtor_sb_apply_delta_(&sb, raw, sizeof raw), VTOR_OK);
    TK_CHECK_EQ_U(sb.table_next_id[VTOR_SB_TABLE_CAPACITY - 1U], 9U);
}

/* The tests can run in any order, since each sets its own seed or starts from a fresh superblock.
   A new test has to be added to this list. */
TK_MAIN(TK_CASE(test_image_round_trip), TK_CASE(test_image_header_layout),
        TK_CASE(test_image_every_wrong_length_is_corrupt), TK_CASE(test_image_bad_headers),
        TK_CASE(test_pack_refuses_unknown_schema_version), TK_CASE(test_replica_count_accessors),
        TK_CASE(test_validity), TK_CASE(test_delta_of_equal_superblocks_is_empty),
        TK_CASE(test_delta_floor_only_is_nine_bytes), TK_CASE(test_delta_roots_compare_live_replicas_and_tag),
        TK_CASE(test_delta_entry_order), TK_CASE(test_delta_over_image_equals_full_image),
        TK_CASE(test_delta_that_does_not_fit_is_incomplete), TK_CASE(test_delta_malformed_entries_are_corrupt),
        TK_CASE(test_delta_slot_within_capacity_is_accepted))
