/* Context for compiling on its own a template file whose text goes into
 * vtor_internal_types.h (tests/runtime/templates): the generated vtor.h
 * without its vtor_internal_types.h, whose copy of the text would clash. The
 * names of vtor.h's public part that only that header defines get stand-ins
 * (the schema's iterator types in detail_standins.h, which the check writes
 * beside the generated headers). Never part of the output. */
#ifndef VTOR_DETAIL_CONTEXT_H
#define VTOR_DETAIL_CONTEXT_H
#define VTOR_INTERNAL_TYPES_H
typedef struct vtor_db_standalone_ vtor_db_t;
typedef struct vtor_txn_standalone_ vtor_txn_t;
typedef void (*vtor_txn_fn)(void);
#include "detail_standins.h"
#include "vtor.h"
#define VTOR_INTERNAL
#endif /* VTOR_DETAIL_CONTEXT_H */
