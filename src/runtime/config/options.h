/* config/options.h: the generator options the runtime's C picks its variants
 * by, with plain #if (in vtor_config.h, after the geometry).
 * Holes: VTOR_HOLE_INTERNAL_ASSERTS (1 with --internal-asserts, else 0),
 * VTOR_HOLE_LOCK_STRATEGY (the VTOR_LOCK_ name of --lock),
 * VTOR_HOLE_RANGE_SCAN (1 when a query of the schema scans a key range),
 * VTOR_HOLE_INDEX_COUNT (1 when a query counts index entries in the leaves),
 * VTOR_HOLE_OVERFLOW_CHAINS (1 when some entry the schema ever stored can
 * outgrow a leaf record). */
#include "hole_defaults.h"
/* VTOR_TEMPLATE_BODY */
/* Options the runtime was generated with: internal assertions (1: on) and
 * the lock strategy, one of the VTOR_LOCK_ values. */
#define VTOR_WITH_INTERNAL_ASSERTS VTOR_HOLE_INTERNAL_ASSERTS
#define VTOR_LOCK_NONE             0
#define VTOR_LOCK_MTX              1
#define VTOR_LOCK_PTHREAD          2
#define VTOR_LOCK_SPIN             3
#define VTOR_LOCK_STRATEGY         VTOR_HOLE_LOCK_STRATEGY


/* Compact code: 1 leaves out the runtime's speed paths whose results the
 * general path gives as well (checksum lanes, record runs checked together,
 * the sorted scans of a leaf compaction, prefetch hints), for firmware where
 * program flash counts more than time. Taken from the compiler when not
 * defined: a build that optimises for size (-Os, -Oz) gets it. */
#ifndef VTOR_COMPACT_CODE
#if defined(__OPTIMIZE_SIZE__)
#define VTOR_COMPACT_CODE 1
#else
#define VTOR_COMPACT_CODE 0
#endif
#endif

/* The one of two forms a build takes where compact code and a speed build
 * differ by an expression alone: compact code calls the one copy of a helper
 * (or reads a constant where it keeps no field), a speed build calls the
 * inline copy (or reads the field). The form not taken is never compiled. */
#if VTOR_COMPACT_CODE
#define VTOR_COMPACT_OR_INLINE_(compact, speed) compact
#else
#define VTOR_COMPACT_OR_INLINE_(compact, speed) speed
#endif

/* A step a speed build keeps in its callers, on paths taken per row or per
 * node, where a compiler would weigh its size alone and a call costs as
 * much as the step; compact code leaves the choice to the compiler. */
#if (defined(__GNUC__) || defined(__clang__)) && !VTOR_COMPACT_CODE
#define VTOR_SPEED_INLINE_ inline __attribute__((always_inline))
#else
#define VTOR_SPEED_INLINE_ inline
#endif

/* Parts of the runtime only some schemas reach, compiled only for those (1:
 * compiled). A build may define one to 1 beforehand to call the part itself. */
#ifndef VTOR_WITH_RANGE_SCAN
#define VTOR_WITH_RANGE_SCAN VTOR_HOLE_RANGE_SCAN
#endif
#ifndef VTOR_WITH_INDEX_COUNT
#define VTOR_WITH_INDEX_COUNT VTOR_HOLE_INDEX_COUNT
#endif
/* Overflow chains: 0 when every row of every version of the schema, and
 * every index entry, fits a leaf record. Without them a record that names a
 * chain cannot have been written by this schema: reading, walking or
 * retiring one gives VTOR_ERR_CORRUPT. */
#ifndef VTOR_WITH_OVERFLOW_CHAINS
#define VTOR_WITH_OVERFLOW_CHAINS VTOR_HOLE_OVERFLOW_CHAINS
#endif

/* Entry points no generated code calls, for tests that drive one layer of
 * the runtime directly (1: compiled). */
#ifndef VTOR_WITH_TEST_ENTRY_POINTS
#define VTOR_WITH_TEST_ENTRY_POINTS 0
#endif
