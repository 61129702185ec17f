/*
 * Checks the C header and source emitted for whole tables: the declared API, insert with its
 * automatic key, range tests and parent lookups, get, and the choice between struct storage and
 * the packed form. Fixture parses the schema text into a SchemaModel, and a test asks it for the
 * text of a table by index. The emitted code uses the same index as the table's slot in the
 * superblock arrays, so the order of the CREATE TABLE statements matters to the expected strings.
 * Where the order of emitted steps counts, the tests compare the positions that find returns.
 */
#include <gtest/gtest.h>

#include <string>

#include "emit/EmitText.hpp"
#include "core/model/Errors.hpp"
#include "core/model/SchemaModel.hpp"
#include "emit/driver/EmittedFile.hpp"
#include "emit/tables/TableEmitter.hpp"

using namespace vantorel;
using namespace vantorel::testing;

namespace {

// The columns are picked for their bounds and keys. Level's upper bound is the INT64 maximum and
// Wide's the UINT64 maximum, Small starts at 0, Frac has fractional bounds and Temp is a float.
// SignedKeys has a signed key with one nullable and one NOT NULL reference, and Third stands at
// index 2 with a 64-bit unsigned key.
const char* kSchema = R"(
CREATE TABLE SensorLog (
    Id UINT32 PRIMARY KEY,
    Level INT64 NOT NULL RANGE(-9007199254740993, 9223372036854775807),
    Temp FLOAT RANGE(-40.5, 125),
    Small UINT8 NOT NULL RANGE(0, 200),
    Frac INT16 NOT NULL RANGE(1.5, 10.5)
);
CREATE TABLE SignedKeys (
    Key INT32 PRIMARY KEY,
    Log UINT32 REFERENCES SensorLog(Id),
    Must UINT32 NOT NULL REFERENCES SensorLog(Id)
);
CREATE TABLE Third (
    Id UINT64 PRIMARY KEY,
    Wide UINT64 NOT NULL RANGE(1, 18446744073709551615)
);
)";

struct Fixture {
    SchemaModel model = SchemaModel::Build(kSchema);
    // The reference points into model and is valid as long as the fixture lives.
    const TableDef& T(size_t i) const { return model.Tables[i]; }
    // The emitter needs the whole table list besides the table itself: the code of SignedKeys, for
    // example, calls the get function of its parent SensorLog.
    std::string Source(size_t i) const { return Lf(TableEmitter::EmitSource(T(i), model.Tables)); }
    std::string Header(size_t i) const { return Lf(TableEmitter::EmitHeader(T(i))); }
};

} // namespace

TEST(TableEmitter, HeaderDeclaresTheTableApiWithDocsAndRoutesItsBlocks) {
    Fixture f;
    const std::string h = f.Header(0);
    EXPECT_NE(h.find(" * @brief Insert a row into 'SensorLog'.\n"), std::string::npos);
    EXPECT_NE(h.find("vtor_status_t vtor_sensor_log_insert(vtor_txn_t *txn, const vtor_sensor_log_row_t *row);\n"),
              std::string::npos);
    EXPECT_NE(h.find("vtor_status_t vtor_sensor_log_get(vtor_txn_t *txn, uint32_t id, vtor_sensor_log_row_t "
                     "*out_row);\n"),
              std::string::npos);
    // The _auto forms take the database handle where the plain forms take a transaction.
    EXPECT_NE(h.find("vtor_status_t vtor_sensor_log_insert_auto(vtor_db_t *db, const vtor_sensor_log_row_t *row);"),
              std::string::npos);
    EXPECT_NE(h.find("vtor_status_t vtor_sensor_log_get_auto(vtor_db_t *db, uint32_t id, vtor_sensor_log_row_t "
                     "*out_row);"),
              std::string::npos);
    EXPECT_NE(h.find("vtor_status_t vtor_sensor_log_scan_open(vtor_txn_t *txn, vtor_sensor_log_iter_t *iter);\n"
                     "vtor_status_t vtor_sensor_log_scan_desc_open(vtor_txn_t *txn, vtor_sensor_log_iter_t *iter);\n"
                     "vtor_status_t vtor_sensor_log_scan_next(vtor_txn_t *txn, vtor_sensor_log_iter_t *iter, "
                     "vtor_sensor_log_row_t *out_row);\n"),
              std::string::npos);
    // An unsigned key documents auto-increment, a signed one that 0 is a key.
    EXPECT_NE(h.find("or 0 for auto-increment)."), std::string::npos);
    EXPECT_NE(f.Header(1).find("All primary key values (including 0) are valid."), std::string::npos);
    EXPECT_EQ(f.Header(1).find("auto-increment"), std::string::npos);

    // The split separates the public declarations from the Detail and Internal blocks. The
    // iterator struct belongs to Detail, while the repair function must stay out of the public
    // part.
    auto s = EmittedFile::SplitSections(h);
    EXPECT_NE(s.Detail.find("vtor_raw_iter_t _raw;"), std::string::npos);
    EXPECT_NE(s.Detail.find("} vtor_sensor_log_iter_t;"), std::string::npos);
    EXPECT_NE(s.Internal.find("vtor_status_t vtor_sensor_log_repair_delete_by_key_(vtor_db_t *db, const uint8_t "
                              "*key, uint8_t klen);"),
              std::string::npos);
    EXPECT_EQ(s.Public.find("repair_delete_by_key_"), std::string::npos);
    EXPECT_EQ(Count(h, "#ifdef VTOR_DETAIL"), 1u);
    EXPECT_EQ(Count(h, "#ifdef VTOR_INTERNAL"), 1u);
}

