/* Rows of the tables of tables.vtor for the table-API tests: a parent row
 * (NULL name when name is NULL) and a child row. */
#ifndef TABLES_ROWS_H
#define TABLES_ROWS_H

#include <string.h>

#include "vtor.h"

static inline vtor_parent_row_t parent(uint32_t id, int64_t level, const char *name)
{
    vtor_parent_row_t r;
    memset(&r, 0, sizeof(r));
    r.id = id;
    r.level = level;
    if (name == NULL)
    {
        vtor_parent_set_null_name(&r);
    }
    else
    {
        strncpy(r.name, name, sizeof(r.name));
    }
    return r;
}

static inline vtor_child_row_t child(uint16_t id, uint32_t owner, uint32_t parent_id, bool parent_null, float temp)
{
    vtor_child_row_t r;
    memset(&r, 0, sizeof(r));
    r.id = id;
    r.owner_id = owner;
    r.parent_id = parent_id;
    if (parent_null)
    {
        vtor_child_set_null_parent_id(&r);
    }
    r.temp = temp;
    r.flag = true;
    return r;
}

#endif /* TABLES_ROWS_H */
