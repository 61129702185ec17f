/* tests/generated/minimum/leaf_limit.vtor at its smallest block count: a row
 * of the largest size a leaf record holds in place, in a runtime built
 * without overflow chains (a bound one byte too generous would send this row
 * to a chain writer that is not there, and the insert would fail). */
#include <string.h>

#include "min_step.h"
#include "testkit.h"
#include "vtor_config.h"

#if VTOR_WITH_OVERFLOW_CHAINS
#error "a row at the leaf record limit must not need overflow chains"
#endif

static vtor_status_t insert_note(vtor_txn_t *txn, void *ctx)
{
    vtor_notes_row_t r;
    (void)ctx;
    memset(&r, 0, sizeof(r));
    r.id = 7U;
    memset(r.body, 'b', sizeof(r.body));
    return vtor_notes_insert(txn, &r);
}

static const min_step_t min_steps[] = {{"Notes", insert_note}};

static vtor_status_t min_check(vtor_txn_t *txn, void *ctx)
{
    vtor_notes_row_t r;
    (void)ctx;
    TK_CHECK_EQ_U(sizeof(r), 109U);
    TK_CHECK_EQ(vtor_notes_get(txn, 7U, &r), VTOR_OK);
    TK_CHECK_EQ(r.body[0], 'b');
    TK_CHECK_EQ(r.body[sizeof(r.body) - 1U], 'b');
    return VTOR_OK;
}

#include "minimum_rows.h"
