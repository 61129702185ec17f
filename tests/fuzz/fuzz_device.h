/* Shared set-up of the fuzz targets: a simulated device holding a small,
 * valid database image built by the runtime itself (a superblock ring with a
 * rotation and deltas, a two-replica block of tree records, a bad-block
 * chain), and a way to apply the fuzzer's bytes to it as patches.
 *
 * Patch format (repeated until the input ends): block (1 byte, taken modulo
 * the patchable blocks), offset (2 bytes, little-endian, modulo the block
 * size), length (1 byte), then that many bytes, written raw into the block.
 * Include after "cache_fixture.h". */
#ifndef FUZZ_DEVICE_H
#define FUZZ_DEVICE_H

#define FZ_OWNER VTOR_OWNER_TABLE(0U)
#define FZ_DATA 40U
#define FZ_SB_LEN 40U

static flashsim_t fz_base;
static bool fz_ready;
static uint64_t fz_chain_head;

static void fz_image(uint8_t *out, uint64_t seq)
{
    uint32_t i;
    memset(out, 0, FZ_SB_LEN);
    out[0] = 6U;
    for (i = 0U; i < 8U; i++)
    {
        out[VTOR_SB_INIT_DATABASE_ID_OFFSET + i] = (uint8_t)(FX_DB_ID >> (8U * i));
        out[9U + i] = (uint8_t)(seq >> (8U * i));
    }
}

static void fz_die(const char *what)
{
    fprintf(stderr, "fuzz set-up failed: %s\n", what);
    abort();
}

/* Builds the base image once. */
static void fz_build_base(void)
{
    uint8_t img[FZ_SB_LEN];
    uint8_t delta[10];
    uint8_t payload[64];
    vtor_block_ref_t ref = fx_ref(2U, FZ_DATA, 100U);
    uint64_t s;
    uint32_t i;
    flashsim_medium_t media[2];
    if (fz_ready)
    {
        return;
    }
    fx_media(media);
    fx_open(media[0]);
    fz_image(img, 1U);
    if (vtor_sb_blocks_format(&fx_db.rcache, img, FZ_SB_LEN, 1U, &fx_db.sb_blocks_state) != VTOR_CACHE_OK)
    {
        fz_die("format");
    }
    for (s = 2U; s < 9U; s++)
    {
        fz_image(img, s);
        memset(delta, (int)s, sizeof delta);
        if ((s == 5U ? vtor_sb_blocks_rotate_active(&fx_db.rcache, img, FZ_SB_LEN, s, &fx_db.sb_blocks_state)
                     : vtor_sb_blocks_commit(&fx_db.rcache, (uint8_t)VTOR_REC_SB_DELTA, delta, sizeof delta, img,
                                             FZ_SB_LEN, s, &fx_db.sb_blocks_state)) != VTOR_CACHE_OK)
        {
            fz_die("ring commit");
        }
    }
    if (vtor_cache_init_block(&fx_db.rcache, &ref, 2U, FZ_OWNER) != VTOR_CACHE_OK)
    {
        fz_die("init block");
    }
    for (i = 0U; i < 8U; i++)
    {
        uint8_t key[3] = {(uint8_t)i, 0x20U, (uint8_t)(i * 7U)};
        uint8_t val[20];
        uint16_t len;
        uint8_t type = (uint8_t)VTOR_REC_LEAF_INSERT;
        fx_payload(val, sizeof val, i, 4U);
        if (i % 4U == 3U)
        {
            len = vtor_pack_leaf_delete(payload, sizeof payload, key, 3U);
            type = (uint8_t)VTOR_REC_LEAF_DELETE;
        }
        else if (i % 4U == 2U)
        {
            vtor_block_ref_t child = fx_ref(2U, 60U + i, 100U + i);
            uint8_t ovf[VTOR_OVF_REF_BYTES(2U)];
            memset(ovf, 0, sizeof ovf);
            ovf[0] = 200U;
            (void)vtor_block_ref_pack(&child, 2U, ovf + 4U);
            len = vtor_pack_leaf_insert_ovf(payload, sizeof payload, key, 3U, ovf, 2U);
            type = (uint8_t)VTOR_REC_LEAF_INSERT_OVF;
        }
        else
        {
            len = vtor_pack_leaf_insert(payload, sizeof payload, key, 3U, val, sizeof val);
        }
        if (len == 0U ||
            vtor_cache_append_record(&fx_db.rcache, &ref, 2U, FZ_OWNER, type, payload, len, 100U + i, NULL) !=
                VTOR_CACHE_OK ||
            (i % 3U == 2U && vtor_cache_append_record(&fx_db.rcache, &ref, 2U, FZ_OWNER,
                                                      (uint8_t)VTOR_REC_COMMIT_MARKER, NULL, 0U, 100U + i,
                                                      NULL) != VTOR_CACHE_OK))
        {
            fz_die("append");
        }
    }
    if (vtor_cache_seal_all_dirty_(&fx_db.rcache) != VTOR_CACHE_OK)
    {
        fz_die("seal");
    }
    fx_db.active_writer_ = true;
    vtor_bad_block_retire_(&fx_db, 77U);
    vtor_bad_block_retire_(&fx_db, 78U);
    fx_db.active_writer_ = false;
    fz_chain_head = fx_db.bad_block_chain_head;
    if (flashsim_clone(&fz_base, &fx_sim) != FLASHSIM_OK)
    {
        fz_die("clone");
    }
    fz_ready = true;
}

/* Restores the base image, applies the patches to the listed logical blocks
 * and attaches a fresh handle (a restart over the patched device). */
static void fz_start(const uint8_t *data, size_t size, const uint64_t *blocks, uint32_t nblocks)
{
    size_t pos = 0U;
    fz_build_base();
    flashsim_restore(&fx_sim, &fz_base);
    while (pos + 4U <= size)
    {
        uint64_t logical = blocks[data[pos] % nblocks];
        uint32_t off = ((uint32_t)data[pos + 1U] | ((uint32_t)data[pos + 2U] << 8)) % (uint32_t)VTOR_BLOCK_SIZE;
        uint32_t len = data[pos + 3U];
        uint32_t dev = fx_device_block(logical);
        pos += 4U;
        if (len > size - pos)
        {
            len = (uint32_t)(size - pos);
        }
        if (len > (uint32_t)VTOR_BLOCK_SIZE - off)
        {
            len = (uint32_t)VTOR_BLOCK_SIZE - off;
        }
        /* A logical block may span several device blocks. */
        while (len > 0U)
        {
            uint32_t sub = off / (uint32_t)VTOR_PHYSICAL_BLOCK_SIZE;
            uint32_t local = off % (uint32_t)VTOR_PHYSICAL_BLOCK_SIZE;
            uint32_t chunk = (uint32_t)VTOR_PHYSICAL_BLOCK_SIZE - local;
            if (chunk > len)
            {
                chunk = len;
            }
            flashsim_poke(&fx_sim, dev + sub, local, data + pos, chunk);
            pos += chunk;
            off += chunk;
            len -= chunk;
        }
    }
    fx_attach();
}

#endif /* FUZZ_DEVICE_H */
