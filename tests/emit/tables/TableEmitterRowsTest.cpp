/*
 * Checks the C text that TableEmitter writes for packing a row, unpacking it and scanning a table.
 * A test builds a TableDef in memory, from Bare or NineNullable, and hands it to Pack, Unpack or
 * Scan, which run one emitter method into a fresh CodeWriter and return the text. The assertions
 * look for exact fragments, indentation and line breaks included, so a change of layout in the
 * emitter fails here even if the C code still means the same. The emitted code is neither compiled
 * nor run here.
 */
#include <gtest/gtest.h>

#include <string>

#include "emit/EmitText.hpp"
#include "cli/TestSupport.hpp"
#include "emit/tables/TableEmitter.hpp"

using namespace vantorel;
using namespace vantorel::testing;

namespace {

// Occurrences that may overlap.
size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after a match, not after its whole length, so "aa" counts
    // twice in "aaa".
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// Relies on Column leaving NotNull false; Required differs just by setting it.
ColumnDef Nullable(const std::string& name, TovelType type, int32_t len = 0) { return Column(name, type, false, len); }

ColumnDef Required(const std::string& name, TovelType type, int32_t len = 0) {
    ColumnDef c = Column(name, type, false, len);
    c.NotNull = true;
    return c;
}

std::string Pack(const TableDef& t) {
    CodeWriter w;
    TableEmitter::EmitPackFunction(w, t, "sensor_log", "vtor_sensor_log_row_t");
    return Lf(w.ToString());
}

std::string Unpack(const TableDef& t) {
    CodeWriter w;
    TableEmitter::EmitUnpackFunction(w, t, "sensor_log", "vtor_sensor_log_row_t");
    return Lf(w.ToString());
}

std::string Scan(const TableDef& t, size_t slot) {
    CodeWriter w;
    // The result of PrimaryKey() is dereferenced untested, so a table needs its key column before
    // it comes here. The field name is passed as "id", so that column has to be called Id.
    const ColumnDef& pk = *t.PrimaryKey();
    TableEmitter::EmitScan(w, t, "sensor_log", "vtor_sensor_log_row_t", TovelTypeExtensions::ToCTypeName(pk.Type),
                           "id", slot);
    return Lf(w.ToString());
}

// A table named SensorLog with only the columns the test adds.
TableDef Bare() {
    TableDef t = Table("SensorLog");
    t.Columns.clear();
    return t;
}

// Ten columns are nullable, not nine: the INT16 columns and Blob. Ten null bits need two bytes,
// where eight would fit in one. Id is the key and Label is NOT NULL, so neither takes a bit. Blob
// adds a variable length of at most 16 bytes.
TableDef NineNullable() {
    TableDef t = Bare();
    t.Columns.push_back(Column("Id", TovelType::UInt32, true));
    for (int i = 0; i < 9; ++i) t.Columns.push_back(Nullable("N" + std::to_string(i), TovelType::Int16));
    t.Columns.push_back(Nullable("Blob", TovelType::VarBinary, 16));
    t.Columns.push_back(Required("Label", TovelType::Char, 5));
    return t;
}

} // namespace

TEST(TableEmitterRowCodec, BitmapSizeFollowsTheNullableColumns) {
    const std::string pack = Pack(NineNullable());
    // Ten bits round up to two bytes, (10 + 7) / 8 = 2, so the key is packed at offset 2.
    EXPECT_NE(pack.find("static uint32_t vtor_sensor_log_pack_row_(const vtor_sensor_log_row_t *row, uint8_t *buf)\n"
                        "{\n"
                        "    uint32_t _pos = 0U;\n"
                        "    memcpy(buf, row->_null_bits, 2U);\n"
                        "    _pos = 2U;\n"
                        "    memcpy(buf + _pos, &row->id, sizeof(row->id));\n"),
              std::string::npos)
        << pack;

    TableDef none = Bare();
    none.Columns.push_back(Column("Id", TovelType::Int32, true));
    none.Columns.push_back(Required("Data", TovelType::VarBinary, 200));
    const std::string p2 = Pack(none);
    const std::string u2 = Unpack(none);
    // With no nullable column the bitmap is left out altogether, and the key moves to offset 0.
    EXPECT_EQ(p2.find("_null_bits"), std::string::npos);
    EXPECT_EQ(u2.find("_null_bits"), std::string::npos);
    EXPECT_NE(p2.find("    uint32_t _pos = 0U;\n    memcpy(buf + _pos, &row->id, sizeof(row->id));"), std::string::npos);
}

