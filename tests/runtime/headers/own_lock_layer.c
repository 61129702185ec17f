/* An application that supplies its own lock layer gets none of the generated
 * one: a vtor_writer_lock_t of its own meets no generated typedef. */
#define VTOR_WRITER_LOCK_T_DEFINED
typedef struct
{
    unsigned char own;
} vtor_writer_lock_t;

#include "vtor_config.h"

int vtor_own_lock_layer_probe(void);

int vtor_own_lock_layer_probe(void)
{
    vtor_writer_lock_t lock = {1U};
    return (int)lock.own;
}