TEST(TableEmitter, SourceFollowsTheDefinitionOrderAndSharesItsHelperOnce) {
    Fixture f;
    const std::string s0 = f.Source(0);
    const std::string s1 = f.Source(1);
    // Every part opens with the include; only the first carries the helper.
    EXPECT_EQ(s0.rfind("#include <string.h>\n\n", 0), 0u);
    EXPECT_EQ(s1.rfind("#include <string.h>\n\n", 0), 0u);
    EXPECT_EQ(Count(s0, "vtor_table_txn_is_writer_(const vtor_txn_t *txn)"), 1u);
    EXPECT_EQ(Count(s1, "vtor_table_txn_is_writer_(const vtor_txn_t *txn)"), 0u);

    // The texts include the opening parenthesis, so the plain insert is not confused with
    // insert_impl_ or insert_auto.
    const char* order[] = {"static vtor_status_t vtor_sensor_log_insert_impl_(",
                           "static vtor_status_t vtor_sensor_log_insert_atx_(",
                           "vtor_status_t vtor_sensor_log_insert(vtor_txn_t *txn",
                           "vtor_status_t vtor_sensor_log_get(vtor_txn_t *txn",
                           "vtor_status_t vtor_sensor_log_insert_auto(",
                           "vtor_status_t vtor_sensor_log_get_auto(",
                           "vtor_status_t vtor_sensor_log_repair_delete_by_key_("};
    // Starting at 0 works because the include line occupies that position, so even the first
    // function is found further on. Since find returns the first occurrence, a forward declaration
    // spelled the same way would count as the function's position.
    size_t last = 0;
    for (const char* what : order) {
        size_t at = s0.find(what);
        ASSERT_NE(at, std::string::npos) << what;
        EXPECT_GT(at, last) << what;
        last = at;
    }
    // A fixed-size table has no packed form.
    EXPECT_EQ(s0.find("_pack_row_"), std::string::npos);
    // The third table addresses slot 2.
    const std::string s2 = f.Source(2);
    EXPECT_NE(s2.find("db->superblock.table_roots[2]"), std::string::npos);
    EXPECT_NE(s2.find("db->superblock.table_next_id[2]"), std::string::npos);
    // The slot has to be the same whether the superblock is reached through the database or
    // through the transaction.
    EXPECT_NE(s2.find("&txn->sb->table_roots[2]"), std::string::npos);
}

TEST(TableEmitter, InsertStoresPaddingAsZeroAndRunsTheWorkerOnlyForTheOwnWriter) {
    Fixture f;
    const std::string s = f.Source(0);
    // Padding in the caller's struct may hold any bytes. Copying column by column into a zeroed
    // struct keeps them out of the stored row; a copy of the whole struct would bring them along,
    // which is why its absence is tested too.
    EXPECT_NE(s.find("memset(&effective, 0, sizeof(effective));"), std::string::npos);
    EXPECT_NE(s.find("memcpy(&effective.level, &row->level, sizeof(effective.level));"), std::string::npos);
    EXPECT_EQ(s.find("memcpy(&effective, row"), std::string::npos);
    // A transaction that belongs to the current writer runs the insert directly. Any other goes
    // through vtor_transaction_write, which receives the atx function as its callback and _atx as
    // the argument.
    EXPECT_NE(s.find("if (vtor_table_txn_is_writer_(txn))\n    {\n        return vtor_sensor_log_insert_impl_(txn, row);"),
              std::string::npos);
    EXPECT_EQ(s.find("active_writer_)\n"), std::string::npos);
    EXPECT_NE(s.find("txr = vtor_transaction_write(txn->db, vtor_sensor_log_insert_atx_, &_atx);"),
              std::string::npos);
}

