/* The table-API test on the runtime's own format, restart and transactions,
 * for the big-endian run (whose list gives no compile definitions). */
#define TABLES_ON_RUNTIME
#include "../tables/tables_api_test.c"
