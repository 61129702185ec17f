/* An application sees only the public header. */
#include "vtor.h"

int vtor_records_public_probe(void);

int vtor_records_public_probe(void)
{
    return (int)sizeof(vtor_db_t) > 0;
}
