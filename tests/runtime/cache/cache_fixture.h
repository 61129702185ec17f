/* A database handle over the simulated device, set up only as far as the
 * block cache, the superblock ring and the bad-block chain need it. Include
 * after "vtor_runtime.c". */
#ifndef CACHE_FIXTURE_H
#define CACHE_FIXTURE_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "flashsim.h"
#include "flashsim_vtor.h"
#include "testkit.h"

#define FX_DB_ID UINT64_C(0x5EED0001CAFE0002)

typedef struct
{
    vtor_corruption_event_t event;
    vtor_table_id_t table;
    uint64_t block;
    uint8_t replica;
} fx_event_t;

static flashsim_t fx_sim;
static bool fx_sim_live;
static vtor_db_t fx_db;
static fx_event_t fx_events[64];
static unsigned fx_event_count;

static void fx_on_corruption(vtor_corruption_event_t event, vtor_table_id_t table_id, uint64_t block_id,
                             uint8_t replica_idx, void *ctx)
{
    (void)ctx;
    if (fx_event_count < sizeof fx_events / sizeof fx_events[0])
    {
        fx_events[fx_event_count].event = event;
        fx_events[fx_event_count].table = table_id;
        fx_events[fx_event_count].block = block_id;
        fx_events[fx_event_count].replica = replica_idx;
    }
    fx_event_count++;
}

/* A new handle over the device as it stands (a restart). */
static inline void fx_attach(void)
{
    memset(&fx_db, 0, sizeof fx_db);
    fx_db.read_fn = flashsim_vtor_read;
    fx_db.erase_fn = flashsim_vtor_erase;
    fx_db.write_fn = flashsim_vtor_write;
    fx_db.io_ctx = &fx_sim;
    fx_db.corruption_fn = fx_on_corruption;
    if (vtor_rcache_setup_(&fx_db) != VTOR_OK)
    {
        fprintf(stderr, "cache set-up failed\n");
        abort();
    }
    fx_db.rcache.database_id = FX_DB_ID;
    fx_db.superblock.database_id = FX_DB_ID;
    fx_db.superblock.seq_floor = UINT64_C(1) << 40;
    fx_event_count = 0U;
}

/* A fresh erased device of the generated geometry on the given medium. */
static inline void fx_open(flashsim_medium_t medium)
{
    flashsim_vtor_fresh_device(&fx_sim, &fx_sim_live, flashsim_vtor_medium_config(medium, 7));
    fx_attach();
}

/* The media a test runs on: NAND in program-page builds, else NOR and RAM. */
static inline unsigned fx_media(flashsim_medium_t out[2])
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

static inline const char *fx_medium_name(flashsim_medium_t m)
{
    return m == FLASHSIM_NOR ? "nor" : m == FLASHSIM_NAND ? "nand" : "ram";
}

/* Reference of a node of n replicas on logical ids base, base + 1, ... */
static inline vtor_block_ref_t fx_ref(uint8_t n, uint64_t base, uint64_t tag)
{
    vtor_block_ref_t ref;
    uint8_t r;
    memset(&ref, 0, sizeof ref);
    for (r = 0U; r < n; r++)
    {
        ref.replicas[r] = base + r;
    }
    ref.tag = tag;
    return ref;
}

/* First device block of a logical block's physical copy. */
static inline uint32_t fx_device_block(uint64_t logical_id)
{
    return (uint32_t)(vtor_logical_to_physical_block(logical_id) * VTOR_BLOCKS_PER_LOGICAL);
}

/* The logical block image of one replica as it stands on the device. */
static inline void fx_read_replica(uint64_t logical_id, uint8_t *out)
{
    uint32_t dev = fx_device_block(logical_id);
    uint32_t i;
    for (i = 0U; i < VTOR_BLOCKS_PER_LOGICAL; i++)
    {
        memcpy(out + (size_t)i * VTOR_PHYSICAL_BLOCK_SIZE, flashsim_block(&fx_sim, dev + i), VTOR_PHYSICAL_BLOCK_SIZE);
    }
}

static inline void fx_write_replica_raw(uint64_t logical_id, const uint8_t *img)
{
    uint32_t dev = fx_device_block(logical_id);
    uint32_t i;
    for (i = 0U; i < VTOR_BLOCKS_PER_LOGICAL; i++)
    {
        flashsim_poke(&fx_sim, dev + i, 0U, img + (size_t)i * VTOR_PHYSICAL_BLOCK_SIZE, VTOR_PHYSICAL_BLOCK_SIZE);
    }
}

/* Valid records of one replica on the device, checked against its own
 * physical id (the CRC binding), as a load of that replica alone would see. */
static inline uint32_t fx_replica_records(uint64_t logical_id, uint16_t owner)
{
    static uint8_t img[VTOR_BLOCK_SIZE];
    fx_read_replica(logical_id, img);
    return vtor_record_walk(FX_DB_ID, owner, img, VTOR_BLOCK_SIZE, vtor_logical_to_physical_block(logical_id),
                            (uint32_t)VTOR_PROGRAM_PAGE_SIZE, NULL);
}

static inline void fx_set_bad(uint64_t logical_id, uint8_t ops)
{
    uint32_t dev = fx_device_block(logical_id);
    uint32_t i;
    for (i = 0U; i < VTOR_BLOCKS_PER_LOGICAL; i++)
    {
        flashsim_set_bad(&fx_sim, dev + i, ops, 0U);
    }
}

static inline unsigned fx_events_of(vtor_corruption_event_t event, uint64_t block, uint8_t replica)
{
    unsigned n = 0U;
    unsigned i;
    for (i = 0U; i < fx_event_count && i < sizeof fx_events / sizeof fx_events[0]; i++)
    {
        if (fx_events[i].event == event && fx_events[i].block == block && fx_events[i].replica == replica)
        {
            n++;
        }
    }
    return n;
}

/* Payload of record i of a test block: recognisable bytes, length len. */
static inline void fx_payload(uint8_t *out, uint32_t len, uint32_t i, uint64_t salt)
{
    uint32_t k;
    for (k = 0U; k < len; k++)
    {
        out[k] = (uint8_t)(i * 31U + k * 7U + (uint32_t)salt);
    }
}

#endif /* CACHE_FIXTURE_H */