TEST(TableEmitterRowCodec, VariableLengthIsClampedAndCheckedAgainstItsColumn) {
    const std::string pack = Pack(NineNullable());
    // Packing cuts the length to the column's maximum: a blob_len of 20 copies 16 bytes, one of 5
    // copies 5.
    EXPECT_NE(pack.find("uint64_t _blob_pack_len = row->blob_len < 16U ? row->blob_len : 16U;"), std::string::npos);
    EXPECT_NE(pack.find("memcpy(buf + _pos, row->blob, (size_t)_blob_pack_len);"), std::string::npos);
    const std::string unpack = Unpack(NineNullable());
    // Unpacking refuses a bad length instead of cutting it. The room left is computed as buf_len -
    // _pos, because adding a 64-bit length to _pos could overflow.
    EXPECT_NE(unpack.find("if (row->blob_len > 16U || row->blob_len > (uint64_t)(buf_len - _pos))"),
              std::string::npos);
    // Bytes left over after the last column make the unpack fail as well.
    EXPECT_NE(unpack.find("return _pos == buf_len;"), std::string::npos);
}

TEST(TableEmitterRowCodec, UnpackerChecksRoomBeforeEveryRead) {
    const std::string unpack = Unpack(NineNullable());
    // Bitmap, key, nine columns, the length field and the label: one room
    // check each, and the data copy behind its own length check.
    EXPECT_EQ(Occurrences(unpack, "if (buf_len - _pos < "), 13u) << unpack;
    EXPECT_EQ(Occurrences(unpack, "memcpy("), 14u);
    // The row is cleared before the buffer length is tested, so a buffer refused for its size
    // leaves a zeroed row and not the caller's old contents.
    EXPECT_NE(unpack.find("    memset(row, 0, sizeof(*row));\n"
                          "    if (buf_len > (uint32_t)sizeof(*row))\n"),
              std::string::npos);
}

TEST(TableEmitterScan, PackedTableScanUnpacksAndChecksTheKey) {
    TableDef t = NineNullable();
    const std::string text = Scan(t, 2);
    EXPECT_NE(text.find("vtor_status_t vtor_sensor_log_scan_open(vtor_txn_t *txn, vtor_sensor_log_iter_t *iter)"),
              std::string::npos);
    // Slot 2 appears twice, in the address of the root entry and in its byte offset within the
    // superblock, which is the start of table_roots plus two entry sizes. Both must name the same
    // entry.
    EXPECT_NE(text.find("return vtor_raw_scan_open_desc(txn, &txn->sb->table_roots[2], VTOR_TABLE_SENSORLOG_REPLICAS,\n"
                        "        (uint16_t)offsetof(vtor_superblock_t, table_roots) + 2 * "
                        "(uint16_t)sizeof(((vtor_superblock_t *)0)->table_roots[0]),\n"
                        "        VTOR_OWNER_TABLE_SENSORLOG, &iter->_raw);"),
              std::string::npos)
        << text;
    // The size test stands to the left of ||, so a value shorter than the smallest packed row
    // never reaches the unpacker.
    EXPECT_NE(text.find("_val_len < VTOR_TABLE_SENSORLOG_MIN_PACKED_SIZE || "
                        "!vtor_sensor_log_unpack_row_(_vp, _val_len, out_row)"),
              std::string::npos);
    // The step hands out pointers; _val takes a value the batch does not hold.
    EXPECT_NE(text.find("_st = vtor_raw_scan_next_view_in_(txn, &iter->_raw, &_kp, &_key_len, &_vp, _val,"),
              std::string::npos);
    // Copying the key bytes into a local first means that _kp needs no particular alignment.
    EXPECT_NE(text.find("memcpy(&_key, _kp, sizeof(_key));"), std::string::npos);
    EXPECT_NE(text.find("_decoded_pk = (uint32_t)VTOR_KEY_DEC_U32(_key);"), std::string::npos);
    EXPECT_EQ(Occurrences(text, "vtor_corruption_report_(db, VTOR_CORRUPTION_DATA_LOSS, "
                          "(vtor_table_id_t)VTOR_TABLE_SENSORLOG_ID, iter->_raw._root, 0U);"),
              2u);
}

TEST(TableEmitterScan, FixedTableScanNeedsTheKeyFieldAndNoMore) {
    TableDef t = Bare();
    t.Columns.push_back(Column("Id", TovelType::Int64, true));
    t.Columns.push_back(Nullable("Reading", TovelType::Double));
    const std::string text = Scan(t, 0);
    // Both columns have a fixed size, so the stored value is the row struct itself and no codec is
    // involved.
    EXPECT_EQ(text.find("unpack"), std::string::npos);
    // Accepted lengths run from the end of the key field to the size of the whole struct. A value
    // that ends before Reading is therefore still a row.
    EXPECT_NE(text.find("_val_len > (uint32_t)sizeof(vtor_sensor_log_row_t) || "
                        "_val_len < (uint32_t)(offsetof(vtor_sensor_log_row_t, id) + sizeof(int64_t))"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("_decoded_pk = (int64_t)VTOR_KEY_DEC_I64(_key);"), std::string::npos);
    EXPECT_NE(text.find("int64_t _key = 0;"), std::string::npos);
    // A whole row is copied as one; a shorter one leaves the rest zero.
    EXPECT_NE(text.find("if (_val_len == (uint32_t)sizeof(*out_row))"), std::string::npos);
    EXPECT_NE(text.find("memset(out_row, 0, sizeof(*out_row));\n            memcpy(out_row, _vp, _val_len);"),
              std::string::npos)
        << text;
}
