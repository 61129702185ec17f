/* The public types header alone, with every column kind, is valid C, and the
 * null-bit macros address the right bits. */
#include "types.h"
#include <string.h>
int main(void)
{
    vtor_all_kinds_row_t r;
    vtor_plain_row_t p;
    memset(&r, 0, sizeof r);
    memset(&p, 0, sizeof p);
    if (sizeof r._null_bits != 2U) return 1;
    vtor_all_kinds_set_null_raw(&r);
    if (r._null_bits[1] != 0x10U) return 2; /* the 13th nullable column: byte 1, bit 4 */
    if (!vtor_all_kinds_is_null_raw(&r) || vtor_all_kinds_is_null_name(&r)) return 3;
    vtor_all_kinds_set_null_s0(&r);
    vtor_all_kinds_clear_null_raw(&r);
    if (r._null_bits[0] != 0x01U || r._null_bits[1] != 0U) return 4;
    if (sizeof r.raw != 20U || sizeof r.raw_len != 8U || sizeof r.name != 8U || sizeof r.arr != 12U) return 5;
    if (VTOR_TABLE_NONE != 0xFFFFu || VTOR_ERR_CONSTRAINT != -9 || VTOR_NEEDS_FORMATTING != -11) return 6;
    p.id = 1U;
    return p.id == 1U ? 0 : 7;
}
