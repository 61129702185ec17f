/* every_replica.vtor at its smallest block count: one row in every table. */
#include <string.h>

#include "min_step.h"
#include "testkit.h"

/* Key 1 is what insert_child stores as parent_id and what min_check looks up, so change all three
   together. */
static vtor_status_t insert_parent(vtor_txn_t *txn, void *ctx)
{
    vtor_parents_row_t r;
    (void)ctx;
    memset(&r, 0, sizeof(r));
    r.id = 1U;
    /* Fills the whole array and leaves no terminating NUL, so the name takes its full length. */
    memset(r.name, 'p', sizeof(r.name));
    r.score = -7;
    return vtor_parents_insert(txn, &r);
}

static vtor_status_t insert_child(vtor_txn_t *txn, void *ctx)
{
    vtor_children_row_t r;
    (void)ctx;
    memset(&r, 0, sizeof(r));
    r.id = 2U;
    r.parent_id = 1U;
    r.kind = 3U;
    return vtor_children_insert(txn, &r);
}

static vtor_status_t insert_reading(vtor_txn_t *txn, void *ctx)
{
    vtor_readings_row_t r;
    (void)ctx;
    memset(&r, 0, sizeof(r));
    /* Needs 33 bits: cut to 32 it would become 0x23456789, and the lookup by the full key in
       min_check would miss. */
    r.seq = UINT64_C(0x123456789);
    r.value = INT64_C(-5);
    return vtor_readings_insert(txn, &r);
}

static vtor_status_t insert_tag(vtor_txn_t *txn, void *ctx)
{
    vtor_tags_row_t r;
    (void)ctx;
    memset(&r, 0, sizeof(r));
    r.id = 4U;
    r.child_id = 2U;
    memset(r.label, 't', sizeof(r.label));
    return vtor_tags_insert(txn, &r);
}

/* Both tests run the steps in array order, so Parents must precede Children and Children must
   precede Tags; Readings refers to no other row. */
static const min_step_t min_steps[] = {
    {"Parents", insert_parent}, {"Children", insert_child}, {"Readings", insert_reading}, {"Tags", insert_tag}};

static vtor_status_t min_check(vtor_txn_t *txn, void *ctx)
{
    vtor_parents_row_t p;
    vtor_children_row_t c;
    vtor_readings_row_t r;
    vtor_tags_row_t t;
    (void)ctx;
    TK_CHECK_EQ(vtor_parents_get(txn, 1U, &p), VTOR_OK);
    /* A negative score shows that the sign survives storage. */
    TK_CHECK_EQ(p.score, -7);
    TK_CHECK_EQ(vtor_children_get(txn, 2U, &c), VTOR_OK);
    TK_CHECK_EQ(c.parent_id, 1U);
    TK_CHECK_EQ(vtor_readings_get(txn, UINT64_C(0x123456789), &r), VTOR_OK);
    TK_CHECK_EQ(r.value, -5);
    TK_CHECK_EQ(vtor_tags_get(txn, 4U, &t), VTOR_OK);
    TK_CHECK_EQ(t.child_id, 2U);
    return VTOR_OK;
}

#include "minimum_rows.h"
