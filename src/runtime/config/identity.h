/* config/identity.h: the schema identity and the internal assertion macros,
 * checking or compiled out (internal part of vtor_config.h).
 * Holes: VTOR_HOLE_VERSION (schema version), VTOR_HOLE_CHECKSUM (its
 * checksum, a UINT32_C literal). */
#include "config/options.h"
#include "hole_defaults.h"
#define VTOR_INTERNAL
/* VTOR_TEMPLATE_BODY */
#ifdef VTOR_INTERNAL
/* Schema identity, checked against the stored superblock by vtor_init. */
#define VTOR_SCHEMA_VERSION  VTOR_HOLE_VERSION
#define VTOR_SCHEMA_CHECKSUM VTOR_HOLE_CHECKSUM

#if VTOR_WITH_INTERNAL_ASSERTS
/* Internal assertions (--internal-asserts): report and abort. */
#include <stdio.h>
#include <stdlib.h>
#define VTOR_ASSERT(expr) \
    do { if (!(expr)) { fprintf(stderr, "VTOR_ASSERT: (%s) at %s:%d\n", #expr, __FILE__, __LINE__); \
                        fflush(stderr); abort(); } } while (0)

/* Concurrency guards: a counter that must be 0 on entry and 1 on exit shows
 * that two threads entered a writer-only section at once. */
#if defined(_MSC_VER)
#  include <intrin.h>
#  pragma intrinsic(_InterlockedExchangeAdd)
#  define VTOR_GUARD_FETCH_INC_(p) ((uint32_t)_InterlockedExchangeAdd((volatile long *)(p), 1L))
#  define VTOR_GUARD_FETCH_DEC_(p) ((uint32_t)_InterlockedExchangeAdd((volatile long *)(p), -1L))
#elif defined(__GNUC__) || defined(__clang__)
#  define VTOR_GUARD_FETCH_INC_(p) __atomic_fetch_add((p), 1U, __ATOMIC_ACQ_REL)
#  define VTOR_GUARD_FETCH_DEC_(p) __atomic_fetch_sub((p), 1U, __ATOMIC_ACQ_REL)
#else
#  error "vantorel: the generated concurrency guards need GCC, Clang or MSVC."
#endif
#define VTOR_CONCURRENT_GUARD_ENTER(p) \
    do { uint32_t _gprev = (uint32_t)VTOR_GUARD_FETCH_INC_(p); VTOR_ASSERT(_gprev == 0U); } while (0)
#define VTOR_CONCURRENT_GUARD_EXIT(p) \
    do { uint32_t _gprev = (uint32_t)VTOR_GUARD_FETCH_DEC_(p); VTOR_ASSERT(_gprev == 1U); } while (0)
#else
/* Internal assertions are compiled out (generated without --internal-asserts). */
#define VTOR_ASSERT(expr) ((void)0)
#endif
#endif /* VTOR_INTERNAL */
