/* query/like.c: the LIKE matcher of named queries (in vtor_queries.c, after
 * query/values.c).
 * Holes: none. */
#include "query/values.c"
/* VTOR_TEMPLATE_BODY */

/* Bytes of the character at s[i]: a UTF-8 lead byte with the continuation
 * bytes that follow it (never beyond n), any other byte alone. */
static VTOR_UNUSED inline size_t vtor_like_char_len_(const char *s, size_t i, size_t n)
{
    size_t j = i + 1U;
    if ((unsigned char)s[i] >= 0xC0U)
    {
        while (j < n && ((unsigned char)s[j] & 0xC0U) == 0x80U)
        {
            j++;
        }
    }
    return j - i;
}

/* Whether the whole value matches the whole pattern; both are read only
 * within their lengths. '%' matches any run of characters (also none), '_'
 * exactly one character, every other character itself, byte for byte (case
 * sensitive). No recursion: one backtracking point, the last '%' seen, and
 * the value position it was last tried at, so the work stays within
 * pattern length times value length whatever the pattern holds. */
static VTOR_UNUSED bool vtor_like_match(const char *pattern, size_t pattern_len, const char *value, size_t value_len)
{
    size_t p = 0U;
    size_t v = 0U;
    size_t star_p = 0U;
    size_t star_v = 0U;
    bool have_star = false;
    while (v < value_len)
    {
        if (p < pattern_len && pattern[p] == '%')
        {
            p++;
            star_p = p;
            star_v = v;
            have_star = true;
            continue;
        }
        if (p < pattern_len)
        {
            size_t vc = vtor_like_char_len_(value, v, value_len);
            if (pattern[p] == '_')
            {
                p++;
                v += vc;
                continue;
            }
            size_t pc = vtor_like_char_len_(pattern, p, pattern_len);
            if (pc == vc && memcmp(pattern + p, value + v, pc) == 0)
            {
                p += pc;
                v += vc;
                continue;
            }
        }
        if (!have_star)
        {
            return false;
        }
        star_v += vtor_like_char_len_(value, star_v, value_len);
        v = star_v;
        p = star_p;
    }
    while (p < pattern_len && pattern[p] == '%')
    {
        p++;
    }
    return p == pattern_len;
}
