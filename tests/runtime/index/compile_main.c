/* Nothing but the public header: the generation of this test's runtime is
 * what the compile checks beside it use. */
#include "vtor.h"

int main(void)
{
    return sizeof(vtor_db_t) > 0U ? 0 : 1;
}
