#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "core/emit/CNameHelper.hpp"
#include "core/model/SchemaModel.hpp"
#include "emit/runtime/RuntimeEmitter.hpp"
#include "emit/EmitTestModel.hpp"
#include "emit/EmitText.hpp"

using namespace vantorel;
using vantorel::testing::SmallRuntimeConfig;
using vantorel::testing::Count;
using vantorel::testing::Lf;

namespace {

std::string VerifyText(const SchemaModel& model) {
    RuntimeEmitter e(model.Tables, SmallRuntimeConfig(), false);
    e.EmitIndexVerifyStep();
    return Lf(e.Writer.ToString());
}

// Column names chosen to be the names a careless emitter would give its own
// locals (the key column's value, the primary key, the row, the status...).
const char* kClashing = R"(
CREATE TABLE Ledger (
    Id UINT32 PRIMARY KEY,
    Pk UINT32 NOT NULL,
    Problem INT16 NOT NULL,
    PairDone UINT8 NOT NULL,
    Row DOUBLE NOT NULL,
    PrevKl UINT16,
    Code CHAR[6] NOT NULL,
    Tags UINT8[3] NOT NULL
);
CREATE TABLE Other (Id UINT16 PRIMARY KEY, V INT8);
CREATE UNIQUE INDEX ByPk ON Ledger (Pk, Problem);
CREATE INDEX ByPairDone ON Ledger (PairDone);
CREATE UNIQUE INDEX ByRow ON Ledger (Row);
CREATE UNIQUE INDEX ByPrevKl ON Ledger (PrevKl);
CREATE UNIQUE INDEX ByCode ON Ledger (Code, Tags);
CREATE UNIQUE INDEX ByV ON Other (V);
)";

} // namespace

// No unique index: the phase ends at its first call.
TEST(RuntimeEmitterRepairVerify, WithoutUniqueIndexesThePhaseEndsAtOnce) {
    const std::string text = VerifyText(SchemaModel::Build(
        "CREATE TABLE T (Id UINT8 PRIMARY KEY, V INT8 NOT NULL);\nCREATE INDEX ByV ON T (V);"));
    EXPECT_NE(text.find("static vtor_status_t vtor_repair_index_verify_step_(vtor_db_t *db)\n{\n"
                        "    db->repair_phase = (uint8_t)VTOR_REPAIR_PHASE_DONE;\n    return VTOR_OK;\n}\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("switch"), std::string::npos);
    EXPECT_EQ(text.find("VTOR_HOLE_"), std::string::npos);
}

// One case per unique index, in schema order, numbered from 0; non-unique
// indexes are not verified.
TEST(RuntimeEmitterRepairVerify, OneCasePerUniqueIndexInSchemaOrder) {
    const std::string text = VerifyText(SchemaModel::Build(kClashing));
    EXPECT_EQ(text.find("VTOR_HOLE_"), std::string::npos);
    EXPECT_EQ(text.find("#include"), std::string::npos);
    EXPECT_NE(text.find("    if (db->repair_verify_table_idx >= 5U)\n"), std::string::npos);
    const char* order[] = {"    case 0U:\n    {\n        // (Ledger, ByPk)\n        vtor_index_ledger_bypk_iter_t L_it;\n",
                           "    case 1U:\n    {\n        // (Ledger, ByRow)\n",
                           "    case 2U:\n    {\n        // (Ledger, ByPrevKl)\n",
                           "    case 3U:\n    {\n        // (Ledger, ByCode)\n",
                           "    case 4U:\n    {\n        // (Other, ByV)\n"};
    size_t last = 0;
    for (const char* c : order) {
        const size_t at = text.find(c);
        ASSERT_NE(at, std::string::npos) << c;
        EXPECT_LT(last, at) << c;
        last = at;
    }
    EXPECT_EQ(Count(text, "    case "), 5u);
    EXPECT_EQ(text.find("ByPairDone"), std::string::npos);
    EXPECT_LT(last, text.find("    default:\n        L_pair_done = true;\n        break;\n    }\n"));
    EXPECT_NE(text.find("L_root_off = (uint16_t)(offsetof(vtor_superblock_t, index_roots) + "
                        "(size_t)VTOR_IDX_OTHER_BYV * sizeof(vtor_block_ref_t));"),
              std::string::npos);
}

// Key columns are read back with their types; only a pair whose key columns
// are all NOT NULL scalars (no CHAR, no array) is compared with the row, and a
// NaN equals a NaN there.
TEST(RuntimeEmitterRepairVerify, KeyLocalsAndTheRowComparison) {
    const std::string text = VerifyText(SchemaModel::Build(kClashing));
    EXPECT_NE(text.find("            uint32_t K_pk = 0;\n            int16_t K_problem = 0;\n"
                        "            uint32_t L_pk = (uint32_t)0;\n            vtor_ledger_row_t L_row;\n"
                        "            L_st = vtor_index_ledger_bypk_scan_next(&L_txn, &L_it, &K_pk, &K_problem, &L_pk);\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("            if (L_row.pk != K_pk || L_row.problem != K_problem)\n"), std::string::npos);
    EXPECT_NE(text.find("            if ((L_row.row != K_row && (L_row.row == L_row.row || K_row == K_row)))\n"),
              std::string::npos);
    // Nullable, CHAR and array keys: declared, passed, never compared.
    EXPECT_NE(text.find("            uint16_t K_prev_kl = 0;\n            bool K_prev_kl_Null = false;\n"),
              std::string::npos);
    EXPECT_NE(text.find("(&L_txn, &L_it, &K_prev_kl, &K_prev_kl_Null, &L_pk);"), std::string::npos);
    EXPECT_NE(text.find("            char K_code[6U];\n            uint8_t K_tags[3U];\n"), std::string::npos);
    EXPECT_NE(text.find("(&L_txn, &L_it, K_code, K_tags, &L_pk);"), std::string::npos);
    EXPECT_EQ(text.find("L_row.prev_kl"), std::string::npos);
    EXPECT_EQ(text.find("L_row.code"), std::string::npos);
    EXPECT_EQ(Count(text, "            if (L_row.") + Count(text, "            if ((L_row."), 2u);
    // Every entry's row is fetched by the primary key the index gave.
    EXPECT_EQ(Count(text, "L_st = vtor_ledger_get(&L_txn, L_pk, &L_row);"), 4u);
    EXPECT_EQ(Count(text, "L_st = vtor_other_get(&L_txn, L_pk, &L_row);"), 1u);
}

// No local of the function can be a column's C name, whatever the columns
// are called.
TEST(RuntimeEmitterRepairVerify, LocalsNeverTakeAColumnName) {
    const SchemaModel model = SchemaModel::Build(kClashing);
    const std::string text = VerifyText(model);
    std::set<std::string> columns;
    for (const TableDef& t : model.Tables)
        for (const ColumnDef& c : t.Columns) columns.insert(CNameHelper::CName(c.Name));
    const std::regex decl(R"(\n +(?:[a-z_0-9]+_t|bool|char|int|float|double) \*?([A-Za-z_][A-Za-z_0-9]*)( =|\[|;))");
    std::set<std::string> locals;
    for (std::sregex_iterator it(text.begin(), text.end(), decl), end; it != end; ++it) locals.insert((*it)[1]);
    EXPECT_GE(locals.size(), 12u);
    for (const std::string& l : locals) EXPECT_EQ(columns.count(l), 0u) << l;
    for (const char* l : {"L_pk", "L_row", "L_problem", "L_pair_done", "K_pk", "K_problem", "K_row"})
        EXPECT_EQ(locals.count(l), 1u) << l;
}
