/* config/locks.h: the writer lock, thread identity, atomics and the
 * reader-snapshot macros of each lock strategy, chosen by VTOR_LOCK_STRATEGY
 * (in vtor_config.h; the operations, marked internal, in vtor_internal.h).
 * Holes: none. */
#include "config/options.h"
#include "hole_defaults.h"
#define VTOR_INTERNAL
/* VTOR_TEMPLATE_BODY */
#ifndef VTOR_WRITER_LOCK_T_DEFINED
#define VTOR_WRITER_LOCK_T_DEFINED
/* The atomics below are written with the built-ins of GCC and Clang and the
 * intrinsics of MSVC. Another compiler gets a clear refusal rather than casts
 * of plain objects to _Atomic types, whose behaviour C does not define; it can
 * still be used with lock and atomic macros of the application's own. */
#if !defined(__GNUC__) && !defined(__clang__) && !defined(_MSC_VER)
#error "vantorel: the generated lock and atomic macros need GCC, Clang or MSVC. With another compiler, define VTOR_WRITER_LOCK_T_DEFINED and supply vtor_writer_lock_t, vtor_thread_id_t and the lock, atomic and snapshot macros yourself."
#endif
#if VTOR_LOCK_STRATEGY == VTOR_LOCK_MTX
/* Writer lock and reader-snapshot support for --lock mtx. An application
 * that defines VTOR_WRITER_LOCK_T_DEFINED before including the headers gets
 * none of the macros below and must supply them itself. */
#include <stdlib.h> /* names the C library (__NEWLIB__) */
#if defined(__STDC_NO_THREADS__) || (defined(__NEWLIB__) && !defined(_POSIX_THREADS))
#error "vantorel: --lock mtx needs C11 threads (<threads.h>), which this C library does not provide. For a target without an operating system, generate with --lock spin or --lock none."
#endif
#include <threads.h>
typedef mtx_t vtor_writer_lock_t;
#elif VTOR_LOCK_STRATEGY == VTOR_LOCK_PTHREAD
/* Writer lock and reader-snapshot support for --lock pthread. An application
 * that defines VTOR_WRITER_LOCK_T_DEFINED before including the headers gets
 * none of the macros below and must supply them itself. */
#include <stdlib.h> /* names the C library (__NEWLIB__) */
#if defined(__NEWLIB__) && !defined(_POSIX_THREADS)
#error "vantorel: --lock pthread needs POSIX threads (pthread_mutex_t), which this C library does not provide. For a target without an operating system, generate with --lock spin or --lock none."
#endif
#include <pthread.h>
typedef pthread_mutex_t vtor_writer_lock_t;
#elif VTOR_LOCK_STRATEGY == VTOR_LOCK_SPIN
/* Writer lock and reader-snapshot support for --lock spin. An application
 * that defines VTOR_WRITER_LOCK_T_DEFINED before including the headers gets
 * none of the macros below and must supply them itself. */
#ifdef _MSC_VER
typedef volatile long vtor_writer_lock_t;
#else
typedef volatile int vtor_writer_lock_t;
#endif
#else
/* Writer lock and reader-snapshot support for --lock none. An application
 * that defines VTOR_WRITER_LOCK_T_DEFINED before including the headers gets
 * none of the macros below and must supply them itself. */
#ifdef _MSC_VER
typedef volatile long vtor_writer_lock_t;
#else
typedef volatile int vtor_writer_lock_t;
#endif
#endif

#if VTOR_LOCK_STRATEGY == VTOR_LOCK_MTX
/* Thread identity of the writer, to detect a re-entered write transaction. */
typedef thrd_t vtor_thread_id_t;
#define VTOR_THREAD_ID() thrd_current()
#define VTOR_THREAD_REENTRANT(db) \
    (VTOR_FLAG_LOAD(&(db)->active_writer_) && thrd_equal((db)->writer_owner_, thrd_current()))
#elif VTOR_LOCK_STRATEGY == VTOR_LOCK_PTHREAD
/* Thread identity of the writer, to detect a re-entered write transaction. */
typedef pthread_t vtor_thread_id_t;
#define VTOR_THREAD_ID() pthread_self()
#define VTOR_THREAD_REENTRANT(db) \
    (VTOR_FLAG_LOAD(&(db)->active_writer_) && pthread_equal((db)->writer_owner_, pthread_self()))
