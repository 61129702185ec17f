/* Fuzz target: the superblock image and delta decoders over arbitrary bytes.
 * Input: two bytes (little-endian) give the length of an image, the image's
 * bytes follow; the rest is delta payloads, each one length byte then that
 * many bytes. Every payload sits in a heap buffer of exactly its length, so
 * a decoder that reads past what it was given is an out-of-bounds read.
 *
 * Deltas apply over the decoded image, or over a valid image when the input's
 * image is refused. Whatever a decoder accepts must encode again within the
 * image bound and decode to the same bytes. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The runtime with the superblock code, as the superblock tests reach it. */
#include "txn_runtime.h"

static uint8_t fz_packed[VTOR_SB_DISK_BYTES];
static uint8_t fz_again[VTOR_SB_DISK_BYTES];

static void fz_fail(const char *what)
{
    fprintf(stderr, "superblock fuzz: %s\n", what);
    abort();
}

/* Decodes len bytes from a buffer of exactly that size. */
static vtor_status_t fz_unpack(const uint8_t *data, size_t len, vtor_superblock_t *sb)
{
    uint8_t *copy = (uint8_t *)malloc(len > 0U ? len : 1U);
    vtor_status_t st;
    if (copy == NULL)
    {
        fz_fail("out of memory");
    }
    if (len > 0U)
    {
        memcpy(copy, data, len);
    }
    st = vtor_superblock_unpack_(copy, (uint32_t)len, sb);
    free(copy);
    return st;
}

/* An accepted superblock encodes within the bound, and its encoding decodes
 * and encodes to the same bytes. */
static void fz_check_round_trip(const vtor_superblock_t *sb)
{
    vtor_superblock_t back;
    size_t len = vtor_superblock_pack_(sb, fz_packed);
    size_t len2;
    if (len == 0U || len > (size_t)VTOR_SB_DISK_BYTES)
    {
        fz_fail("encoded image outside its bound");
    }
    if (fz_unpack(fz_packed, len, &back) != VTOR_OK)
    {
        fz_fail("encoded image refused by the decoder");
    }
    len2 = vtor_superblock_pack_(&back, fz_again);
    if (len2 != len || memcmp(fz_packed, fz_again, len) != 0)
    {
        fz_fail("image changed by a decode and encode");
    }
}

/* A valid superblock of the current schema version. */
static void fz_base(vtor_superblock_t *sb)
{
    memset(sb, 0, sizeof(*sb));
    sb->schema_version = (uint32_t)VTOR_SB_MAX_SCHEMA_VERSION;
    sb->schema_checksum = (uint32_t)VTOR_SCHEMA_CHECKSUM;
    sb->table_count = (uint32_t)VTOR_TABLE_COUNT;
    sb->database_id = UINT64_C(0x5EED0001CAFE0002);
    sb->commit_seq = 7U;
    sb->seq_floor = 1024U;
    sb->alloc_cursor = (vtor_disk_block_id_t)VTOR_METADATA_BLOCKS;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vtor_superblock_t sb;
    size_t pos = 0U;
    size_t image_len = 0U;
    if (size >= 2U)
    {
        image_len = (size_t)data[0] | ((size_t)data[1] << 8);
        pos = 2U;
        if (image_len > size - pos)
        {
            image_len = size - pos;
        }
    }
    if (fz_unpack(data + pos, image_len, &sb) == VTOR_OK)
    {
        fz_check_round_trip(&sb);
    }
    else
    {
        fz_base(&sb);
        if (fz_unpack(fz_packed, vtor_superblock_pack_(&sb, fz_packed), &sb) != VTOR_OK)
        {
            fz_fail("the base image is refused");
        }
    }
    pos += image_len;
    while (pos < size)
    {
        size_t len = data[pos];
        uint8_t *copy;
        vtor_superblock_t before = sb;
        pos += 1U;
        if (len > size - pos)
        {
            len = size - pos;
        }
        copy = (uint8_t *)malloc(len > 0U ? len : 1U);
        if (copy == NULL)
        {
            fz_fail("out of memory");
        }
        if (len > 0U)
        {
            memcpy(copy, data + pos, len);
        }
        if (vtor_sb_apply_delta_(&sb, copy, (uint16_t)len) == VTOR_OK)
        {
            fz_check_round_trip(&sb);
        }
        else
        {
            /* A refused record leaves nothing the caller keeps. */
            sb = before;
        }
        free(copy);
        pos += len;
    }
    return 0;
}
