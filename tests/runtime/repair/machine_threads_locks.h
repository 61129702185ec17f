/* Force-included first into every file of the repair threads test: the
 * runtime's POSIX mutexes become error-checking ones, and an unlock that
 * fails (the calling thread does not hold the lock) or a lock its own holder
 * takes again stops the test at once. */
#ifndef MACHINE_THREADS_LOCKS_H
#define MACHINE_THREADS_LOCKS_H

#ifndef _POSIX_C_SOURCE
#define _POSIX_C_SOURCE 200809L
#endif
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

static inline int mt_mutex_init_(pthread_mutex_t *m)
{
    pthread_mutexattr_t a;
    int rc;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ERRORCHECK);
    rc = pthread_mutex_init(m, &a);
    pthread_mutexattr_destroy(&a);
    return rc;
}

static inline int mt_mutex_lock_(pthread_mutex_t *m)
{
    int rc = pthread_mutex_lock(m);
    if (rc == EDEADLK)
    {
        fprintf(stderr, "a thread took a lock it already holds\n");
        abort();
    }
    return rc;
}

static inline int mt_mutex_unlock_(pthread_mutex_t *m)
{
    int rc = pthread_mutex_unlock(m);
    if (rc != 0)
    {
        fprintf(stderr, "a lock was released by a thread that does not hold it\n");
        abort();
    }
    return rc;
}

#define pthread_mutex_init(m, a) mt_mutex_init_(m)
#define pthread_mutex_lock(m) mt_mutex_lock_(m)
#define pthread_mutex_unlock(m) mt_mutex_unlock_(m)

#endif /* MACHINE_THREADS_LOCKS_H */
