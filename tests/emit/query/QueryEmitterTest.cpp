#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/model/Errors.hpp"
#include "core/query/QueryPlanner.hpp"
#include "emit/query/QueryEmitter.hpp"

using namespace vantorel;

// The query emitter's text: the header block of a SELECT, its result row with
// NULL flags, the refusal of every shape that does not run yet (each with its
// message), and the index keys built from bindings.

namespace {

const std::string kSchema = "CREATE TABLE Items (\n"
                            "    Id UINT32 PRIMARY KEY,\n"
                            "    Code CHAR[8] NOT NULL UNIQUE,\n"
                            "    Name CHAR[12],\n"
                            "    Grp UINT8,\n"
                            "    Price INT32 NOT NULL,\n"
                            "    Label CHAR[20]\n"
                            ");\n"
                            "CREATE INDEX ByGrp ON Items (Grp, Price);\n"
                            "CREATE INDEX ByLabel ON Items (Label);\n"
                            "CREATE TABLE Tags (Id UINT32 PRIMARY KEY, ItemId UINT32 NOT NULL);\n";

std::string Unix(std::string s) {
    std::string out;
    for (char c : s)
        if (c != '\r') out += c;
    return out;
}

struct Planned {
    SchemaModel Model;
    QueryPlan Plan;
};

Planned PlanOne(const std::string& query, const std::string& schema = kSchema) {
    Planned p{SchemaModel::Build(schema + "QUERY Q " + query + ";\n"), {}};
    p.Plan = QueryPlanner::Plan(p.Model).front();
    return p;
}

std::string Header(const std::string& query) {
    Planned p = PlanOne(query);
    return Unix(QueryEmitter::EmitHeader(p.Plan, &p.Model));
}

std::string Source(const std::string& query) {
    Planned p = PlanOne(query);
    return Unix(QueryEmitter::EmitSource(p.Plan, &p.Model));
}

std::string RefusalOf(const std::string& query) {
    try {
        Planned p = PlanOne(query);
        QueryEmitter::EmitHeader(p.Plan, &p.Model);
    } catch (const VantorelError& e) {
        return e.what();
    }
    return "";
}

// The header and the source: a write query's values are checked as its
// source is written.
std::string WriteRefusalOf(const std::string& query) {
    try {
        Planned p = PlanOne(query);
        QueryEmitter::EmitHeader(p.Plan, &p.Model);
        QueryEmitter::EmitSource(p.Plan, &p.Model);
    } catch (const VantorelError& e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST(QueryEmitter, SelectHeaderHasRowIteratorAndPrototypes) {
    const std::string h = Header("SELECT Id, Name AS Title, Price * 2, Code FROM Items WHERE Id = @id uint32");
    EXPECT_NE(h.find("/* Result row of query 'Q'. */\n"
                     "typedef struct\n"
                     "{\n"
                     "    uint32_t id;\n"
                     "    char title[12];\n"
                     "    bool title_is_null;\n"
                     "    int64_t expr_3;\n"
                     "    char code[8];\n"
                     "} vtor_query_q_row_t;\n\n"),
              std::string::npos)
        << h;
    // The lookup keeps a flag, the parameter its value.
    EXPECT_NE(h.find("#define VTOR_QUERY_Q_ITER_SIZE (sizeof(vtor_status_t) + sizeof(bool) + sizeof(uint32_t) + 64U)\n"
                     "typedef union {\n"
                     "    uint64_t _align_u64;\n"
                     "    double   _align_double;\n"
                     "    void    *_align_ptr;\n"
                     "    uint8_t  _opaque[VTOR_QUERY_Q_ITER_SIZE];\n"
                     "} vtor_query_q_iter_t;\n"),
              std::string::npos)
        << h;
    EXPECT_NE(h.find("vtor_status_t vtor_query_q_open(vtor_txn_t *txn, uint32_t id, vtor_query_q_iter_t *iter);\n"),
              std::string::npos);
    EXPECT_NE(h.find("vtor_status_t vtor_query_q_next(vtor_txn_t *txn, vtor_query_q_iter_t *iter, "
                     "vtor_query_q_row_t *out_row);\n"),
              std::string::npos);
    EXPECT_NE(h.find("@brief Open a cursor to execute query 'Q'."), std::string::npos);
}

TEST(QueryEmitter, StarExpandsAndClashingNamesGetTheirPosition) {
    const std::string h = Header("SELECT *, Id, Grp AS name_is_null FROM Items");
    EXPECT_NE(h.find("    uint32_t id;\n    char code[8];\n    char name[12];\n    bool name_is_null;\n"
                     "    uint8_t grp;\n    bool grp_is_null;\n    int32_t price;\n    char label[20];\n"
                     "    bool label_is_null;\n    uint32_t id_2;\n    uint8_t name_is_null_3;\n"
                     "    bool name_is_null_3_is_null;\n"),
              std::string::npos)
        << h;
}

TEST(QueryEmitter, StreamingShapesCarryTheirState) {
    const std::string full = Header("SELECT Id FROM Items WHERE Price > 3 LIMIT @n int64");
    EXPECT_NE(full.find("(sizeof(vtor_status_t) + sizeof(vtor_items_iter_t) + sizeof(int64_t) * 2 + sizeof(int64_t) + 64U)"),
              std::string::npos)
        << full;
    const std::string window = Header("SELECT Id, ROW_NUMBER() AS n FROM Items ORDER BY Id");
    EXPECT_NE(window.find("    int64_t n;\n"), std::string::npos);
    EXPECT_NE(window.find("sizeof(vtor_items_iter_t) + sizeof(int64_t) + 64U)"), std::string::npos) << window;
    const std::string src = Source("SELECT Id, ROW_NUMBER() AS n FROM Items ORDER BY Id");
    EXPECT_NE(src.find("out_row->n = iter->_row_number;"), std::string::npos);
    EXPECT_NE(src.find("typedef char vtor_query_q_iter_size_check[(sizeof(vtor_query_q_iter_impl_t) <= "
                       "sizeof(vtor_query_q_iter_t)) ? 1 : -1];"),
              std::string::npos);
    // Descending orders are served by the scans that run backwards.
    EXPECT_NE(Source("SELECT Id FROM Items ORDER BY Id DESC").find("vtor_items_scan_desc_open(txn, &iter->_scan)"),
              std::string::npos);
}

TEST(QueryEmitter, ErrorsAreStickyAndNullArgumentsRefused) {
    const std::string src = Source("SELECT Id FROM Items");
    EXPECT_NE(src.find("    if (iter->_status != VTOR_OK)\n    {\n        return iter->_status;\n    }\n"
                       "    if (txn == NULL || out_row == NULL)\n    {\n        iter->_status = VTOR_ERR_PARAM;\n"),
              std::string::npos)
        << src;
    EXPECT_NE(src.find("    if (st != VTOR_OK && st != VTOR_DONE)\n    {\n        iter->_status = st;\n    }\n"),
              std::string::npos);
    EXPECT_NE(src.find("Q_iter->_status = vtor_query_q_start_(txn, Q_iter);"), std::string::npos);
}

TEST(QueryEmitter, ShapesOfOtherIssuesAreRefusedByName) {
    const struct {
        const char* Query;
        const char* Message;
    } cases[] = {
        {"SELECT Id, Grp FROM Items UNION ALL SELECT Id, Price FROM Items ORDER BY Id",
         "Query 'Q': UNION ALL where result column 2 (column Grp) and column Price of SELECT 2 differ in type, length "
         "or NULL-ability is not supported yet."},
        {"SELECT Price FROM Items UNION SELECT Grp FROM Items",
         "Query 'Q': UNION where result column 1 (column Price) and column Grp of SELECT 2 differ in type, length or "
         "NULL-ability is not supported yet."},
        {"SELECT i.Id FROM Items i JOIN Tags t ON t.ItemId = i.Id ORDER BY i.Name",
         "Query 'Q': ORDER BY (a sort) over a join is not supported yet."},
        {"SELECT a.Id FROM Items a JOIN Items b ON b.Id = a.Id JOIN Tags t ON t.ItemId = a.Id",
         "Query 'Q': A join of more than two tables is not supported yet."},
        {"SELECT DISTINCT i.Id FROM Items i JOIN Tags t ON t.ItemId = i.Id",
         "Query 'Q': SELECT DISTINCT over a join is not supported yet."},
        {"SELECT i.Id, COUNT(*) FROM Items i JOIN Tags t ON t.ItemId = i.Id GROUP BY i.Id ORDER BY i.Id + 1",
         "Query 'Q': ORDER BY (i.Id + 1) over groups (only a GROUP BY column, an aggregate, or the alias of one) is "
         "not supported yet."},
        {"SELECT DISTINCT Price FROM Items", "Query 'Q': SELECT DISTINCT is not supported yet."},
        {"SELECT SUM(Name) FROM Items",
         "Query 'Q': SUM(Name) adds a column that holds no number (CHAR, VARBINARY or an array), which is not "
         "supported."},
        {"SELECT Grp FROM Items GROUP BY Grp ORDER BY SUM(Price) + 1",
         "Query 'Q': ORDER BY (SUM(Price) + 1) over groups (only a GROUP BY column, an aggregate, or the alias of "
         "one) is not supported yet."},
        {"SELECT Id FROM Items ORDER BY Price + 1",
         "Query 'Q': ORDER BY (Price + 1) orders by an expression, and a sort by an expression is not supported "
         "yet."},
        {"SELECT Id, ROW_NUMBER() AS r FROM Items",
         "Query 'Q': ROW_NUMBER() or RANK() other than over ORDER BY the primary key ascending (served by the "
         "table's key order) or over a sort of table columns is not supported yet."},
    };
    for (const auto& c : cases) EXPECT_EQ(RefusalOf(c.Query), c.Message) << c.Query;
    // Aggregates and GROUP BY over one table run.
    for (const char* grouped : {"SELECT Grp FROM Items GROUP BY Grp", "SELECT COUNT(*) FROM Items",
                                "SELECT 1 + MAX(Price) AS m FROM Items",
                                "SELECT Grp, COUNT(*) AS n FROM Items GROUP BY Grp HAVING n > 1 ORDER BY n DESC LIMIT 3"})
        EXPECT_EQ(RefusalOf(grouped), "") << grouped;
    // Sorts of table columns run.
    for (const char* sorted : {"SELECT Id FROM Items ORDER BY Name", "SELECT TOP 5 Id FROM Items ORDER BY Price DESC, Id",
                               "SELECT Id, RANK() AS r FROM Items ORDER BY Price"})
        EXPECT_EQ(RefusalOf(sorted), "") << sorted;
    EXPECT_EQ(RefusalOf("SELECT Id FROM Items WHERE Id = @iter uint32"),
              "Query 'Q': parameter @iter has the name of an argument of the generated functions (iter); rename it.");
    EXPECT_EQ(RefusalOf("SELECT Id FROM Items ORDER BY Id DESC"), "");
    EXPECT_EQ(RefusalOf("SELECT Id FROM Items UNION SELECT Id FROM Items WHERE Price > 1"), "");
    EXPECT_EQ(RefusalOf("SELECT Id FROM Items UNION ALL SELECT Id FROM Items LIMIT 3"), "");
    EXPECT_EQ(RefusalOf("SELECT Id FROM Items UNION ALL SELECT Id FROM Items ORDER BY Id DESC"), "");
    // UNION by the selected values: no primary key, different items, an ORDER BY of an expression.
    for (const char* values : {"SELECT Price FROM Items UNION SELECT Price FROM Items WHERE Price > 1",
                               "SELECT Price + 1 AS p FROM Items UNION ALL SELECT Price * 2 FROM Items ORDER BY p",
                               "SELECT Id, Price + 1 AS p FROM Items UNION SELECT Id, Price - 1 FROM Items ORDER BY p DESC"})
        EXPECT_EQ(RefusalOf(values), "") << values;
    EXPECT_EQ(RefusalOf("SELECT i.Id, t.Id FROM Items i LEFT JOIN Tags t ON t.ItemId = i.Id WHERE t.Id IS NULL"), "");
    EXPECT_EQ(RefusalOf("SELECT Id FROM Items WHERE Grp = 2 ORDER BY Price LIMIT 4"), "");
    // Joins, grouping and aggregates run.
    for (const char* runs : {"SELECT i.Id FROM Items i JOIN Tags t ON t.ItemId = i.Id", "SELECT Grp FROM Items GROUP BY Grp",
                             "SELECT i.Id FROM Items i JOIN Tags t ON t.ItemId = i.Id GROUP BY i.Id",
                             "SELECT t.Id, COUNT(i.Id) AS n FROM Items i RIGHT JOIN Tags t ON t.ItemId = i.Id GROUP BY t.Id "
                             "HAVING n > 0 ORDER BY n DESC LIMIT 2",
                             "SELECT COUNT(*) FROM Items", "SELECT 1 + MAX(Price) AS m FROM Items"})
        EXPECT_EQ(RefusalOf(runs), "") << runs;
}

// A later pass of a grouped join whose keys are the outer row's skips outer
// rows whose groups were handed out, before it reads their inner side; keys
// from the inner row, or an outer side a FULL join can leave out, keep the
// whole join in every pass.
TEST(QueryEmitter, GroupedJoinPassesSkipOuterRowsOfHandedOutGroups) {
    const std::string skip = "vtor_query_q_j_skip_outer_(iter)";
    // The INNER join reads Tags first (Items by its primary key inside).
    for (const char* q : {"SELECT t.ItemId, COUNT(*) FROM Items i JOIN Tags t ON t.ItemId = i.Id GROUP BY t.ItemId",
                          "SELECT i.Grp, i.Id, COUNT(t.Id) FROM Items i LEFT JOIN Tags t ON t.ItemId = i.Id "
                          "GROUP BY i.Grp, i.Id",
                          "SELECT t.Id, COUNT(i.Id) FROM Items i RIGHT JOIN Tags t ON t.ItemId = i.Id GROUP BY t.Id"}) {
        const std::string src = Source(q);
        EXPECT_NE(src.find("if (" + skip + ")"), std::string::npos) << q;
        EXPECT_NE(src.find("iter->_j._skip_upto = iter->_bounded ? &iter->_boundary : NULL;"), std::string::npos) << q;
    }
    for (const char* q : {"SELECT t.ItemId, COUNT(*) FROM Items i LEFT JOIN Tags t ON t.ItemId = i.Id GROUP BY t.ItemId",
                          "SELECT i.Id, COUNT(*) FROM Items i JOIN Tags t ON t.ItemId = i.Id GROUP BY i.Id",
                          "SELECT i.Id, COUNT(*) FROM Items i FULL JOIN Tags t ON t.ItemId = i.Id GROUP BY i.Id",
                          "SELECT COUNT(*) FROM Items i JOIN Tags t ON t.ItemId = i.Id"})
        EXPECT_EQ(Source(q).find(skip), std::string::npos) << q;
}

TEST(QueryEmitter, TheExampleQueriesGenerate) {
    // The example's join, grouping and newest orders of a customer.
    std::ifstream in(std::string(VANTOREL_SOURCE_DIR) + "/tests/fixtures/shop.vtor");
    std::stringstream schema;
    schema << in.rdbuf();
    for (const char* query : {"SELECT o.Id, i.Sku, i.Quantity FROM Orders o JOIN OrderItems i ON i.OrderId = o.Id "
                              "WHERE o.CustomerId = @customer uint32",
                              "SELECT CustomerId, COUNT(*), SUM(TotalCents) FROM Orders GROUP BY CustomerId "
                              "ORDER BY CustomerId LIMIT 100"}) {
        Planned p = PlanOne(query, schema.str());
        EXPECT_NO_THROW(QueryEmitter::EmitHeader(p.Plan, &p.Model)) << query;
        EXPECT_NO_THROW(QueryEmitter::EmitSource(p.Plan, &p.Model)) << query;
    }
    Planned top = PlanOne("SELECT TOP 10 Id, PlacedAt, TotalCents FROM Orders WHERE CustomerId = @customer uint32 "
                          "ORDER BY PlacedAt DESC",
                          schema.str());
    EXPECT_NE(QueryEmitter::EmitHeader(top.Plan, &top.Model).find("#define VTOR_QUERY_Q_SORT_BUFFER 10"),
              std::string::npos);
}

// SQL decides which rows a DELETE removes before it removes any; rows of a
// table whose deletes set other rows' column to NULL must not be judged after.
TEST(QueryEmitter, DeleteOverItsOwnSetNullColumnIsRefused) {
    const std::string schema = "CREATE TABLE Node (Id UINT32 PRIMARY KEY, Up UINT32 REFERENCES Node(Id) ON DELETE "
                               "SET NULL, W INT32);\nCREATE INDEX ByUp ON Node (Up);\n";
    auto refusal = [&](const std::string& q) {
        try {
            Planned p = PlanOne(q, schema);
            QueryEmitter::EmitSource(p.Plan, &p.Model);
        } catch (const VantorelError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(refusal("DELETE FROM Node WHERE Up IS NOT NULL"),
              "Query 'Q': A DELETE whose WHERE reads Up, which its own deletes can set to NULL (ON DELETE SET NULL "
              "of the table to itself), is not supported yet.");
    EXPECT_NE(refusal("DELETE FROM Node WHERE W > 0 AND Up > 3"), "");
    for (const char* runs : {"DELETE FROM Node WHERE W > 0", "DELETE FROM Node WHERE Id = @id uint32",
                             "UPDATE Node SET W = 1 WHERE Up IS NULL"})
        EXPECT_EQ(refusal(runs), "") << runs;
}

TEST(QueryEmitter, WriteQueriesRunOrAreRefusedByName) {
    for (const char* ok : {"INSERT INTO Tags (Id, ItemId) VALUES (@id uint32, @item uint32)",
                           "INSERT INTO Tags (ItemId) VALUES (7)",
                           "UPSERT Tags (Id, ItemId) VALUES (@id uint32, @item uint32)",
                           "UPDATE Items SET Price = 1 WHERE Id = 2",
                           "UPDATE Items SET Price = (Price + 1), Name = Label WHERE Grp = 3",
                           "UPDATE Items SET Grp = Price, Price = Id",
                           "DELETE FROM Tags WHERE Id = 2", "DELETE FROM Items WHERE Name IS NULL OR Price > @p int64"}) {
        EXPECT_EQ(WriteRefusalOf(ok), "") << ok;
    }
    const struct {
        const char* Query;
        const char* Message;
    } cases[] = {
        {"UPSERT Tags (ItemId) VALUES (@item uint32)",
         "Query 'Q': an UPSERT must list the primary key Id (it could only ever fail)."},
        {"INSERT INTO Tags (Id, ItemId) VALUES (@id uint32, Id)", "Query 'Q': column 'Id' cannot be read here"},
        {"UPDATE Items SET Id = 3 WHERE Id = 4", "Line 12: Query 'Q': UPDATE cannot assign the primary-key column 'Id'"},
        {"UPDATE Items SET Price = NULL", "Query 'Q': NULL for the NOT NULL column Price."},
        {"INSERT INTO Items (Id, Code, Price) VALUES (1, \"abcdefghi\", 2)",
         "Query 'Q': the text '\"abcdefghi\"' is longer than the column Code (8 bytes)."},
        {"INSERT INTO Items (Id, Code) VALUES (1, \"a\")",
         "Query 'Q': the NOT NULL column Price has no DEFAULT and is not listed (the query could only ever fail)."},
        {"UPDATE Items SET Price = 2.5", "Query 'Q': the value '2.5' cannot be stored in the int32 column Price (only "
                                         "integers are stored in integer columns)."},
        {"UPDATE Items SET Name = Price", "Query 'Q': the value 'Price' is no text for the column Name."},
    };
    for (const auto& c : cases) EXPECT_EQ(WriteRefusalOf(c.Query), c.Message) << c.Query;
}

TEST(QueryEmitter, WriteQueriesReadTheOldRowAndNeverWriteUnderAScan) {
    // SET values read the copy of the row as it was.
    const std::string swap = Source("UPDATE Items SET Grp = Price, Price = Grp WHERE Price > 0");
    EXPECT_NE(swap.find("const vtor_items_row_t Q_old = Q_row;"), std::string::npos) << swap;
    EXPECT_NE(swap.find("int64_t Q_v = (int64_t)(Q_old.price);"), std::string::npos) << swap;
    EXPECT_NE(swap.find("int64_t Q_v = (int64_t)(Q_old.grp);"), std::string::npos) << swap;
    // A scan collects keys first; the writes follow after it.
    EXPECT_NE(swap.find("Q_batch[VTOR_QUERY_WRITE_BATCH]"), std::string::npos);
    EXPECT_LT(swap.find("Q_batch[Q_i] = Q_row.id;"), swap.find("vtor_items_get_for_write_(txn, Q_batch[Q_k], &Q_row, &Q_at);"));
    // The row read to be written goes to the update with where it lies, as it
    // was before the SET values.
    EXPECT_LT(swap.find("vtor_items_get_for_write_(txn, Q_batch[Q_k], &Q_row, &Q_at);"),
              swap.find("vtor_items_update_read_(txn, &Q_row, &Q_old, &Q_at);"))
        << swap;
    // One cursor serves the whole statement: each row's read starts where
    // the row before it was found.
    EXPECT_LT(swap.find("vtor_betree_cursor_t Q_at;\n    Q_at.valid = false;\n"), swap.find("for (;;)")) << swap;
    EXPECT_EQ(swap.find("Q_at.valid = false;", swap.find("for (;;)")), std::string::npos) << swap;
    const std::string plain = Source("UPDATE Items SET Price = 1 WHERE Price > 0");
    EXPECT_LT(plain.find("const vtor_items_row_t Q_read = Q_row;"),
              plain.find("vtor_items_update_read_(txn, &Q_row, &Q_read, &Q_at);"))
        << plain;
    // A key lookup writes its one row at once; NULL text parameters read as empty.
    const std::string byKey = Source("UPDATE Items SET Name = @n char[12] WHERE Id = @id uint32");
    EXPECT_EQ(byKey.find("Q_batch"), std::string::npos) << byKey;
    EXPECT_LT(byKey.find("vtor_items_get_for_write_(txn, _lookup_0, &Q_row, &Q_at);"),
              byKey.find("vtor_items_update_read_(txn, &Q_row, &Q_read, &Q_at);"))
        << byKey;
    EXPECT_NE(byKey.find("if (n == NULL)\n    {\n        n = \"\";"), std::string::npos) << byKey;
    // A DELETE hands the delete the row it read and where it lies, by key and
    // over a scan alike: the delete reads it no second time.
    const std::string delKey = Source("DELETE FROM Items WHERE Id = @id uint32");
    EXPECT_LT(delKey.find("vtor_items_get_for_write_(txn, _lookup_0, &Q_row, &Q_at);"),
              delKey.find("Q_st = vtor_items_delete_read_(txn, &Q_row, &Q_at);"))
        << delKey;
    const std::string delScan = Source("DELETE FROM Items WHERE Price > 0");
    EXPECT_LT(delScan.find("vtor_items_get_for_write_(txn, Q_batch[Q_k], &Q_row, &Q_at);"),
              delScan.find("Q_st = vtor_items_delete_read_(txn, &Q_row, &Q_at);"))
        << delScan;
    EXPECT_EQ(delScan.find("vtor_items_delete(txn"), std::string::npos) << delScan;
}

// An UPDATE through a range scan of an index whose columns it does not set
// writes each row as the scan meets its entry, under the one open scan:
// nothing it writes reaches that index. Every other scan keeps its passes of
// keys collected before the writes.
TEST(QueryEmitter, UpdatesUnderAnIndexTheyLeaveAloneStream) {
    const struct {
        const char* Query;
        bool Streams;
    } cases[] = {
        {"UPDATE Items SET Name = Label WHERE Grp >= @lo uint8 AND Grp < @hi uint8", true},
        {"UPDATE Items SET Name = Label, Label = Name WHERE Grp > 2 AND Grp <= 7", true},
        {"UPDATE Items SET Price = 1 WHERE Grp >= @lo uint8 AND Grp < @hi uint8", false},
        {"DELETE FROM Items WHERE Grp >= @lo uint8 AND Grp < @hi uint8", false},
        {"UPDATE Items SET Name = Label WHERE Price > 0", false},
    };
    for (const auto& c : cases) {
        const std::string src = Source(c.Query);
        const size_t open = src.find("vtor_range_scan_open(");
        const size_t next = src.find("vtor_range_scan_next(");
        const size_t write = src.find("vtor_items_get_for_write_(txn, _pk, &Q_row, &Q_at);");
        EXPECT_EQ(src.find("Q_batch") == std::string::npos, c.Streams) << c.Query << "\n" << src;
        EXPECT_EQ(write != std::string::npos, c.Streams) << c.Query << "\n" << src;
        if (!c.Streams) continue;
        // One scan for the statement, opened before the loop; each entry's
        // row is read and written before the next entry is taken.
        EXPECT_LT(open, src.find("while (!Q_no_rows && !Q_done)")) << src;
        EXPECT_EQ(src.find("vtor_range_scan_open(", open + 1), std::string::npos) << src;
        EXPECT_LT(next, write) << src;
        EXPECT_EQ(src.find("vtor_range_scan_next(", next + 1), std::string::npos) << src;
        EXPECT_LT(write, src.find("vtor_items_update_read_(txn, &Q_row, &Q_old, &Q_at);")) << src;
    }
}

TEST(QueryEmitter, KeyValuesThatNoColumnHoldsMatchNothing) {
    // A prefix over the nullable UINT8 column Grp from an INT64 parameter:
    // the flag byte, then the value only where it is a UINT8.
    const std::string src = Source("SELECT Id FROM Items WHERE Grp = @g int64");
    EXPECT_NE(src.find("uint8_t _prefix_key[2U];\n"), std::string::npos) << src;
    EXPECT_NE(src.find("_prefix_key[0] = 1U;\n"), std::string::npos);
    EXPECT_NE(src.find("if (vtor_qk_i64_fits_int_(_prefix_key_0_v, 0, 255))"), std::string::npos) << src;
    EXPECT_NE(src.find("vtor_ikey_put_u8_(_prefix_key + 1, _prefix_key_0);"), std::string::npos);
    EXPECT_NE(src.find("iter->_no_rows = !_fits;"), std::string::npos);
    // The literal NULL can equal nothing.
    const std::string null = Source("SELECT Id FROM Items WHERE Grp = NULL");
    EXPECT_NE(null.find("_fits = false;"), std::string::npos) << null;
    // A primary key from a wider parameter: checked, never cut.
    const std::string pk = Source("SELECT Id FROM Items WHERE Id = @id int64");
    EXPECT_NE(pk.find("if (vtor_qk_i64_fits_int_(_lookup_0_v, 0, 4294967295))"), std::string::npos) << pk;
    EXPECT_NE(pk.find("vtor_status_t st = vtor_items_get(txn, _lookup_0, &outer);"), std::string::npos);
    // A CHAR key from a longer parameter: zero-padded to the column, and no
    // match when the text is longer.
    const std::string code = Source("SELECT Id FROM Items WHERE Code = @c char[20]");
    EXPECT_NE(code.find("if ((uint64_t)(vtor_q_text_len(iter->c, 20U)) > 8U)"), std::string::npos) << code;
    EXPECT_NE(code.find("vtor_qk_text_(_lookup_0, 8U, iter->c, (uint64_t)(vtor_q_text_len(iter->c, 20U)));"),
              std::string::npos)
        << code;
    EXPECT_NE(code.find("vtor_index_items_ix_items_code_lookup(txn, _lookup_0, &_pk);"), std::string::npos) << code;
}

// A lookup whose key equalities are the whole WHERE returns only rows that
// pass it, so the step does not evaluate it again; any other condition, or
// an equality that is not exact on the key bytes, keeps the full WHERE.
TEST(QueryEmitter, LookupsWhoseKeyIsTheWholeWhereSkipIt) {
    const struct {
        const char* Query;
        bool Evaluated;
    } cases[] = {
        {"SELECT * FROM Items WHERE Id = @id uint32", false},
        {"SELECT * FROM Items WHERE @id int64 = Id", false},
        {"SELECT * FROM Items WHERE Id = 7", false},
        {"SELECT Id FROM Items WHERE Code = @c char[8]", false},
        {"SELECT Id FROM Items WHERE Code = @c char[20]", false},
        {"SELECT Id FROM Items WHERE Code = \"AB\"", false},
        {"SELECT * FROM Items WHERE Id = 7 AND Price > 0", true},
        {"SELECT * FROM Items WHERE Id = 7 AND Id = 7", true},
        {"SELECT * FROM Items WHERE Id = @f double", true},
        {"SELECT Id FROM Items WHERE Code = @c char[8] AND Name IS NULL", true},
        {"SELECT Id FROM Items WHERE Grp = 3", true},
    };
    for (const auto& c : cases) {
        const std::string src = Source(c.Query);
        EXPECT_EQ(src.find("int _keep = ") != std::string::npos, c.Evaluated) << c.Query << "\n" << src;
    }
}

// A CHAR parameter the iterator holds is zero after its text, so one of the
// key column's length is the key as it is; any other text is measured and
// copied into a key of the column's length.
TEST(QueryEmitter, ParameterOfTheKeyLengthIsItsOwnKey) {
    const struct {
        const char* Query;
        const char* Lookup;
        bool Measured;
    } cases[] = {
        {"SELECT Id FROM Items WHERE Code = @c char[8]", "_code_lookup(txn, iter->c, &_pk);", false},
        {"SELECT Id FROM Items WHERE Code = @c char[4]", "_code_lookup(txn, _lookup_0, &_pk);", true},
        {"SELECT Id FROM Items WHERE Code = @c char[20]", "_code_lookup(txn, _lookup_0, &_pk);", true},
        {"SELECT Id FROM Items WHERE Code = \"AB\"", "_code_lookup(txn, _lookup_0, &_pk);", true},
        {"SELECT Id FROM Items WHERE Label = @l char[20]", "vtor_ikey_put_chars_(_prefix_key + 1, iter->l, 20U);",
         false},
    };
    for (const auto& c : cases) {
        const std::string src = Source(c.Query);
        EXPECT_NE(src.find(c.Lookup), std::string::npos) << c.Query << "\n" << src;
        EXPECT_EQ(src.find("vtor_qk_text_(") != std::string::npos, c.Measured) << c.Query << "\n" << src;
    }
}

TEST(QueryEmitter, LikePrefixAndRangeKeys) {
    // A literal LIKE prefix narrows by its leading characters, letters too.
    const std::string like = Source("SELECT Id FROM Items WHERE Label LIKE \"Ab%\"");
    EXPECT_NE(like.find("uint8_t _prefix_key[3U];\n"), std::string::npos) << like;
    EXPECT_NE(like.find("(void)memcpy(_prefix_key + 1, \"Ab\", 2U);"), std::string::npos) << like;
    // A lower bound alone: the flag byte and the text, exclusive.
    const std::string range = Source("SELECT Id FROM Items WHERE Label > @l char[20]");
    EXPECT_NE(range.find("uint8_t _range_lower_key[21U];"), std::string::npos) << range;
    EXPECT_NE(range.find("_range_lower_key, (uint8_t)21U, false, true,"), std::string::npos) << range;
    EXPECT_NE(range.find("NULL, (uint8_t)0U, false, false, &iter->_scan);"), std::string::npos);
}

TEST(QueryEmitter, MalformedIndexEntriesAreAnErrorAndMissingRowsSkipped) {
    // Label is no key column: each entry's row is read.
    const std::string src = Source("SELECT Id, Label FROM Items WHERE Grp = 3");
    EXPECT_NE(src.find("if (_kl != 10U || _vl != 0U)\n"), std::string::npos) << src;
    EXPECT_NE(src.find("vtor_enqueue_derived_rebuild_(txn->db, iter->_scan._raw._root_sb_offset);\n"
                       "                    vtor_corruption_report_(txn->db, VTOR_CORRUPTION_PARTIAL_RESULT, "
                       "VTOR_TABLE_NONE, iter->_scan._raw._root, 0U);\n"
                       "                    return VTOR_ERR_CORRUPT_NEEDS_REPAIR;\n"),
              std::string::npos)
        << src;
    EXPECT_NE(src.find("_pk = vtor_ikey_get_u32_(_raw_key + 6);"), std::string::npos);
    EXPECT_NE(src.find("if (st == VTOR_ERR_NOT_FOUND)\n                {\n                    continue;"),
              std::string::npos);
    // A unique index keeps the primary key as the entry's value.
    const std::string ordered = Source("SELECT Id FROM Items ORDER BY Code DESC");
    EXPECT_NE(ordered.find("vtor_index_items_ix_items_code_scan_desc_open(txn, &iter->_scan)"), std::string::npos)
        << ordered;
    EXPECT_NE(ordered.find("vtor_raw_scan_next(txn, &iter->_scan._raw, _raw_key"), std::string::npos);
    EXPECT_NE(ordered.find("if (_kl != 8U || _vl != 4U)"), std::string::npos);
    EXPECT_NE(ordered.find("(void)memcpy(&_pk, _raw_val, sizeof(_pk));"), std::string::npos);
}

// A query that reads only key columns and the primary key takes its row from
// the entry: no row read, so no entry is skipped for a missing row either.
TEST(QueryEmitter, IndexOnlyScanDecodesTheEntry) {
    const std::string src = Source("SELECT COUNT(*), MAX(Price) FROM Items WHERE Grp = @g uint8 AND Id > 3");
    EXPECT_EQ(src.find("vtor_items_get("), std::string::npos) << src;
    EXPECT_NE(src.find("if (_raw_key[0] == 0U)\n"), std::string::npos) << src;
    EXPECT_NE(src.find("vtor_items_set_null_grp(&"), std::string::npos) << src;
    EXPECT_NE(src.find("grp = vtor_ikey_get_u8_(_raw_key + 1);"), std::string::npos) << src;
    EXPECT_NE(src.find("price = vtor_ikey_get_i32_(_raw_key + 2);"), std::string::npos) << src;
    EXPECT_NE(src.find("id = _pk;"), std::string::npos) << src;
    // A unique CHAR key, read in descending order.
    const std::string text = Source("SELECT Code, Id FROM Items ORDER BY Code DESC");
    EXPECT_EQ(text.find("vtor_items_get("), std::string::npos) << text;
    EXPECT_NE(text.find("vtor_ikey_get_chars_("), std::string::npos) << text;
}

TEST(QueryEmitter, AccessStepsWithADoneFlagFallThrough) {
    // The form the loops of later strategies use: the end of the access sets
    // the flag instead of returning.
    const struct {
        const char* Query;
        const char* End;
    } cases[] = {
        {"SELECT Id FROM Items", "if (st == VTOR_DONE)\n{\n    done = true;\n}\nelse if (st != VTOR_OK)"},
        {"SELECT Id FROM Items WHERE Id = 3", "if (!_found)\n    {\n        done = true;\n    }\n    else\n    {\n"
                                              "        done = false;\n    }"},
        {"SELECT Id FROM Items WHERE Grp = 3", "if (_scan_st == VTOR_DONE)\n        {\n            done = true; break;"},
    };
    for (const auto& c : cases) {
        Planned p = PlanOne(c.Query);
        const ExprContext ctx = QueryEmitter::BuildSelectContext(p.Plan, &p.Model, "row", "iter->");
        QueryEmitter::AccessVars v;
        v.Row = "row";
        v.Done = "done";
        CodeWriter w;
        QueryEmitter::EmitSelectAccessNext(w, *p.Plan.Accesses.front(), v, ctx);
        const std::string text = Unix(w.ToString());
        EXPECT_NE(text.find(c.End), std::string::npos) << text;
        EXPECT_EQ(text.find("return VTOR_DONE;"), std::string::npos) << text;
    }
}

TEST(QueryEmitter, UnionAllOfGroupedSelectsConvertsOnlyExactValues) {
    // Each grouped SELECT runs in an iterator of its own, held in one union.
    const std::string mixed = "SELECT Grp, COUNT(*) FROM Items GROUP BY Grp UNION ALL SELECT 0, COUNT(*) FROM Items "
                              "WHERE Grp = 2";
    ASSERT_EQ(RefusalOf(mixed), "");
    const std::string src = Source(mixed);
    EXPECT_NE(src.find("} _grp; /* the grouped SELECT being read */"), std::string::npos) << src;
    EXPECT_NE(src.find("out_row->grp = (uint8_t)_r.expr_1;"), std::string::npos) << src;
    EXPECT_EQ(src.find("vtor_status_t vtor_query_q_sel0_open("), std::string::npos) << "no public branch functions";
    EXPECT_NE(Header(mixed).find("#define VTOR_QUERY_Q_SEL0_SORT_BUFFER VTOR_QUERY_Q_SORT_BUFFER"), std::string::npos);
    for (const char* runs : {"SELECT COUNT(*) AS n, MAX(Price) FROM Items UNION ALL SELECT Price, MIN(Price) FROM Items "
                             "GROUP BY Price",
                             "SELECT Grp, SUM(Price) FROM Items GROUP BY Grp HAVING COUNT(*) > 1 UNION ALL SELECT Grp, "
                             "Price FROM Items WHERE Price > @p int32 LIMIT 4"})
        EXPECT_EQ(RefusalOf(runs), "") << runs;
    const struct {
        const char* Query;
        const char* Message;
    } refused[] = {
        // A COUNT can leave INT32's range; a MIN can be NULL; a longer text would be cut.
        {"SELECT Grp, Price FROM Items UNION ALL SELECT Grp, COUNT(*) FROM Items GROUP BY Grp",
         "Query 'Q': UNION ALL where result column 2 (column Price) and COUNT(*) of SELECT 2 differ in type, length "
         "or NULL-ability is not supported yet."},
        {"SELECT Code FROM Items UNION ALL SELECT MIN(Code) FROM Items",
         "Query 'Q': UNION ALL where result column 1 (column Code) and MIN(Code) of SELECT 2 differ in type, length "
         "or NULL-ability is not supported yet."},
        {"SELECT Name, COUNT(*) FROM Items GROUP BY Name UNION ALL SELECT Label, COUNT(*) FROM Items GROUP BY Label",
         "Query 'Q': UNION ALL where result column 1 (column Name) and column Label of SELECT 2 differ in type, "
         "length or NULL-ability is not supported yet."},
        {"SELECT Grp, COUNT(*) FROM Items GROUP BY Grp UNION ALL SELECT Grp, COUNT(*) FROM Items GROUP BY Grp ORDER "
         "BY Grp",
         "Line 12: Query 'Q': GROUP BY, HAVING and aggregate functions in a SELECT of a UNION, or of a UNION ALL with "
         "ORDER BY, "
         "are not supported"},
        {"SELECT Grp, COUNT(*) FROM Items GROUP BY Grp UNION SELECT Grp, COUNT(*) FROM Items GROUP BY Grp",
         "Line 12: Query 'Q': GROUP BY, HAVING and aggregate functions in a SELECT of a UNION, or of a UNION ALL with "
         "ORDER BY, "
         "are not supported"},
    };
    for (const auto& c : refused) EXPECT_EQ(RefusalOf(c.Query), c.Message) << c.Query;
}
