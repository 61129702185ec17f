/* tests/fixtures/blobs.vtor at its smallest block count: a row with every
 * variable-length column at its full length in every table (one that spills
 * into an overflow chain where the block is small). */
#include <string.h>

#include "min_step.h"
#include "testkit.h"

static vtor_status_t insert_firmware(vtor_txn_t *txn, void *ctx)
{
    static vtor_firmware_row_t r;
    (void)ctx;
    memset(&r, 0, sizeof(r));
    r.version = 9U;
    r.image_len = sizeof(r.image);
    memset(r.image, 0xA5, sizeof(r.image));
    r.signature_len = sizeof(r.signature);
    memset(r.signature, 0x5A, sizeof(r.signature));
    memset(r.notes, 'n', sizeof(r.notes));
    return vtor_firmware_insert(txn, &r);
}

static vtor_status_t insert_event(vtor_txn_t *txn, void *ctx)
{
    vtor_events_row_t r;
    (void)ctx;
    memset(&r, 0, sizeof(r));
    r.seq = 1U;
    r.kind = 2U;
    r.payload_len = sizeof(r.payload);
    memset(r.payload, 0x3C, sizeof(r.payload));
    return vtor_events_insert(txn, &r);
}

static const min_step_t min_steps[] = {{"Firmware", insert_firmware}, {"Events", insert_event}};

static vtor_status_t min_check(vtor_txn_t *txn, void *ctx)
{
    static vtor_firmware_row_t f;
    vtor_events_row_t e;
    (void)ctx;
    TK_CHECK_EQ(vtor_firmware_get(txn, 9U, &f), VTOR_OK);
    TK_CHECK_EQ_U(f.image_len, sizeof(f.image));
    TK_CHECK_EQ(f.image[sizeof(f.image) - 1U], 0xA5);
    TK_CHECK_EQ(vtor_events_get(txn, 1U, &e), VTOR_OK);
    TK_CHECK_EQ_U(e.payload_len, sizeof(e.payload));
    return VTOR_OK;
}

#include "minimum_rows.h"
