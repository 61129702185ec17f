// The serialized index key as the generator writes it: one table of column
// kinds with the statements each side writes, key sizes, the parameter
// lists, and the texts of the lookup and scan functions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emit/EmitText.hpp"
#include "core/emit/CodeWriter.hpp"
#include "emit/tables/IndexEmitter.hpp"
#include "emit/tables/TableEmitter.hpp"

namespace vantorel {
namespace {

using namespace vantorel::testing;

// Builds a column that is neither primary key nor foreign key; a test that needs either sets it on
// the result. A length of 0 means a scalar, so Col("V", TovelType::Char) is one character and
// Col("V", TovelType::Char, 8) an array of eight. Columns are NOT NULL unless the last argument
// says otherwise, which keeps the flag byte out of keys by default.
ColumnDef Col(std::string name, TovelType type, int32_t len = 0, bool notNull = true) {
    ColumnDef c;
    c.Name = std::move(name);
    c.Type = type;
    c.ArrayLength = len;
    c.NotNull = notNull;
    return c;
}

// Puts the primary key "Id" at Columns[0] and the extra columns after it in the given order, so
// the first extra column is Columns[1]. The fixed name "SensorLog" shows up in the expected texts
// in two forms, vtor_sensor_log_ in helper names and SENSORLOG in macro names.
TableDef Table(std::vector<ColumnDef> extra, TovelType pkType = TovelType::UInt32) {
    TableDef t;
    t.Name = "SensorLog";
    ColumnDef pk = Col("Id", pkType);
    pk.IsPrimaryKey = true;
    t.Columns.push_back(pk);
    // The vector was taken by value, so its elements can be moved out without touching the
    // caller's columns.
    for (auto& c : extra) t.Columns.push_back(std::move(c));
    return t;
}

// Column names are stored as given and only matched against a table when the emitters get both.
// The tests always pass the table beside the index, so one that renames the table can leave
// TableName as it is.
IndexDef Index(std::vector<std::string> cols, bool unique) {
    IndexDef i;
    i.Name = "ByKey";
    i.TableName = "SensorLog";
    i.Columns = std::move(cols);
    i.IsUnique = unique;
    return i;
}

// Runs each column kind through four emitters: the key component from a stored row, the same
// component from a lookup parameter, its decoding in a scan, and the C parameters. The row side
// and the lookup side must call the same put function with the same length, or a lookup would
// build bytes that differ from those stored.
TEST(IndexKey, EveryColumnKindOnBothSides) {
    struct Case {
        ColumnDef column;
        // Size for a NOT NULL column: the element size, times the length for an array. INT16[3]
        // gives 2 * 3 = 6 and DOUBLE[2] gives 8 * 2 = 16.
        int bytes;            // serialized size
        // A single CHAR goes through the same chars function as an array, with length 1, so its
        // address is taken; an array is already a pointer and is passed as it stands.
        std::string rowSide;  // component statement from row field "v"
        std::string lookSide; // component statement from parameter "v"
        std::string decode;   // decode statement into out_v
        // An array becomes a pointer to const elements with no length beside it; the length is
        // written into the component statement instead, as in the 8U of CHAR[8].
        std::string param;    // lookup parameter
        std::string outParam; // scan-next out parameter
    } cases[] = {
        {Col("V", TovelType::UInt8), 1, "vtor_ikey_put_u8_(B, (r).v);", "vtor_ikey_put_u8_(L_key, v);",
         "*out_v = vtor_ikey_get_u8_(L_raw_key);", "uint8_t v", "uint8_t *out_v"},
        {Col("V", TovelType::Int8), 1, "vtor_ikey_put_i8_(B, (r).v);", "vtor_ikey_put_i8_(L_key, v);",
         "*out_v = vtor_ikey_get_i8_(L_raw_key);", "int8_t v", "int8_t *out_v"},
        {Col("V", TovelType::UInt16), 2, "vtor_ikey_put_u16_(B, (r).v);", "vtor_ikey_put_u16_(L_key, v);",
         "*out_v = vtor_ikey_get_u16_(L_raw_key);", "uint16_t v", "uint16_t *out_v"},
        {Col("V", TovelType::Int16), 2, "vtor_ikey_put_i16_(B, (r).v);", "vtor_ikey_put_i16_(L_key, v);",
         "*out_v = vtor_ikey_get_i16_(L_raw_key);", "int16_t v", "int16_t *out_v"},
        {Col("V", TovelType::UInt32), 4, "vtor_ikey_put_u32_(B, (r).v);", "vtor_ikey_put_u32_(L_key, v);",
         "*out_v = vtor_ikey_get_u32_(L_raw_key);", "uint32_t v", "uint32_t *out_v"},
        {Col("V", TovelType::Int32), 4, "vtor_ikey_put_i32_(B, (r).v);", "vtor_ikey_put_i32_(L_key, v);",
         "*out_v = vtor_ikey_get_i32_(L_raw_key);", "int32_t v", "int32_t *out_v"},
        {Col("V", TovelType::UInt64), 8, "vtor_ikey_put_u64_(B, (r).v);", "vtor_ikey_put_u64_(L_key, v);",
         "*out_v = vtor_ikey_get_u64_(L_raw_key);", "uint64_t v", "uint64_t *out_v"},
        {Col("V", TovelType::Int64), 8, "vtor_ikey_put_i64_(B, (r).v);", "vtor_ikey_put_i64_(L_key, v);",
         "*out_v = vtor_ikey_get_i64_(L_raw_key);", "int64_t v", "int64_t *out_v"},
        {Col("V", TovelType::Float), 4, "vtor_ikey_put_f32_(B, (r).v);", "vtor_ikey_put_f32_(L_key, v);",
         "*out_v = vtor_ikey_get_f32_(L_raw_key);", "float v", "float *out_v"},
        {Col("V", TovelType::Double), 8, "vtor_ikey_put_f64_(B, (r).v);", "vtor_ikey_put_f64_(L_key, v);",
         "*out_v = vtor_ikey_get_f64_(L_raw_key);", "double v", "double *out_v"},
        {Col("V", TovelType::Bool), 1, "vtor_ikey_put_bool_(B, (r).v);", "vtor_ikey_put_bool_(L_key, v);",
         "*out_v = vtor_ikey_get_bool_(L_raw_key);", "bool v", "bool *out_v"},
        {Col("V", TovelType::Char), 1, "vtor_ikey_put_chars_(B, &(r).v, 1U);", "vtor_ikey_put_chars_(L_key, &v, 1U);",
         "vtor_ikey_get_chars_(out_v, L_raw_key, 1U);", "char v", "char *out_v"},
        {Col("V", TovelType::Char, 8), 8, "vtor_ikey_put_chars_(B, (r).v, 8U);", "vtor_ikey_put_chars_(L_key, v, 8U);",
         "vtor_ikey_get_chars_(out_v, L_raw_key, 8U);", "const char *v", "char *out_v"},
        {Col("V", TovelType::Int16, 3), 6, "vtor_ikey_put_i16s_(B, (r).v, 3U);", "vtor_ikey_put_i16s_(L_key, v, 3U);",
         "vtor_ikey_get_i16s_(out_v, L_raw_key, 3U);", "const int16_t *v", "int16_t *out_v"},
        {Col("V", TovelType::Double, 2), 16, "vtor_ikey_put_f64s_(B, (r).v, 2U);",
         "vtor_ikey_put_f64s_(L_key, v, 2U);", "vtor_ikey_get_f64s_(out_v, L_raw_key, 2U);", "const double *v",
         "double *out_v"},
    };
    for (const auto& c : cases) {
        // The row-side statement differs in every case, so it names the failing column kind in the
        // test output.
        SCOPED_TRACE(c.rowSide);
        // Both emitters report the size of a component. They have to agree, because one side sizes
        // the key that is written and the other the key that is looked up.
        EXPECT_EQ(IndexEmitter::GetSerializedByteCount(c.column), c.bytes);
        EXPECT_EQ(TableEmitter::GetSerializedIndexKeyBytes(c.column), c.bytes);
        // Dropping NOT NULL adds exactly one byte, the null flag, whatever the column's type:
        // DOUBLE[2] goes from 16 to 17.
        ColumnDef nullable = c.column;
        nullable.NotNull = false;
        EXPECT_EQ(IndexEmitter::GetSerializedByteCount(nullable), c.bytes + 1);

        CodeWriter row;
        // The last argument is the byte offset within the key. Offset 0 is written as the bare
        // buffer name, while later components get "+ n", as the tests with several columns show.
        TableEmitter::EmitSerializedIndexKeyComponent(row, c.column, "r", "v", "B", 0);
        EXPECT_EQ(Lf(row.ToString()), c.rowSide + "\n");
        CodeWriter look;
        IndexEmitter::EmitKeyComponentBuild(look, c.column, "v", "L_key", 0);
        EXPECT_EQ(Lf(look.ToString()), c.lookSide + "\n");
        CodeWriter dec;
        IndexEmitter::EmitKeyComponentDecode(dec, c.column, "out_v", "L_raw_key", 0);
        EXPECT_EQ(Lf(dec.ToString()), c.decode + "\n");

        TableDef t = Table({c.column});
        // The column is declared as "V" and indexed as "v"; the lookup ignores letter case.
        IndexDef ix = Index({"v"}, true);
        EXPECT_EQ(IndexEmitter::BuildKeyParams(t, ix), c.param);
        EXPECT_EQ(IndexEmitter::BuildKeyOutParams(t, ix), c.outParam);
    }
}

// An index on (a uint8 NOT NULL, b int16 nullable): K = 4, byte 1 the flag of b.
TEST(IndexKey, NullableColumnGetsAFlagThatSortsNullFirst) {
    TableDef t = Table({Col("a", TovelType::UInt8), Col("B", TovelType::Int16, 0, false)});
    IndexDef ix = Index({"A", "b"}, false); // letter case differs from the table's
    CodeWriter w;
    // The emitter fills all three: the key size as a number, and the pointer and length as C
    // expressions for the caller to paste into its own call.
    int k = 0;
    std::string ptr, len;
    // The row argument is an expression, not a name, so the emitted text wraps it in parentheses:
    // "*row" must become (*row).a, since *row.a would parse as *(row.a).
    TableEmitter::EmitIndexKeyBytes(w, t, ix, "*row", k, ptr, len, "_idx_key");
    EXPECT_EQ(k, 4);
    EXPECT_EQ(ptr, "_idx_key");
    EXPECT_EQ(len, "4U");
    // The NULL branch clears 3 bytes from offset 1, which is the flag and both value bytes. Every
    // NULL therefore has the same key bytes whatever the row's field still holds, and its flag 0
    // lies below the 1 of a present value.
    EXPECT_EQ(Lf(w.ToString()), "uint8_t _idx_key[4];\n"
                                "vtor_ikey_put_u8_(_idx_key, (*row).a);\n"
                                "if (vtor_sensor_log_is_null_b(&(*row)))\n"
                                "{\n"
                                "    memset(_idx_key + 1, 0, 3U);\n"
                                "}\n"
                                "else\n"
                                "{\n"
                                "    _idx_key[1] = 1U;\n"
                                "    vtor_ikey_put_i16_(_idx_key + 2, (*row).b);\n"
                                "}\n");
    // Names come out in lower case, and a flag parameter directly follows the column it belongs
    // to. NOT NULL columns get none.
    EXPECT_EQ(IndexEmitter::BuildKeyParams(t, ix), "uint8_t a, int16_t b, bool b_is_null");
    EXPECT_EQ(IndexEmitter::BuildKeyOutParams(t, ix), "uint8_t *out_a, int16_t *out_b, bool *out_b_is_null");

    CodeWriter look;
    std::string lptr, llen;
    IndexEmitter::EmitKeyBuild(look, IndexEmitter::ResolveKeyColumns(t, ix), lptr, llen);
    EXPECT_EQ(lptr, "L_key");
    EXPECT_EQ(llen, "4U");
    // The lookup side must repeat the row side byte for byte: the same offsets, the same 3 cleared
    // bytes and the same flag value, with only the null test taken from the parameter.
    EXPECT_NE(Lf(look.ToString()).find("if (b_is_null)\n{\n    memset(L_key + 1, 0, 3U);\n}\nelse\n{\n    L_key[1] = 1U;\n"
                                       "    vtor_ikey_put_i16_(L_key + 2, b);\n}\n"),
              std::string::npos);

    CodeWriter dec;
    IndexEmitter::EmitKeyDecode(dec, IndexEmitter::ResolveKeyColumns(t, ix), "L_raw_key", 0);
    // Decoding reads the flag first and zeroes the output value for a NULL, so the caller gets a
    // defined value along with the flag.
    EXPECT_EQ(Lf(dec.ToString()), "*out_a = vtor_ikey_get_u8_(L_raw_key);\n"
                                  "*out_b_is_null = L_raw_key[1] == 0U;\n"
                                  "if (*out_b_is_null)\n"
                                  "{\n"
                                  "    memset(out_b, 0, 2U);\n"
                                  "}\n"
                                  "else\n"
                                  "{\n"
                                  "    *out_b = vtor_ikey_get_i16_(L_raw_key + 2);\n"
                                  "}\n");
}

// SQL holds a NaN as NULL, so a nullable floating-point column stores it so.
TEST(IndexKey, NullableFloatStoresNanAsNull) {
    TableDef t = Table({Col("F", TovelType::Double, 0, false)});
    IndexDef ix = Index({"F"}, true);
    CodeWriter w;
    int k = 0;
    std::string ptr, len;
    TableEmitter::EmitIndexKeyBytes(w, t, ix, "r", k, ptr, len, "B");
    // One flag byte and eight value bytes.
    EXPECT_EQ(k, 9);
    // The NaN test shares the NULL branch, so a NaN and a NULL give identical key bytes. In a
    // unique index they would count as the same key.
    EXPECT_NE(Lf(w.ToString()).find("if (vtor_sensor_log_is_null_f(&(r)) || vtor_ikey_nan_f64_((r).f))\n"),
              std::string::npos);
    CodeWriter look;
    IndexEmitter::EmitKeyBuild(look, IndexEmitter::ResolveKeyColumns(t, ix), ptr, len);
    // The lookup folds NaN into NULL in the same way; without this, a search for NaN would build a
    // key that no stored entry has.
    EXPECT_NE(Lf(look.ToString()).find("if (f_is_null || vtor_ikey_nan_f64_(f))\n"), std::string::npos);
}

// Rows with equal column values need distinct entries in a non-unique index, and the appended
// primary key provides that. Here the INT32 takes bytes 0 to 3 and the INT16 key bytes 4 and 5, 6
// in all.
TEST(IndexKey, EntryKeyOfANonUniqueIndexEndsInTheEncodedPrimaryKey) {
    TableDef t = Table({Col("V", TovelType::Int32)}, TovelType::Int16);
    CodeWriter w;
    std::string ptr, len;
    TableEmitter::EmitIndexEntryKeyBytes(w, t, Index({"V"}, false), "_row", ptr, len, "_rebuild_idx_key");
    EXPECT_EQ(Lf(w.ToString()), "uint8_t _rebuild_idx_key[6];\n"
                                "vtor_ikey_put_i32_(_rebuild_idx_key, (_row).v);\n"
                                "vtor_ikey_put_i16_(_rebuild_idx_key + 4, (_row).id);\n");
    EXPECT_EQ(len, "6U");
    CodeWriter u;
    // The same column in a unique index yields the 4 column bytes alone; the primary key is then
    // carried as the entry's value.
    TableEmitter::EmitIndexEntryKeyBytes(u, t, Index({"V"}, true), "_row", ptr, len, "K");
    EXPECT_EQ(Lf(u.ToString()), "uint8_t K[4];\nvtor_ikey_put_i32_(K, (_row).v);\n");
    EXPECT_EQ(len, "4U");
}

// The reference is nullable, yet the key has no flag byte and no null test: 2 bytes of UINT16,
// then 4 of UINT32. The code around this call has to skip a NULL reference itself.
TEST(IndexKey, FkTreeKeyIsTheEncodedReferenceThenTheEncodedPrimaryKey) {
    ColumnDef ref = Col("ParentId", TovelType::UInt16, 0, false);
    ref.ForeignKey = ForeignKeyDef{"Parent", "Id", OnDeleteAction::Cascade};
    TableDef t = Table({ref});
    CodeWriter w;
    // Columns[1] is the reference, because Table() puts the primary key first.
    TableEmitter::EmitFkTreeKeyBytes(w, t, t.Columns[1], "*row", "_fkr_key");
    EXPECT_EQ(Lf(w.ToString()), "uint8_t _fkr_key[6];\n"
                                "vtor_ikey_put_u16_(_fkr_key, (*row).parent_id);\n"
                                "vtor_ikey_put_u32_(_fkr_key + 2, (*row).id);\n");
}

TEST(IndexFunctions, NamesHeaderAndRootOffset) {
    TableDef t = Table({Col("V", TovelType::Int32)});
    t.Name = "OrderItems";
    IndexDef ix = Index({"V"}, false);
    ix.Name = "ByCustomer";
    // The table name is split into words with underscores, while the index name is only lowered:
    // OrderItems becomes order_items but ByCustomer becomes bycustomer.
    EXPECT_EQ(IndexEmitter::IndexFileName(t, ix), "vtor_index_order_items_bycustomer");
    // The root is addressed by its byte offset in the superblock, the start of the array plus the
    // slot number times the slot size. The sizeof operand is not evaluated, so the null pointer in
    // it is never read.
    EXPECT_EQ(IndexEmitter::IndexRootOffsetExpr("VTOR_IDX_ORDERITEMS_BYCUSTOMER"),
              "(uint16_t)(offsetof(vtor_superblock_t, index_roots) + (VTOR_IDX_ORDERITEMS_BYCUSTOMER) * "
              "sizeof(((vtor_superblock_t *)0)->index_roots[0]))");
    // Ascending and descending opens fill the same iterator type, so one scan_next serves both
    // directions.
    EXPECT_EQ(Lf(IndexEmitter::EmitHeader(t, ix)),
              "#ifdef VTOR_DETAIL\n"
              "typedef struct { vtor_raw_iter_t _raw; } vtor_index_order_items_bycustomer_iter_t;\n"
              "#endif /* VTOR_DETAIL */\n"
              "\n"
              "#ifdef VTOR_INTERNAL\n"
              "vtor_status_t vtor_index_order_items_bycustomer_lookup(vtor_txn_t *txn, int32_t v, uint32_t *out_pk);\n"
              "vtor_status_t vtor_index_order_items_bycustomer_scan_open(vtor_txn_t *txn, "
              "vtor_index_order_items_bycustomer_iter_t *iter);\n"
              "vtor_status_t vtor_index_order_items_bycustomer_scan_desc_open(vtor_txn_t *txn, "
              "vtor_index_order_items_bycustomer_iter_t *iter);\n"
              "vtor_status_t vtor_index_order_items_bycustomer_scan_next(vtor_txn_t *txn, "
              "vtor_index_order_items_bycustomer_iter_t *iter, int32_t *out_v, uint32_t *out_pk);\n"
              "#endif /* VTOR_INTERNAL */\n"
              "\n");
}

// Compares the code for one INT32 column with a UINT32 primary key under both index kinds. A
// unique entry has a 4-byte key and the primary key as value; a non-unique entry has an 8-byte key
// and an empty value.
TEST(IndexFunctions, UniqueAndNonUniqueLookupsReadTheirOwnEntryShapes) {
    TableDef t = Table({Col("V", TovelType::Int32)});
    const std::string unique = Lf(IndexEmitter::EmitSource(t, Index({"V"}, true)));
    const std::string multi = Lf(IndexEmitter::EmitSource(t, Index({"V"}, false)));
    // Unique: a point lookup whose value is the primary key.
    EXPECT_NE(unique.find("L_st = vtor_derived_lookup_with_rebuild(txn, (uint16_t)(offsetof(vtor_superblock_t, "
                          "index_roots) + (VTOR_IDX_SENSORLOG_BYKEY)"),
              std::string::npos);
    // A reader's snapshot goes down the index straight; only the writer
    // takes the descent above.
    EXPECT_NE(unique.find("if (txn->sb != &txn->db->superblock)\n    {\n        L_st = vtor_betree_lookup(txn, "
                          "&txn->sb->index_roots[VTOR_IDX_SENSORLOG_BYKEY], "),
              std::string::npos);
    // The snapshot branch has to come first in the text, since it is what keeps a reader away from
    // the call that may queue a rebuild.
    EXPECT_LT(unique.find("vtor_betree_lookup("), unique.find("vtor_derived_lookup_with_rebuild("));
    // The stored value is the primary key itself, so any other length means the entry cannot name
    // a row.
    EXPECT_NE(unique.find("if (L_vl != (uint32_t)sizeof(*out_pk))"), std::string::npos);
    EXPECT_NE(unique.find("uint8_t L_raw_val[4];"), std::string::npos);
    EXPECT_NE(unique.find("if (L_kl != 4U || L_vl != (uint32_t)sizeof(*out_pk))"), std::string::npos);
    // Non-unique: the first entry with the key as prefix; K + P key bytes,
    // no value.
    EXPECT_NE(multi.find("L_st = vtor_prefix_first_unchecked_(txn, &txn->sb->index_roots[VTOR_IDX_SENSORLOG_BYKEY], "
                         "vtor_sb_index_replica_count_(txn->sb->schema_version, VTOR_IDX_SENSORLOG_BYKEY), "
                         "VTOR_OWNER_INDEX_SENSORLOG_BYKEY,\n        L_key, (uint8_t)4U, L_raw_key, "
                         "(uint32_t)sizeof(L_raw_key), &L_kl, NULL, 0U, &L_vl);"),
              std::string::npos);
    // No iterator at all, least of all the handle's (the ON DELETE walk's).
    EXPECT_EQ(multi.find("_iter_t L_"), std::string::npos);
    EXPECT_EQ(multi.find("cascade_iter_"), std::string::npos);
    // Running off the end of the prefix is a normal outcome for a scan but means "no such key" to
    // a lookup, so the status is translated.
    EXPECT_NE(multi.find("if (L_st == VTOR_DONE)\n    {\n        return VTOR_ERR_NOT_FOUND;"), std::string::npos);
    // 4 bytes of column and 4 of primary key make 8, and there must be no value.
    EXPECT_NE(multi.find("if (L_kl != 8U || L_vl != 0U)"), std::string::npos);
    // The primary key starts right after the 4 column bytes and is decoded with the ordered
    // getter, because it was encoded as part of the key.
    EXPECT_NE(multi.find("*out_pk = vtor_ikey_get_u32_(L_raw_key + 4);"), std::string::npos);
    // Both scans read with the table's replica count from the snapshot.
    for (const std::string* s : {&unique, &multi}) {
        EXPECT_NE(s->find("vtor_raw_scan_open(txn, &txn->sb->index_roots[VTOR_IDX_SENSORLOG_BYKEY], "
                          "vtor_sb_index_replica_count_(txn->sb->schema_version, VTOR_IDX_SENSORLOG_BYKEY)"),
                  std::string::npos);
        EXPECT_NE(s->find("vtor_raw_scan_open_desc("), std::string::npos);
        // In this branch the scan ends with VTOR_DONE rather than an error, so the corruption
        // report is what tells that the result was partial.
        EXPECT_NE(s->find("vtor_enqueue_derived_rebuild_(txn->db, iter->_raw._root_sb_offset);\n"
                          "        vtor_corruption_report_(txn->db, VTOR_CORRUPTION_PARTIAL_RESULT, VTOR_TABLE_NONE, "
                          "iter->_raw._root, 0U);\n        return VTOR_DONE;"),
                  std::string::npos);
        // A node that cannot be read fails every read with the rebuild
        // queued: the lookup, both scan opens and the scan step.
        size_t n = 0;
        for (size_t at = s->find("if (L_st == VTOR_ERR_CORRUPT || L_st == VTOR_ERR_IO)\n    {\n        "
                                 "vtor_enqueue_derived_rebuild_(txn->db, ");
             at != std::string::npos; at = s->find("if (L_st == VTOR_ERR_CORRUPT || L_st == VTOR_ERR_IO)", at + 1))
            ++n;
        EXPECT_EQ(n, 4u);
        EXPECT_EQ(s->find("return VTOR_ERR_CORRUPT_NEEDS_REPAIR;") != std::string::npos, true);
        // Searching backwards from position 0 can only match at the very start, which makes this a
        // prefix check.
        EXPECT_EQ(s->rfind("#include <string.h>\n\n", 0), 0u);
    }
}

} // namespace
} // namespace vantorel

