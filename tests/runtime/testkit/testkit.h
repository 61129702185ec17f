/* A small test runner for the C tests of the runtime.
 *
 *     static void test_something(void) { TK_CHECK_EQ(1 + 1, 2); }
 *     TK_MAIN(TK_CASE(test_something))
 *
 * Every case runs in order (an optional argument selects the cases whose name
 * contains it); a failed check is printed with file and line and the case
 * goes on, a failed TK_REQUIRE leaves the case. The run ends with
 * "N passed, N failed" and exits non-zero when a case failed.
 */
#ifndef TESTKIT_H
#define TESTKIT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

typedef struct
{
    const char *name;
    void (*fn)(void);
} tk_case_t;

bool tk_check_(bool ok, const char *expr, const char *file, int line);
bool tk_check_eq_i_(intmax_t a, intmax_t b, const char *ea, const char *eb, const char *file, int line);
bool tk_check_eq_u_(uintmax_t a, uintmax_t b, const char *ea, const char *eb, const char *file, int line);
bool tk_check_mem_(const void *a, const void *b, size_t n, const char *ea, const char *eb, const char *file,
                   int line);
void tk_fail_(const char *file, int line, const char *fmt, ...);
/* Number of failed checks so far in the running case. */
unsigned tk_case_failures(void);
int tk_run(int argc, char **argv, const tk_case_t *cases, size_t count);

#define TK_CHECK(cond) ((void)tk_check_((cond) ? true : false, #cond, __FILE__, __LINE__))
#define TK_CHECK_EQ(a, b) ((void)tk_check_eq_i_((intmax_t)(a), (intmax_t)(b), #a, #b, __FILE__, __LINE__))
#define TK_CHECK_EQ_U(a, b) ((void)tk_check_eq_u_((uintmax_t)(a), (uintmax_t)(b), #a, #b, __FILE__, __LINE__))
#define TK_CHECK_MEM(a, b, n) ((void)tk_check_mem_((a), (b), (n), #a, #b, __FILE__, __LINE__))
#define TK_FAIL(...) tk_fail_(__FILE__, __LINE__, __VA_ARGS__)
#define TK_REQUIRE(cond)                                                                                               \
    do                                                                                                                 \
    {                                                                                                                  \
        if (!tk_check_((cond) ? true : false, #cond, __FILE__, __LINE__))                                             \
        {                                                                                                              \
            return;                                                                                                    \
        }                                                                                                              \
    } while (0)

/* The tests' reproducible random numbers: one xorshift64 step of *state
 * (seeded non-zero), which it returns. */
static inline uint64_t tk_xorshift64(uint64_t *state)
{
    uint64_t x = *state;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    *state = x;
    return x;
}

/* A number below n (n > 0) from the generator whose state is *state. */
static inline uint32_t tk_rnd(uint64_t *state, uint32_t n)
{
    return (uint32_t)(tk_xorshift64(state) % n);
}

#define TK_CASE(fn) {#fn, fn}
#define TK_MAIN(...)                                                                                                   \
    int main(int argc, char **argv)                                                                                    \
    {                                                                                                                  \
        static const tk_case_t tk_cases_[] = {__VA_ARGS__};                                                            \
        return tk_run(argc, argv, tk_cases_, sizeof tk_cases_ / sizeof tk_cases_[0]);                                  \
    }

#endif /* TESTKIT_H */
