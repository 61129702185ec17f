/* One insert of a minimum-block-count test (see minimum_rows.h). */
#ifndef MIN_STEP_H
#define MIN_STEP_H
#include "vtor.h"
typedef struct
{
    const char *table;
    vtor_txn_fn insert;
} min_step_t;
#endif /* MIN_STEP_H */