namespace vantorel {
namespace {

// A key column named like another parameter of the same function (out_pk,
// txn, or <c>_is_null of a nullable neighbour) gives every key parameter of
// that index a prefix and a flag suffix no column name has; other indexes
// keep plain names.
TEST(IndexFunctions, KeyParametersNeverShareANameWithAnotherParameter) {
    // Covers three clashes and one near miss. "Pk" clashes only in scan_next, as out_pk, and "Txn"
    // only in the lookup, yet both parameter lists switch to the prefix. "Iter" stays plain: the
    // lookup has no iter parameter, and the scan's output is called out_iter.
    struct Case {
        std::vector<ColumnDef> cols;
        std::string lookupParams, outParams;
    } cases[] = {
        {{Col("Pk", TovelType::UInt16)}, "uint16_t P_pk", "uint16_t *P_out_pk"},
        {{Col("Txn", TovelType::Int8)}, "int8_t P_txn", "int8_t *P_out_txn"},
        {{Col("A", TovelType::UInt8, 0, false), Col("a_is_null", TovelType::Bool)},
         "uint8_t P_a, bool P_a_Null, bool P_a_is_null", "uint8_t *P_out_a, bool *P_out_a_Null, bool *P_out_a_is_null"},
        {{Col("Iter", TovelType::UInt8, 0, false)}, "uint8_t iter, bool iter_is_null",
         "uint8_t *out_iter, bool *out_iter_is_null"},
    };
    for (auto& c : cases) {
        std::vector<std::string> names;
        for (const auto& col : c.cols) names.push_back(col.Name);
        TableDef t = Table(c.cols);
        IndexDef ix = Index(names, false);
        EXPECT_EQ(IndexEmitter::BuildKeyParams(t, ix), c.lookupParams);
        EXPECT_EQ(IndexEmitter::BuildKeyOutParams(t, ix), c.outParams);
    }
    // The bodies use the same names.
    TableDef t = Table({Col("A", TovelType::UInt8, 0, false), Col("a_is_null", TovelType::Bool)});
    // Key layout here: byte 0 is the flag of A, byte 1 its value and byte 2 the bool, hence the +
    // 2 in the build and index 0 in the decode.
    const std::string src = Lf(IndexEmitter::EmitSource(t, Index({"A", "a_is_null"}, false)));
    EXPECT_NE(src.find("if (P_a_Null)"), std::string::npos);
    EXPECT_NE(src.find("vtor_ikey_put_bool_(L_key + 2, P_a_is_null);"), std::string::npos);
    EXPECT_NE(src.find("*P_out_a_Null = L_raw_key[0] == 0U;"), std::string::npos);
}

} // namespace
} // namespace vantorel
