/* Adapters from the simulated device to the runtime's public flash callback
 * types (whose result is vtor_status_t). Include after vtor.h:
 *
 *     vtor_init(&db, flashsim_vtor_read, flashsim_vtor_erase, flashsim_vtor_write, &sim, NULL);
 *
 * The block cache's own callback types return int and take flashsim_read,
 * flashsim_write and flashsim_erase unchanged.
 */
#ifndef FLASHSIM_VTOR_H
#define FLASHSIM_VTOR_H

#include "flashsim.h"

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

#endif /* FLASHSIM_VTOR_H */