#else
/* No thread identity with this strategy: re-entry is not detected. */
typedef int vtor_thread_id_t;
#define VTOR_THREAD_ID() 0
#define VTOR_THREAD_REENTRANT(db) 0
#endif

#ifdef VTOR_INTERNAL
#ifndef VTOR_LOCK_OPS_DEFINED_
#define VTOR_LOCK_OPS_DEFINED_
#if VTOR_LOCK_STRATEGY == VTOR_LOCK_MTX
/* Writer lock operations: a C11 plain mutex; acquire yields true on success. */
#define VTOR_LOCK_INIT(p) ((void)mtx_init((p), mtx_plain))
#define VTOR_WRITE_ACQUIRE(p) (mtx_lock((p)) == thrd_success)
#define VTOR_WRITE_TRY_ACQUIRE(p) (mtx_trylock((p)) == thrd_success)
#define VTOR_WRITE_RELEASE(p) ((void)mtx_unlock(p))
#elif VTOR_LOCK_STRATEGY == VTOR_LOCK_PTHREAD
/* Writer lock operations: a POSIX mutex; acquire yields true on success. */
#define VTOR_LOCK_INIT(p) pthread_mutex_init((p), NULL)
#define VTOR_WRITE_ACQUIRE(p) (pthread_mutex_lock(p) == 0)
#define VTOR_WRITE_TRY_ACQUIRE(p) (pthread_mutex_trylock(p) == 0)
#define VTOR_WRITE_RELEASE(p) ((void)pthread_mutex_unlock(p))
#elif VTOR_LOCK_STRATEGY == VTOR_LOCK_SPIN
/* Writer lock operations: a spin lock. Acquire spins until it gets the lock
 * (always true); try-acquire makes one attempt. */
#ifdef _MSC_VER
#  include <intrin.h>
#  pragma intrinsic(_InterlockedCompareExchange, _InterlockedExchange, _InterlockedExchangeAdd)
static inline int vtor_spin_acquire_(volatile long *p)
{
    while (_InterlockedCompareExchange(p, 1L, 0L) != 0L)
    {
    }
    return 1;
}
#  define VTOR_LOCK_INIT(p) ((void)(*(p) = 0L))
#  define VTOR_WRITE_ACQUIRE(p) vtor_spin_acquire_(p)
#  define VTOR_WRITE_TRY_ACQUIRE(p) (_InterlockedCompareExchange((p), 1L, 0L) == 0L)
#  define VTOR_WRITE_RELEASE(p) ((void)_InterlockedExchange((p), 0L))
#elif defined(__GNUC__) || defined(__clang__)
static inline int vtor_spin_acquire_(volatile int *p)
{
    while (__atomic_exchange_n(p, 1, __ATOMIC_ACQUIRE) != 0)
    {
    }
    return 1;
}
#  define VTOR_LOCK_INIT(p) ((void)(*(p) = 0))
#  define VTOR_WRITE_ACQUIRE(p) vtor_spin_acquire_(p)
#  define VTOR_WRITE_TRY_ACQUIRE(p) (__atomic_exchange_n((p), 1, __ATOMIC_ACQUIRE) == 0)
#  define VTOR_WRITE_RELEASE(p) __atomic_store_n((p), 0, __ATOMIC_RELEASE)
#endif
#else
/* Writer lock operations without waiting: acquire is one test-and-set, true
 * when the lock was free. Readers and the writer are expected never to run
 * at the same time; a collision gives VTOR_ERR_BUSY. */
#ifdef _MSC_VER
#  include <intrin.h>
#  pragma intrinsic(_InterlockedCompareExchange, _InterlockedExchange, _InterlockedExchangeAdd)
#  define VTOR_LOCK_INIT(p) ((void)(*(p) = 0L))
#  define VTOR_WRITE_ACQUIRE(p) (_InterlockedCompareExchange((p), 1L, 0L) == 0L)
#  define VTOR_WRITE_RELEASE(p) ((void)_InterlockedExchange((p), 0L))
#elif defined(__GNUC__) || defined(__clang__)
#  define VTOR_LOCK_INIT(p) ((void)(*(p) = 0))
#  define VTOR_WRITE_ACQUIRE(p) (__atomic_exchange_n((p), 1, __ATOMIC_ACQUIRE) == 0)
#  define VTOR_WRITE_RELEASE(p) __atomic_store_n((p), 0, __ATOMIC_RELEASE)
#endif
#define VTOR_WRITE_TRY_ACQUIRE(p) VTOR_WRITE_ACQUIRE(p)
#endif

