/*
 * Checks that two emitters agree on the functions that rebuild derived trees, meaning secondary
 * indexes and foreign key trees. The runtime text declares and calls these functions, while the
 * table text defines them, so a difference in naming would leave a call without its definition.
 * Each test builds a schema model from SQL, emits from it and compares strings; the last one
 * covers a schema with no such trees.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/model/SchemaModel.hpp"
#include "emit/driver/EmittedFile.hpp"
#include "emit/runtime/RuntimeEmitter.hpp"
#include "emit/EmitTestModel.hpp"
#include "emit/EmitText.hpp"
#include "emit/tables/TableEmitter.hpp"

using namespace vantorel;
using vantorel::testing::SmallRuntimeConfig;
using vantorel::testing::Count;
using vantorel::testing::Lf;

namespace {

std::string RepairText(const SchemaModel& model) {
    RuntimeEmitter e(model.Tables, SmallRuntimeConfig(), false);
    e.EmitDerivedIndexRepairHelpers();
    return Lf(e.Writer.ToString());
}

// Gives three derived trees: the indexes ByEmail and ByCustomer, and the foreign key on
// CustomerId. CustomerId is nullable and OrderItems has its own replica count, which the source
// checks rely on.
const char* kShop = R"(
CREATE TABLE Customers (Id UINT32 PRIMARY KEY, Email CHAR[16] NOT NULL);
CREATE TABLE OrderItems (
    Id UINT64 PRIMARY KEY,
    CustomerId UINT32 REFERENCES Customers(Id),
    Sku UINT32 NOT NULL
) REPLICAS 3;
CREATE UNIQUE INDEX ByEmail ON Customers (Email);
CREATE INDEX ByCustomer ON OrderItems (CustomerId, Sku);
)";

} // namespace

// Both name rules give one text: the table's C name, the index name only
// lower-cased, the column's C name.
TEST(RuntimeEmitterRepair, RebuildFunctionNamesAgreeBetweenTheRuntimeAndTheTables) {
    const SchemaModel model = SchemaModel::Build(kShop);
    // Tables follow the order of the SQL, so 1 is OrderItems. Indexes are held per table:
    // Indexes[0] is ByCustomer here, although ByEmail is created first. Columns[1] is CustomerId.
    const TableDef& items = model.Tables[1];
    EXPECT_EQ(TableEmitter::IndexRebuildFnName(items, items.Indexes[0]),
              "vtor_internal_rebuild_index_order_items_bycustomer");
    EXPECT_EQ(TableEmitter::FkRebuildFnName(items, items.Columns[1]),
              "vtor_internal_rebuild_fk_order_items_customer_id");

    const std::string text = RepairText(model);
    const std::string header = Lf(TableEmitter::EmitHeader(items));
    const std::string source = Lf(TableEmitter::EmitSource(items, model.Tables));
    for (const char* fn : {"vtor_internal_rebuild_index_order_items_bycustomer",
                           "vtor_internal_rebuild_fk_order_items_customer_id",
                           "vtor_internal_rebuild_index_customers_byemail"}) {
        const std::string proto = std::string("vtor_status_t ") + fn + "(vtor_db_t *db, vtor_block_ref_t *out_root_ref)";
        // The semicolon right after the parameter list limits the count to declarations, as a
        // definition would go on with its body.
        EXPECT_EQ(Count(text, proto + ";"), 1u) << fn;
        EXPECT_EQ(Count(text, std::string("st = ") + fn + "(db, &new_root);"), 1u) << fn;
    }
    // The table declares its own (internal only) and defines them last.
    auto sections = EmittedFile::SplitSections(header);
    EXPECT_NE(sections.Internal.find("vtor_status_t vtor_internal_rebuild_fk_order_items_customer_id(vtor_db_t *db, "
                                     "vtor_block_ref_t *out_root_ref);"),
              std::string::npos);
    EXPECT_EQ(sections.Public.find("vtor_internal_rebuild_"), std::string::npos);
    const size_t idx = source.find("vtor_status_t vtor_internal_rebuild_index_order_items_bycustomer(vtor_db_t *db");
    const size_t fk = source.find("vtor_status_t vtor_internal_rebuild_fk_order_items_customer_id(vtor_db_t *db");
    // Both positions must be real before they are compared: npos is the largest size_t, so a
    // missing function would otherwise pass as coming last.
    ASSERT_NE(idx, std::string::npos);
    ASSERT_NE(fk, std::string::npos);
    // If scan_next were missing, npos would not be less than idx, so this also fails when the
    // function is absent.
    EXPECT_LT(source.find("vtor_status_t vtor_order_items_scan_next("), idx);
    EXPECT_LT(idx, fk);
    // Trees get the table's replica count; a NULL reference has no entry.
    EXPECT_EQ(Count(source, "&_new_root_ref, 3U, VTOR_OWNER_"), 2u);
    // CustomerId carries no NOT NULL, so the rebuild has to test each row and move on before
    // adding an entry. The count of 2 above is one match for the index and one for the foreign
    // key.
    EXPECT_NE(source.find("if (vtor_order_items_is_null_customer_id(&_row))\n        {\n            continue;"),
              std::string::npos);
}

// Each case label is the offset of its tree's root slot; anything else is
// refused.
TEST(RuntimeEmitterRepair, DispatchHasOneCasePerDerivedTree) {
    const std::string text = RepairText(SchemaModel::Build(kShop));
    EXPECT_EQ(text.find("VTOR_HOLE_"), std::string::npos);
    EXPECT_EQ(text.find("#include"), std::string::npos);
    // The case is matched as one piece, from the switch to its break, so the label, the call and
    // the break must belong together. ByEmail comes first because Customers is the first table.
    EXPECT_NE(text.find("    switch (root_sb_offset)\n    {\n"
                        "    case (uint16_t)(offsetof(vtor_superblock_t, index_roots) + (size_t)VTOR_IDX_CUSTOMERS_BYEMAIL "
                        "* sizeof(vtor_block_ref_t)):\n"
                        "        st = vtor_internal_rebuild_index_customers_byemail(db, &new_root);\n"
                        "        break;\n"),
              std::string::npos);
    // Foreign key roots sit in their own array, fk_roots, so the label starts from a different
    // base than an index label. The slot constant joins the words (ORDERITEMS_CUSTOMERID), unlike
    // the function name with order_items_customer_id.
    EXPECT_NE(text.find("    case (uint16_t)(offsetof(vtor_superblock_t, fk_roots) + (size_t)VTOR_FK_ORDERITEMS_CUSTOMERID "
                        "* sizeof(vtor_block_ref_t)):\n"),
              std::string::npos);
    EXPECT_NE(text.find("    default:\n        st = VTOR_ERR_CORRUPT;\n        break;\n    }\n"), std::string::npos);
    // Two indexes plus one foreign key make 3.
    EXPECT_EQ(Count(text, "    case (uint16_t)"), 3u);
    // The queue and its wrappers come first.
    EXPECT_LT(text.find("void vtor_enqueue_derived_rebuild_("), text.find("switch (root_sb_offset)"));
    EXPECT_LT(text.find("vtor_status_t vtor_derived_insert_msg_with_rebuild("),
              text.find("static vtor_status_t vtor_rebuild_derived_root_locked_("));
}

// Without derived trees: no rebuild function, and every offset is refused.
TEST(RuntimeEmitterRepair, SchemaWithoutDerivedTreesRefusesEveryRebuild) {
    // Plain has a primary key and a nullable column, but no index and no REFERENCES, so nothing is
    // derived from it.
    const SchemaModel model = SchemaModel::Build("CREATE TABLE Plain (Id UINT8 PRIMARY KEY, V INT8);");
    const std::string text = RepairText(model);
    EXPECT_EQ(text.find("vtor_internal_rebuild_"), std::string::npos);
    EXPECT_EQ(text.find("switch (root_sb_offset)"), std::string::npos);
    // With no switch, the error status directly follows the clearing of new_root, so no offset is
    // examined first.
    EXPECT_NE(text.find("    memset(&new_root, 0, sizeof(new_root));\n    st = VTOR_ERR_CORRUPT;\n"), std::string::npos);
    EXPECT_EQ(Lf(TableEmitter::EmitHeader(model.Tables[0])).find("rebuild"), std::string::npos);
    EXPECT_EQ(Lf(TableEmitter::EmitSource(model.Tables[0], model.Tables)).find("vtor_internal_rebuild_"),
              std::string::npos);
}