TEST(TableEmitter, AutoIncrementStopsAtTheKeyTypesLimitAndSkipsTakenKeys) {
    Fixture f;
    const std::string s = f.Source(0);
    // For a UINT32 key the counter is compared as a 64-bit value with 4294967295. Once it gets
    // there the insert returns VTOR_ERR_FULL instead of wrapping round to small keys.
    EXPECT_NE(s.find("if (db->superblock.table_next_id[0] >= (uint64_t)UINT32_MAX)\n"
                     "            {\n"
                     "                return VTOR_ERR_FULL;"),
              std::string::npos);
    // Nothing runs between the key choice and the write here: the write
    // itself refuses a taken key, and the loop moves on to the next.
    const size_t loop = s.find("for (;;)");
    // If the loop were missing, loop would be npos, this search would find nothing and the ASSERT
    // below would stop the test.
    const size_t write = s.find("st = vtor_betree_insert_if_absent_(txn, &db->superblock.table_roots[0], &_enc_pk,", loop);
    ASSERT_NE(write, std::string::npos);
    // Success and errors other than a duplicate both leave the loop; a taken key is the one result
    // that leads to another try.
    EXPECT_NE(s.find("if (st != VTOR_ERR_DUPLICATE)\n            {\n                break;", write), std::string::npos);
    // A lookup before the write would ask the tree a question that the write already answers.
    EXPECT_EQ(s.find("vtor_betree_lookup(txn, &db->superblock.table_roots[0]"), std::string::npos);
    EXPECT_NE(f.Source(2).find(">= (uint64_t)UINT64_MAX"), std::string::npos);
    // A signed key has no automatic key.
    EXPECT_EQ(f.Source(1).find("table_next_id"), std::string::npos);
}

TEST(TableEmitter, RangeChecksCompareIntegersExactlyAndFloatsInDouble) {
    Fixture f;
    const std::string s = f.Source(0);
    // 64-bit bounds are integer literals; a bound at the type's limit is no test.
    EXPECT_NE(s.find("if (row->level < INT64_C(-9007199254740992))"), std::string::npos);
    EXPECT_EQ(s.find("row->level > "), std::string::npos);
    // A float column is compared in double against the exact bound.
    EXPECT_NE(s.find("if ((double)row->temp < -40.5 || (double)row->temp > 125.0)"), std::string::npos);
    // 0 is no lower bound of an unsigned column.
    EXPECT_NE(s.find("if (row->small > 200)"), std::string::npos);
    // Fractional bounds round inwards.
    EXPECT_NE(s.find("if (row->frac < 2 || row->frac > 10)"), std::string::npos);
    // Wide keeps its lower test of 1, while its upper bound, the UINT64 maximum, yields no test
    // because no value can exceed it.
    EXPECT_EQ(f.Source(2).find("row->wide >"), std::string::npos);
    EXPECT_NE(f.Source(2).find("if (row->wide < UINT64_C(1))"), std::string::npos);
    // Range tests come before the parent-row tests and the key assignment.
    EXPECT_LT(s.find("row->level <"), s.find("table_next_id"));
}

TEST(TableEmitter, ParentRowTestsSkipNullAndTurnAMissingParentIntoParam) {
    Fixture f;
    const std::string s = f.Source(1);
    // Log may be NULL, so its parent lookup sits behind the null test. Must is NOT NULL and is
    // looked up without one.
    EXPECT_NE(s.find("if (!vtor_signed_keys_is_null_log(row))"), std::string::npos);
    EXPECT_NE(s.find("_fk_st = vtor_sensor_log_get(txn, row->log, &_fk_row);"), std::string::npos);
    EXPECT_NE(s.find("_fk_st = vtor_sensor_log_get(txn, row->must, &_fk_row);"), std::string::npos);
    EXPECT_EQ(s.find("vtor_signed_keys_is_null_must"), std::string::npos);
    // Passed on unchanged, the parent's NOT_FOUND would not tell the caller that the row it
    // supplied holds a bad reference.
    EXPECT_NE(s.find("if (_fk_st == VTOR_ERR_NOT_FOUND)\n        {\n            return VTOR_ERR_PARAM;"),
              std::string::npos);
    // The parent lookup comes before the write, so a row with a bad reference is refused before it
    // reaches the tree.
    EXPECT_LT(s.find("vtor_sensor_log_get(txn"), s.find("st = vtor_betree_insert_if_absent_("));
}