#if VTOR_LOCK_STRATEGY == VTOR_LOCK_PTHREAD
/* Reader counters of the two snapshots: acquire-release add and subtract, acquire load. */
#if defined(__GNUC__) || defined(__clang__)
#  define VTOR_QUERY_INC(p) ((void)__atomic_fetch_add((p), 1U, __ATOMIC_ACQ_REL))
#  define VTOR_QUERY_DEC(p) ((void)__atomic_fetch_sub((p), 1U, __ATOMIC_ACQ_REL))
#  define VTOR_QUERY_LOAD(p) __atomic_load_n((p), __ATOMIC_ACQUIRE)
#else
#  include <intrin.h>
#  pragma intrinsic(_InterlockedCompareExchange, _InterlockedExchange, _InterlockedExchangeAdd)
#  define VTOR_QUERY_INC(p) ((void)_InterlockedExchangeAdd((volatile long *)(p), 1L))
#  define VTOR_QUERY_DEC(p) ((void)_InterlockedExchangeAdd((volatile long *)(p), -1L))
#  define VTOR_QUERY_LOAD(p) ((uint32_t)_InterlockedExchangeAdd((volatile long *)(p), 0L))
#endif
#else
/* Reader counters of the two snapshots: acquire-release add and subtract, acquire load. */
#ifdef _MSC_VER
#  include <intrin.h>
#  pragma intrinsic(_InterlockedCompareExchange, _InterlockedExchange, _InterlockedExchangeAdd)
#  define VTOR_QUERY_INC(p) ((void)_InterlockedExchangeAdd((volatile long *)(p), 1L))
#  define VTOR_QUERY_DEC(p) ((void)_InterlockedExchangeAdd((volatile long *)(p), -1L))
#  define VTOR_QUERY_LOAD(p) ((uint32_t)_InterlockedExchangeAdd((volatile long *)(p), 0L))
#elif defined(__GNUC__) || defined(__clang__)
#  define VTOR_QUERY_INC(p) ((void)__atomic_fetch_add((p), 1U, __ATOMIC_ACQ_REL))
#  define VTOR_QUERY_DEC(p) ((void)__atomic_fetch_sub((p), 1U, __ATOMIC_ACQ_REL))
#  define VTOR_QUERY_LOAD(p) __atomic_load_n((p), __ATOMIC_ACQUIRE)
#endif
#endif

/* Publication epoch and counter atomics: acquire load, release store and
 * acquire-release fetch-and-add (giving the previous value). */
#ifdef _MSC_VER
#  include <intrin.h>
#  pragma intrinsic(_InterlockedCompareExchange, _InterlockedExchange, _InterlockedExchangeAdd)
#  define VTOR_SBSEQ_LOAD(p) ((uint32_t)_InterlockedExchangeAdd((volatile long *)(p), 0L))
#  define VTOR_SBSEQ_STORE(p, v) ((void)_InterlockedExchange((volatile long *)(p), (long)(v)))
#  define VTOR_U32_FETCH_ADD(p, v) ((uint32_t)_InterlockedExchangeAdd((volatile long *)(p), (long)(v)))
#elif defined(__GNUC__) || defined(__clang__)
#  define VTOR_SBSEQ_LOAD(p) __atomic_load_n((p), __ATOMIC_ACQUIRE)
#  define VTOR_SBSEQ_STORE(p, v) __atomic_store_n((p), (v), __ATOMIC_RELEASE)
#  define VTOR_U32_FETCH_ADD(p, v) __atomic_fetch_add((p), (v), __ATOMIC_ACQ_REL)
#endif
/* Readers of the block cache share it where the strategy waits for a lock
 * and the compiler has the atomics below: a reader announces itself in a
 * count and steps back while a thread holds the cache alone. Without them
 * (--lock none, other compilers) a reader takes the cache alone, as the
 * writer does. */
#if VTOR_LOCK_STRATEGY != VTOR_LOCK_NONE && (defined(__GNUC__) || defined(__clang__))
#  define VTOR_SHARED_READS 1
#  define VTOR_SC_FETCH_ADD(p, v) __atomic_fetch_add((p), (v), __ATOMIC_SEQ_CST)
#  define VTOR_SC_STORE(p, v) __atomic_store_n((p), (v), __ATOMIC_SEQ_CST)
#  define VTOR_SC_LOAD(p) __atomic_load_n((p), __ATOMIC_SEQ_CST)
/* True when *p held *expected and now holds desired; else *expected takes
 * what *p holds. */
