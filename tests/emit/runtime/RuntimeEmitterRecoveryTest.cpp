/*
 * Runs the runtime emitter's init and recovery step and checks the C text it writes, without
 * compiling it. InitText builds the text for one setting of the migrations flag, and ExpectInOrder
 * walks it for markers that must follow one another. Searches expecting npos cover what must be
 * absent in that mode.
 */
#include <gtest/gtest.h>

#include "emit/runtime/RuntimeEmitter.hpp"
#include "emit/EmitTestModel.hpp"

using namespace vantorel;
using vantorel::testing::SmallRuntimeConfig;

namespace {

std::string InitText(bool migrations) {
    RuntimeEmitter e({}, SmallRuntimeConfig(), migrations);
    e.EmitInitAndRecovery();
    std::string out;
    // Carriage returns are dropped so that a pattern holding "\n" matches whichever line ending
    // the writer used.
    for (char c : e.Writer.ToString())
        if (c != '\r') out += c;
    return out;
}

// Each search starts where the previous match began, not after its end, so neighbouring items may
// overlap and the same item listed twice would match one place. A failed ASSERT leaves only this
// helper; the calling test goes on.
void ExpectInOrder(const std::string& text, std::initializer_list<const char*> items) {
    size_t pos = 0;
    for (const char* item : items) {
        const size_t at = text.find(item, pos);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << item;
        pos = at;
    }
}

} // namespace

// Recovery first, then formatting, the schema check, vtor_init_common and
// the public entry points; no hole or prelude left in the text.
TEST(RuntimeEmitterRecovery, WritesRecoveryThenInitialisation) {
    const std::string text = InitText(false);
    ExpectInOrder(text, {"static vtor_status_t vtor_recovery_stamp_all_roots_(",
                         "static vtor_status_t vtor_recovery_stamp_marker_stacks_(",
                         "static void vtor_recover_seq_high_water_(", "static vtor_status_t vtor_format_internal_(",
                         "static vtor_status_t vtor_validate_schema_identity(const vtor_db_t *db)",
                         "static vtor_status_t vtor_init_common(vtor_db_t *db,", "if (validate_schema) {",
                         "vtor_status_t vtor_init(vtor_db_t *db,", "vtor_init_common(db, read_fn, erase_fn, write_fn, "
                                                                    "io_ctx, corruption_fn, true);",
                         "vtor_status_t vtor_format(vtor_db_t *db,"});
    EXPECT_EQ(text.find("vtor_init_unchecked"), std::string::npos);
    EXPECT_EQ(text.find("VTOR_HOLE_"), std::string::npos);
    EXPECT_EQ(text.find("#include"), std::string::npos);
}

// With migrations the migration code supplies vtor_init: this text offers a
// public vtor_init_common and vtor_init_unchecked, which skips the check.
TEST(RuntimeEmitterRecovery, MigrationModeWritesTheUncheckedEntry) {
    const std::string text = InitText(true);
    EXPECT_EQ(text.find("static vtor_status_t vtor_init_common("), std::string::npos);
    // The leading newline ties the match to the start of a line, so a static definition cannot
    // satisfy it.
    ExpectInOrder(text, {"\nvtor_status_t vtor_init_common(vtor_db_t *db,",
                         "vtor_status_t vtor_init_unchecked(vtor_db_t *db,",
                         "vtor_init_common(db, read_fn, erase_fn, write_fn, io_ctx, corruption_fn, false);",
                         "vtor_status_t vtor_format(vtor_db_t *db,"});
    // The parenthesis after vtor_init keeps vtor_init_common and vtor_init_unchecked from
    // matching.
    EXPECT_EQ(text.find("vtor_status_t vtor_init(vtor_db_t"), std::string::npos);
    EXPECT_EQ(text.find("VTOR_HOLE_"), std::string::npos);
}
