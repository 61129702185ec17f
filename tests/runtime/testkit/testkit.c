/*
 * Runs the selected test cases one after another and turns their failed checks into an exit code.
 * The check functions compare values and hand mismatches to tk_fail_, which prints them and raises
 * a shared counter. tk_run clears that counter before each case and reads it afterwards to decide
 * the verdict.
 */
#include "testkit.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

static unsigned tk_failures_;

unsigned tk_case_failures(void)
{
    return tk_failures_;
}

void tk_fail_(const char *file, int line, const char *fmt, ...)
{
    va_list ap;
    tk_failures_++;
    fprintf(stdout, "%s:%d: failure: ", file, line);
    va_start(ap, fmt);
    vfprintf(stdout, fmt, ap);
    va_end(ap);
    fputc('\n', stdout);
    fflush(stdout);
}

bool tk_check_(bool ok, const char *expr, const char *file, int line)
{
    if (!ok)
    {
        /* The expression text goes through "%s" because a condition such as a % d == 0 would
           otherwise be parsed as a format. */
        tk_fail_(file, line, "%s", expr);
    }
    return ok;
}

bool tk_check_eq_i_(intmax_t a, intmax_t b, const char *ea, const char *eb, const char *file, int line)
{
    if (a != b)
    {
        tk_fail_(file, line, "%s == %s (%jd vs %jd)", ea, eb, a, b);
    }
    return a == b;
}

bool tk_check_eq_u_(uintmax_t a, uintmax_t b, const char *ea, const char *eb, const char *file, int line)
{
    if (a != b)
    {
        tk_fail_(file, line, "%s == %s (%ju vs %ju)", ea, eb, a, b);
    }
    return a == b;
}

bool tk_check_mem_(const void *a, const void *b, size_t n, const char *ea, const char *eb, const char *file,
                   int line)
{
    const unsigned char *pa = a;
    const unsigned char *pb = b;
    for (size_t i = 0; i < n; i++)
    {
        if (pa[i] != pb[i])
        {
            tk_fail_(file, line, "%s and %s differ at byte %zu of %zu (0x%02X vs 0x%02X)", ea, eb, i, n, pa[i], pb[i]);
            /* Stops at the first differing byte, so one bad buffer counts as one failure; n of 0
               passes. */
            return false;
        }
    }
    return true;
}

int tk_run(int argc, char **argv, const tk_case_t *cases, size_t count)
{
    const char *filter = argc > 1 ? argv[1] : NULL;
    unsigned passed = 0;
    unsigned failed = 0;
    for (size_t i = 0; i < count; i++)
    {
        if (filter != NULL && strstr(cases[i].name, filter) == NULL)
        {
            continue;
        }
        fprintf(stdout, "[ RUN      ] %s\n", cases[i].name);
        /* Flushed before the case runs so that its name is already out if the case crashes. */
        fflush(stdout);
        tk_failures_ = 0;
        cases[i].fn();
        if (tk_failures_ == 0)
        {
            passed++;
            fprintf(stdout, "[       OK ] %s\n", cases[i].name);
        }
        else
        {
            failed++;
            fprintf(stdout, "[  FAILED  ] %s\n", cases[i].name);
        }
        fflush(stdout);
    }
    fprintf(stdout, "%u passed, %u failed\n", passed, failed);
    /* A filter that selects nothing returns 1, so a mistyped name cannot pass as success. */
    if (passed + failed == 0)
    {
        fprintf(stdout, "no test case matched\n");
        return 1;
    }
    return failed == 0 ? 0 : 1;
}