#  define VTOR_SC_CAS(p, expected, desired) \
    __atomic_compare_exchange_n((p), (expected), (desired), false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)
#  define VTOR_REL_FETCH_SUB(p, v) ((void)__atomic_fetch_sub((p), (v), __ATOMIC_RELEASE))
#  define VTOR_REL_STORE(p, v) __atomic_store_n((p), (v), __ATOMIC_RELEASE)
#  define VTOR_RELAXED_LOAD(p) __atomic_load_n((p), __ATOMIC_RELAXED)
#  define VTOR_RELAXED_STORE(p, v) __atomic_store_n((p), (v), __ATOMIC_RELAXED)
/* Lets other threads run while one waits for the cache's readers to leave. */
#  if VTOR_LOCK_STRATEGY == VTOR_LOCK_MTX
#    define VTOR_WAIT_YIELD() thrd_yield()
#  elif VTOR_LOCK_STRATEGY == VTOR_LOCK_PTHREAD
#    include <sched.h>
#    define VTOR_WAIT_YIELD() ((void)sched_yield())
#  else
#    define VTOR_WAIT_YIELD() ((void)0)
#  endif
/* One turn of a short busy wait: tells the processor that this thread only
 * polls, where it has a way to (a compiler barrier elsewhere). */
#  if defined(__x86_64__) || defined(__i386__)
#    define VTOR_CPU_RELAX() __builtin_ia32_pause()
#  elif defined(__aarch64__)
#    define VTOR_CPU_RELAX() __asm__ __volatile__("yield" ::: "memory")
#  else
#    define VTOR_CPU_RELAX() __asm__ __volatile__("" ::: "memory")
#  endif
#else
#  define VTOR_SHARED_READS 0
#endif
#define VTOR_IO_ACQUIRE(p) VTOR_WRITE_ACQUIRE(p)
#define VTOR_IO_RELEASE(p) VTOR_WRITE_RELEASE(p)

/* Marks a deliberately unused function or variable. */
#if defined(__GNUC__) || defined(__clang__)
#  define VTOR_UNUSED __attribute__((unused))
#else
#  define VTOR_UNUSED
#endif
#endif /* VTOR_LOCK_OPS_DEFINED_ */

/* One-byte flags that any thread sets or clears without a lock (the queue of
 * derived trees to rebuild), or that one thread sets and others read (the
 * writer mark, active_writer_): relaxed atomic store and load. A lock layer of
 * the application's own may define both itself. */
#ifndef VTOR_FLAG_STORE
#ifdef _MSC_VER
#  include <intrin.h>
#  pragma intrinsic(_InterlockedExchange8, _InterlockedOr8)
#  define VTOR_FLAG_STORE(p, v) ((void)_InterlockedExchange8((volatile char *)(p), (char)(v)))
#  define VTOR_FLAG_LOAD(p) ((uint8_t)_InterlockedOr8((volatile char *)(p), 0))
#elif defined(__GNUC__) || defined(__clang__)
#  define VTOR_FLAG_STORE(p, v) __atomic_store_n((p), (uint8_t)(v), __ATOMIC_RELAXED)
#  define VTOR_FLAG_LOAD(p) __atomic_load_n((p), __ATOMIC_RELAXED)
#else
#  define VTOR_FLAG_STORE(p, v) ((void)(*(p) = (uint8_t)(v)))
#  define VTOR_FLAG_LOAD(p) (*(p))
#endif
#endif

#endif /* VTOR_INTERNAL */
#if VTOR_LOCK_STRATEGY == VTOR_LOCK_MTX
/* Snapshot-lock fields that this strategy adds to vtor_db_t. */
#define VTOR_COMMIT_DRAIN_FIELDS mtx_t commit_drain_mtx; cnd_t commit_drain_cv;
#elif VTOR_LOCK_STRATEGY == VTOR_LOCK_PTHREAD
/* Snapshot-lock fields that this strategy adds to vtor_db_t. */
#define VTOR_COMMIT_DRAIN_FIELDS pthread_mutex_t commit_drain_mtx; pthread_cond_t commit_drain_cv;
#else
/* Snapshot-lock field that this strategy adds to vtor_db_t. */
#ifdef _MSC_VER
#define VTOR_COMMIT_DRAIN_FIELDS volatile long snapshot_spin;
#else
#define VTOR_COMMIT_DRAIN_FIELDS volatile int snapshot_spin;
#endif
#endif

