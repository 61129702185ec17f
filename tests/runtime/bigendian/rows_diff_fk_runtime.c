/* The differential row test against SQLite on the schema with indexes and
 * every ON DELETE action, for the big-endian run (whose list gives no compile
 * definitions): no chain of CASCADE deletes among a few hundred rows comes
 * near the raised depth. */
#define DT_ADAPTER "diff_fk.h"
#define VTOR_CASCADE_MAX_DEPTH 64
#include "../rows/diff_test.c"
