/* Adapters from the simulated device to the runtime's public flash callback
 * types (whose result is vtor_status_t). Include after vtor.h:
 *
 *     vtor_init(&db, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, &sim, NULL);
 *
 * The block cache's own callback types return int and take flashsim_read,
 * flashsim_write and flashsim_erase unchanged. flashsim_vtor_config needs the
 * geometry macros of vtor_config.h.
 */
#ifndef FLASHSIM_VTOR_H
#define FLASHSIM_VTOR_H

#include "flashsim.h"

#include <stdio.h>
#include <stdlib.h>

static inline vtor_status_t flashsim_vtor_status_(int rc)
{
    return rc == FLASHSIM_OK ? VTOR_OK : VTOR_ERR_IO;
}

static inline vtor_status_t flashsim_vtor_read(uint64_t block_id, uint32_t offset, void *buf, uint32_t len,
                                               void *ctx)
{
    return flashsim_vtor_status_(flashsim_read(block_id, offset, buf, len, ctx));
}

static inline vtor_status_t flashsim_vtor_erase(uint64_t block_id, void *ctx)
{
    return flashsim_vtor_status_(flashsim_erase(block_id, ctx));
}

static inline vtor_status_t flashsim_vtor_write(uint64_t block_id, uint32_t offset, const void *data, uint32_t len,
                                                void *ctx)
{
    return flashsim_vtor_status_(flashsim_write(block_id, offset, data, len, ctx));
}

/* A device with the generated geometry: NAND with the configured program page
 * when there is one, else NOR. Devices addressed in device blocks of
 * VTOR_PHYSICAL_BLOCK_SIZE bytes, as the runtime's callbacks are. */
static inline flashsim_config_t flashsim_vtor_config(uint64_t seed)
{
    flashsim_config_t cfg;
    cfg.medium = VTOR_PROGRAM_PAGE_SIZE > 0 ? FLASHSIM_NAND : FLASHSIM_NOR;
    cfg.block_size = (uint32_t)VTOR_PHYSICAL_BLOCK_SIZE;
    cfg.block_count = (uint32_t)VTOR_PHYSICAL_BLOCK_COUNT;
    cfg.page_size = (uint32_t)VTOR_PROGRAM_PAGE_SIZE;
    cfg.seed = seed;
    cfg.record_violations = false;
    cfg.quiet = false;
    return cfg;
}

/* The same geometry on the given medium: the program page only on NAND. */
static inline flashsim_config_t flashsim_vtor_medium_config(flashsim_medium_t medium, uint64_t seed)
{
    flashsim_config_t cfg = flashsim_vtor_config(seed);
    cfg.medium = medium;
    if (medium != FLASHSIM_NAND)
    {
        cfg.page_size = 0U;
    }
    return cfg;
}

/* Puts a fresh erased device of cfg in *sim, destroying the one there first
 * when *live says there is one. A device that cannot be set up ends the test
 * program: nothing after it could mean anything. */
static inline void flashsim_vtor_fresh_device(flashsim_t *sim, bool *live, flashsim_config_t cfg)
{
    if (*live)
    {
        flashsim_destroy(sim);
    }
    if (flashsim_init(sim, &cfg) != FLASHSIM_OK)
    {
        fprintf(stderr, "device set-up failed\n");
        abort();
    }
    *live = true;
}

#endif /* FLASHSIM_VTOR_H */