#ifdef VTOR_INTERNAL
#ifndef VTOR_COMMIT_DRAIN_OPS_DEFINED_
#define VTOR_COMMIT_DRAIN_OPS_DEFINED_
/* The snapshot that readers enter now: the low bit of the epoch selects it. */
#define VTOR_COMMITTED_SB(db) (&(db)->committed_sb[(db)->commit_epoch & 1U])
#if VTOR_LOCK_STRATEGY == VTOR_LOCK_MTX
/* Snapshot lock: a mutex; a writer waiting for a snapshot's readers to
 * leave sleeps on the condition variable. The reader that brings a count to
 * 0 (one atomic fetch-and-subtract, so exactly one of several leaving at
 * once) broadcasts under the mutex, so no wake-up is lost. */
#ifdef _MSC_VER
#  include <intrin.h>
#  pragma intrinsic(_InterlockedCompareExchange, _InterlockedExchange, _InterlockedExchangeAdd)
#  define VTOR_QUERY_FETCH_DEC_(p) ((uint32_t)_InterlockedExchangeAdd((volatile long *)(p), -1L))
#elif defined(__GNUC__) || defined(__clang__)
#  define VTOR_QUERY_FETCH_DEC_(p) __atomic_fetch_sub((p), 1U, __ATOMIC_ACQ_REL)
#endif
#define VTOR_COMMIT_DRAIN_INIT(db) \
    do \
    { \
        (void)mtx_init(&(db)->commit_drain_mtx, mtx_plain); \
        (void)cnd_init(&(db)->commit_drain_cv); \
    } while (0)
#define VTOR_SNAPSHOT_LOCK(db) (mtx_lock(&(db)->commit_drain_mtx) == thrd_success)
#define VTOR_SNAPSHOT_UNLOCK(db) ((void)mtx_unlock(&(db)->commit_drain_mtx))
#define VTOR_SNAPSHOT_WAIT_DRAIN(db, qcp) \
    do \
    { \
        while (VTOR_QUERY_LOAD(qcp) != 0U) \
        { \
            (void)cnd_wait(&(db)->commit_drain_cv, &(db)->commit_drain_mtx); \
        } \
    } while (0)
#define VTOR_QUERY_DEC_SIG(db, qcp) \
    do \
    { \
        if (VTOR_QUERY_FETCH_DEC_(qcp) == 1U && mtx_lock(&(db)->commit_drain_mtx) == thrd_success) \
        { \
            (void)cnd_broadcast(&(db)->commit_drain_cv); \
            (void)mtx_unlock(&(db)->commit_drain_mtx); \
        } \
    } while (0)
#elif VTOR_LOCK_STRATEGY == VTOR_LOCK_PTHREAD
/* Snapshot lock: a POSIX mutex; a writer waiting for a snapshot's readers
 * to leave sleeps on the condition variable. The reader that brings a count
 * to 0 (one atomic fetch-and-subtract) broadcasts under the mutex, so no
 * wake-up is lost. */
#if defined(__GNUC__) || defined(__clang__)
#  define VTOR_QUERY_FETCH_DEC_(p) __atomic_fetch_sub((p), 1U, __ATOMIC_ACQ_REL)
#endif
#define VTOR_COMMIT_DRAIN_INIT(db) \
    do \
    { \
        (void)pthread_mutex_init(&(db)->commit_drain_mtx, NULL); \
        (void)pthread_cond_init(&(db)->commit_drain_cv, NULL); \
    } while (0)
#define VTOR_SNAPSHOT_LOCK(db) (pthread_mutex_lock(&(db)->commit_drain_mtx) == 0)
#define VTOR_SNAPSHOT_UNLOCK(db) ((void)pthread_mutex_unlock(&(db)->commit_drain_mtx))
#define VTOR_SNAPSHOT_WAIT_DRAIN(db, qcp) \
    do \
    { \
        while (VTOR_QUERY_LOAD(qcp) != 0U) \
        { \
            (void)pthread_cond_wait(&(db)->commit_drain_cv, &(db)->commit_drain_mtx); \
        } \
    } while (0)
#define VTOR_QUERY_DEC_SIG(db, qcp) \
    do \
    { \
        if (VTOR_QUERY_FETCH_DEC_(qcp) == 1U && pthread_mutex_lock(&(db)->commit_drain_mtx) == 0) \
        { \
            (void)pthread_cond_broadcast(&(db)->commit_drain_cv); \
            (void)pthread_mutex_unlock(&(db)->commit_drain_mtx); \
        } \
    } while (0)
