/* A VARBINARY value longer than its column is refused with VTOR_ERR_PARAM by
 * every write that stores a row, and leaves the table as it was; a value of
 * exactly the column's length is stored whole; a NULL value's length is not
 * looked at. */
#include "rows_db.h"

#include <stdio.h>

#include "testkit.h"

static vtor_plain_row_t plain_row(int32_t id, uint64_t len, uint8_t fill)
{
    vtor_plain_row_t r;
    memset(&r, 0, sizeof(r));
    r.id = id;
    r.data_len = len;
    memset(r.data, fill, sizeof(r.data));
    return r;
}

static void expect_plain(int32_t id, uint64_t len, uint8_t fill)
{
    vtor_plain_row_t got;
    uint8_t want[sizeof(got.data)];
    TK_REQUIRE(vtor_plain_get_auto(&rows_db, id, &got) == VTOR_OK);
    TK_CHECK_EQ_U(got.data_len, len);
    memset(want, fill, sizeof(want));
    TK_CHECK_MEM(got.data, want, (size_t)len);
}

static void test_overlong_value_is_refused(void)
{
    /* One past the column, far past it, and a length whose low bits fit. */
    static const uint64_t lengths[] = {201U, 4096U, UINT64_C(0x100000000) + 10U};
    size_t i;
    vtor_plain_row_t r;
    vtor_plain_row_t got;
    TK_REQUIRE(rows_format(NULL, 5U) == VTOR_OK);
    r = plain_row(1, 200U, 0xA1U);
    TK_REQUIRE(vtor_plain_insert_auto(&rows_db, &r) == VTOR_OK);
    for (i = 0U; i < sizeof lengths / sizeof lengths[0]; i++)
    {
        r = plain_row(2, lengths[i], 0xB2U);
        TK_CHECK_EQ(vtor_plain_insert_auto(&rows_db, &r), VTOR_ERR_PARAM);
        TK_CHECK_EQ(vtor_plain_upsert_auto(&rows_db, &r), VTOR_ERR_PARAM);
        TK_CHECK_EQ(vtor_plain_get_auto(&rows_db, 2, &got), VTOR_ERR_NOT_FOUND);
        r = plain_row(1, lengths[i], 0xC3U);
        TK_CHECK_EQ(vtor_plain_update_auto(&rows_db, &r), VTOR_ERR_PARAM);
        TK_CHECK_EQ(vtor_plain_upsert_auto(&rows_db, &r), VTOR_ERR_PARAM);
        expect_plain(1, 200U, 0xA1U);
    }
    TK_REQUIRE(rows_open(NULL) == VTOR_OK);
    expect_plain(1, 200U, 0xA1U);
    TK_CHECK_EQ(vtor_plain_get_auto(&rows_db, 2, &got), VTOR_ERR_NOT_FOUND);
}

static void test_nullable_columns(void)
{
    vtor_wide_row_t r;
    vtor_wide_row_t got;
    TK_REQUIRE(rows_format(NULL, 6U) == VTOR_OK);
    memset(&r, 0, sizeof(r));
    r.id = 7U;
    r.blob_len = 16U;
    r.tail_len = 4U;
    TK_CHECK_EQ(vtor_wide_insert_auto(&rows_db, &r), VTOR_ERR_PARAM);
    r.tail_len = 3U;
    r.blob_len = 17U;
    TK_CHECK_EQ(vtor_wide_insert_auto(&rows_db, &r), VTOR_ERR_PARAM);
    /* NULL: the length field is not the value's. */
    vtor_wide_set_null_blob(&r);
    TK_CHECK_EQ(vtor_wide_insert_auto(&rows_db, &r), VTOR_OK);
    TK_REQUIRE(vtor_wide_get_auto(&rows_db, 7U, &got) == VTOR_OK);
    TK_CHECK(vtor_wide_is_null_blob(&got));
    TK_CHECK_EQ_U(got.tail_len, 3U);
}

TK_MAIN(TK_CASE(test_overlong_value_is_refused), TK_CASE(test_nullable_columns))
