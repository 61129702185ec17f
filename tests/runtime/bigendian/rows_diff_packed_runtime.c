/* The differential row test against SQLite on the packed-row schema, for the
 * big-endian run (whose list gives no compile definitions). */
#define DT_ADAPTER "diff_packed.h"
#include "../rows/diff_test.c"