#elif VTOR_LOCK_STRATEGY == VTOR_LOCK_SPIN
/* Snapshot lock: a spin lock (always acquired). A writer waiting for a
 * snapshot's readers to leave releases and retakes the lock between checks. */
#ifdef _MSC_VER
#  include <intrin.h>
#  pragma intrinsic(_InterlockedCompareExchange, _InterlockedExchange, _InterlockedExchangeAdd)
static inline int vtor_snapshot_spin_acquire_(volatile long *p)
{
    while (_InterlockedCompareExchange(p, 1L, 0L) != 0L)
    {
    }
    return 1;
}
#  define VTOR_COMMIT_DRAIN_INIT(db) ((void)((db)->snapshot_spin = 0L))
#  define VTOR_SNAPSHOT_LOCK(db) vtor_snapshot_spin_acquire_(&(db)->snapshot_spin)
#  define VTOR_SNAPSHOT_UNLOCK(db) ((void)_InterlockedExchange(&(db)->snapshot_spin, 0L))
#elif defined(__GNUC__) || defined(__clang__)
static inline int vtor_snapshot_spin_acquire_(volatile int *p)
{
    while (__atomic_exchange_n(p, 1, __ATOMIC_ACQUIRE) != 0)
    {
    }
    return 1;
}
#  define VTOR_COMMIT_DRAIN_INIT(db) ((void)((db)->snapshot_spin = 0))
#  define VTOR_SNAPSHOT_LOCK(db) vtor_snapshot_spin_acquire_(&(db)->snapshot_spin)
#  define VTOR_SNAPSHOT_UNLOCK(db) __atomic_store_n(&(db)->snapshot_spin, 0, __ATOMIC_RELEASE)
#endif
#define VTOR_SNAPSHOT_WAIT_DRAIN(db, qcp) \
    do \
    { \
        while (VTOR_QUERY_LOAD(qcp) != 0U) \
        { \
            VTOR_SNAPSHOT_UNLOCK(db); \
            (void)VTOR_SNAPSHOT_LOCK(db); \
        } \
    } while (0)
#define VTOR_QUERY_DEC_SIG(db, qcp) VTOR_QUERY_DEC((qcp))
#else
/* Snapshot lock without waiting: one test-and-set, false when it is held.
 * Readers and the writer are expected never to overlap, so nothing waits for
 * readers to drain. */
#ifdef _MSC_VER
#  include <intrin.h>
#  pragma intrinsic(_InterlockedCompareExchange, _InterlockedExchange, _InterlockedExchangeAdd)
#  define VTOR_COMMIT_DRAIN_INIT(db) ((void)((db)->snapshot_spin = 0L))
#  define VTOR_SNAPSHOT_LOCK(db) (_InterlockedCompareExchange(&(db)->snapshot_spin, 1L, 0L) == 0L)
#  define VTOR_SNAPSHOT_UNLOCK(db) ((void)_InterlockedExchange(&(db)->snapshot_spin, 0L))
#elif defined(__GNUC__) || defined(__clang__)
#  define VTOR_COMMIT_DRAIN_INIT(db) ((void)((db)->snapshot_spin = 0))
#  define VTOR_SNAPSHOT_LOCK(db) (__atomic_exchange_n(&(db)->snapshot_spin, 1, __ATOMIC_ACQUIRE) == 0)
#  define VTOR_SNAPSHOT_UNLOCK(db) __atomic_store_n(&(db)->snapshot_spin, 0, __ATOMIC_RELEASE)
#endif
#define VTOR_SNAPSHOT_WAIT_DRAIN(db, qcp) \
    do \
    { \
        (void)(db); \
        (void)(qcp); \
    } while (0)
#define VTOR_QUERY_DEC_SIG(db, qcp) VTOR_QUERY_DEC((qcp))
#endif
#endif /* VTOR_COMMIT_DRAIN_OPS_DEFINED_ */

#endif /* VTOR_INTERNAL */
/* 8-byte alignment of the handle's block buffers. */
#if defined(__GNUC__) || defined(__clang__)
#  define VTOR_ALIGN_8 __attribute__((aligned(8)))
#elif defined(_MSC_VER)
#  define VTOR_ALIGN_8 __pragma(warning(suppress:4324)) __declspec(align(8))
#else
#  define VTOR_ALIGN_8
#endif

#endif /* VTOR_WRITER_LOCK_T_DEFINED */