TEST(TableEmitter, GetValidatesTheStoredRowBeforeUsingIt) {
    Fixture f;
    const std::string s = f.Source(0);
    // The length must cover the key field, four bytes past the offset of id, before the stored key
    // is compared. That last comparison catches a row filed under a different key.
    EXPECT_NE(s.find("out_len < offsetof(vtor_sensor_log_row_t, id) + sizeof(uint32_t) || out_len > "
                     "(uint32_t)sizeof(*out_row) || out_row->id != id"),
              std::string::npos);
    // A row that fails the test is reported as data loss and then treated as absent.
    EXPECT_NE(s.find("vtor_corruption_report_(db, VTOR_CORRUPTION_DATA_LOSS, "
                     "(vtor_table_id_t)VTOR_TABLE_SENSORLOG_ID, txn->sb->table_roots[0].replicas[0], 0U);\n"
                     "        return VTOR_ERR_NOT_FOUND;"),
              std::string::npos);
}

TEST(TableEmitter, PackedTablesGoThroughTheCodec) {
    // One VARBINARY column is enough to move the table from struct storage to the packed form.
    SchemaModel m = SchemaModel::Build("CREATE TABLE Blob (Id UINT16 PRIMARY KEY, Data VARBINARY(40));");
    const std::string s = Lf(TableEmitter::EmitSource(m.Tables[0], m.Tables));
    // The zeroed copy is still built first and then packed. What gets stored is the buffer with
    // its packed length, not the struct.
    EXPECT_NE(s.find("_pack_len = vtor_blob_pack_row_(&effective, _pack_buf);"), std::string::npos);
    EXPECT_NE(s.find("_pack_buf, _pack_len,"), std::string::npos);
    EXPECT_NE(s.find("out_len < VTOR_TABLE_BLOB_MIN_PACKED_SIZE || !vtor_blob_unpack_row_(_raw, out_len, out_row) || "
                     "out_row->id != id"),
              std::string::npos);
    // The length of Data is a field of its own in the row struct and is copied alongside the data.
    EXPECT_NE(s.find("memcpy(&effective.data_len, &row->data_len, sizeof(effective.data_len));"), std::string::npos);
}

TEST(TableEmitter, DoubleLiteralsAndKeyMacros) {
    // A whole number gets ".0" so that C reads it as floating point. An exponent has that effect
    // by itself, so 2.5E+20 and 1E+20 get nothing added. The f suffix appears for the Float type.
    EXPECT_EQ(TableEmitter::FormatDoubleLiteral(0, TovelType::Int32), "0.0");
    EXPECT_EQ(TableEmitter::FormatDoubleLiteral(100, TovelType::Float), "100.0f");
    EXPECT_EQ(TableEmitter::FormatDoubleLiteral(-1.5, TovelType::Double), "-1.5");
    EXPECT_EQ(TableEmitter::FormatDoubleLiteral(2.5e20, TovelType::Double), "2.5E+20");
    EXPECT_EQ(TableEmitter::FormatDoubleLiteral(1e20, TovelType::Double), "1E+20");
    // In IEEE arithmetic 1.0 / 0.0 is infinity, which has no numeric literal in C, so the
    // formatter throws instead of returning text.
    EXPECT_THROW(TableEmitter::FormatDoubleLiteral(1.0 / 0.0, TovelType::Double), ArgumentError);
    EXPECT_EQ(TableEmitter::PkKeyEncMacro(TovelType::Int32), "VTOR_KEY_ENC_I32");
    EXPECT_EQ(TableEmitter::PkKeyDecMacro(TovelType::UInt64), "VTOR_KEY_DEC_U64");
    EXPECT_EQ(TableEmitter::PkKeyEncMacro(TovelType::UInt8), "VTOR_KEY_ENC_U8");
    // The macro name is formed from the signedness and width of an integer key, and a Float or
    // VarBinary column has neither to offer.
    EXPECT_THROW(TableEmitter::PkKeyEncMacro(TovelType::Float), ArgumentError);
    EXPECT_THROW(TableEmitter::PkKeyDecMacro(TovelType::VarBinary), ArgumentError);
}

TEST(TableEmitter, RangeOverAnArrayTestsEveryElement) {
    SchemaModel m = SchemaModel::Build("CREATE TABLE A (Id UINT8 PRIMARY KEY, V INT16[4] NOT NULL RANGE(-5, 5));");
    const std::string s = Lf(TableEmitter::EmitSource(m.Tables[0], m.Tables));
    // The bound test moves into a loop with _i running from 0 to 3, so a value outside -5 to 5 is
    // found whichever element holds it.
    EXPECT_NE(s.find("for (_i = 0U; _i < 4U; _i++)"), std::string::npos);
    EXPECT_NE(s.find("if (row->v[_i] < -5 || row->v[_i] > 5)"), std::string::npos);
}
