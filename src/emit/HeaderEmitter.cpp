/*
 * Builds the text of the C header that holds the types of the generated code: status codes, flash
 * callbacks, corruption events, table ids and one row structure per table. EmitTypesHeader puts
 * the fixed pieces and the rows into one CodeWriter in an order that declares types before their
 * use. EmitTableRowType writes a row structure and the macros for its null bits, taking most
 * member declarations from ColumnFieldDecl. Bit numbers and member order follow the column order,
 * so reordering columns changes the layout that an application compiles against.
 */
#include "emit/HeaderEmitter.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "core/emit/CNameHelper.hpp"

namespace vantorel {

namespace {

struct StatusCode {
    const char* Name;
    int32_t Value;
};

// Every generated function returns one of these; the order and values are
// part of the application's ABI.
constexpr StatusCode kStatusCodes[] = {
    {"VTOR_OK", 0},
    {"VTOR_DONE", 1},
    {"VTOR_ERR_NOT_FOUND", -1},
    {"VTOR_ERR_DUPLICATE", -2},
    {"VTOR_ERR_IO", -3},
    {"VTOR_ERR_CORRUPT", -4},
    {"VTOR_ERR_FULL", -5},
    {"VTOR_ERR_PARAM", -6},
    {"VTOR_ERR_BUSY", -7},
    {"VTOR_ERR_SCHEMA", -8},
    {"VTOR_ERR_CONSTRAINT", -9},
    {"VTOR_ERR_CORRUPT_NEEDS_REPAIR", -10},
    {"VTOR_NEEDS_FORMATTING", -11},
};
// Only the first eleven names are padded: the two long ones would push the
// "=" of all the others far to the right.
constexpr size_t kAlignedStatusCount = 11;

void EmitStatusEnum(CodeWriter& w) {
    size_t width = 0;
    // The longest of these names is VTOR_ERR_CONSTRAINT with 19 characters, so VTOR_OK is padded
    // with 12 spaces.
    for (size_t i = 0; i < kAlignedStatusCount; ++i) width = std::max(width, std::string(kStatusCodes[i].Name).size());
    w.Line("/* Result of every generated function: 0 and 1 are success, negative values are errors. */");
    auto e = w.TypedefEnum("vtor_status_t");
    for (size_t i = 0; i < std::size(kStatusCodes); ++i) {
        std::string name = kStatusCodes[i].Name;
        // resize would also cut a name longer than width, which is why the long names must stay
        // out of the padded group.
        if (i < kAlignedStatusCount) name.resize(width, ' ');
        w.Line(name + " = " + std::to_string(kStatusCodes[i].Value) + ",");
    }
}

constexpr const char* kInitMagic = R"(#ifdef VTOR_INTERNAL
/* Value of vtor_db_t.init_magic while a handle is initialised. */
#define VTOR_INIT_MAGIC 0x56544F49U

#endif /* VTOR_INTERNAL */)";

constexpr const char* kFlashCallbacks =
    R"(/* Flash callbacks: the application's medium. block_id numbers the device's own
 * blocks (a logical block spanning several device blocks is translated by the
 * runtime); ctx is the I/O context given to vtor_init / vtor_format. Any
 * result other than VTOR_OK counts as a failed operation. */
/* Copy len bytes of the block, starting at offset, into buf. */
typedef vtor_status_t (*vtor_read_block_fn)(uint64_t block_id, uint32_t offset, void *buf, uint32_t len, void *ctx);
/* Erase one block. */
typedef vtor_status_t (*vtor_erase_block_fn)(uint64_t block_id, void *ctx);
/* Write len bytes from data into the block at offset. */
typedef vtor_status_t (*vtor_write_block_fn)(uint64_t block_id, uint32_t offset, const void *data, uint32_t len,
                                             void *ctx);)";

constexpr const char* kCorruptionEvents =
    R"(/* Corruption events, reported through the corruption_fn callback given to
 * vtor_init / vtor_format with the event, the table id, the block id and the
 * replica index. */
typedef enum
{
    VTOR_CORRUPTION_REPLICA_REPAIRED = 1, /**< One replica of a block failed (unreadable or lagging and rewritten from a surviving sibling, or a write or erase of it failed). No data loss. */
    VTOR_CORRUPTION_DERIVED_REBUILT = 2, /**< Damaged secondary index or FK tree was rebuilt from the primary tree. No data loss. */
    VTOR_CORRUPTION_DATA_LOSS = 3, /**< Every replica of a primary-tree block is unreadable; the affected rows are gone. */
    VTOR_CORRUPTION_PARTIAL_RESULT = 4 /**< A scan ended early because of a damaged derived-index entry; the result set is incomplete.
                                        *   The rebuild is queued and runs in the next vtor_repair_step or vtor_repair_full call;
                                        *   retry the scan after that call to get the full set. */
} vtor_corruption_event_t;)";

constexpr const char* kTableId = R"(/* Table ids are the table slots; VTOR_TABLE_NONE names no table. */
typedef uint16_t vtor_table_id_t;
#define VTOR_TABLE_NONE ((vtor_table_id_t)0xFFFFu))";

// A primary key column gets no null bit, even if it is not marked NOT NULL.
bool IsNullable(const ColumnDef& c) { return !c.NotNull && !c.IsPrimaryKey; }

} // namespace

// Returns the declaration without a semicolon, which the caller adds. Char becomes an array
// whatever its length, while other types do so only for a length above 0. A varbinary column needs
// two members and is therefore written by EmitTableRowType itself.
std::string HeaderEmitter::ColumnFieldDecl(const ColumnDef& column) {
    std::string name = CNameHelper::CName(column.Name);
    if (column.Type == TovelType::Char) return "char " + name + "[" + std::to_string(column.ArrayLength) + "]";
    std::string type = TovelTypeExtensions::ToCTypeName(column.Type);
    if (column.ArrayLength <= 0) return type + " " + name;
    return type + " " + name + "[" + std::to_string(column.ArrayLength) + "]";
}

void HeaderEmitter::EmitTableRowType(CodeWriter& w, const TableDef& table) {
    const std::string t = CNameHelper::CName(table.Name);
    std::vector<const ColumnDef*> nullable;
    for (const auto& c : table.Columns)
        if (IsNullable(c)) nullable.push_back(&c);
    // Rounds up to whole bytes: 0 nullable columns need 0 bytes, 1 to 8 need 1, and 9 need 2.
    const size_t nullBytes = (nullable.size() + 7) / 8;

    w.Line("/* Row of table " + table.Name + (nullBytes > 0 ? "; a set bit in _null_bits marks a NULL column." : ".") +
           " */");
    w.Line("typedef struct {");
    w.Indent();
    if (nullBytes > 0) w.Line("uint8_t _null_bits[" + std::to_string(nullBytes) + "];");
    for (const auto& c : table.Columns) {
        if (c.Type == TovelType::VarBinary) {
            std::string name = CNameHelper::CName(c.Name);
            // ValidateCNames claims this _len name and _null_bits to find clashing members, so a
            // change to either name has to be made there too.
            w.Line("uint64_t " + name + "_len;");
            w.Line("uint8_t  " + name + "[" + std::to_string(c.ArrayLength) + "];");
        } else {
            w.Line(ColumnFieldDecl(c) + ";");
        }
    }
    w.Dedent();
    w.Line("} vtor_" + t + "_row_t;");
    w.Blank();

    if (nullable.empty()) return;
    // The position k in the nullable list, not in the table, picks the bit: k = 10 is bit 2 of
    // byte 1. Columns that cannot be NULL take up no bit.
    for (size_t k = 0; k < nullable.size(); ++k) {
        const std::string c = CNameHelper::CName(nullable[k]->Name);
        const std::string byte = std::to_string(k / 8);
        const std::string bit = std::to_string(k % 8);
        const std::string slot = "(r)->_null_bits[" + byte + "]";
        // The macros take a pointer to the row. The test yields 0 or 1, and the other two change
        // only their own bit and leave the column's value as it is.
        w.Line("#define vtor_" + t + "_is_null_" + c + "(r) ((" + slot + " >> " + bit + ") & 1U)");
        w.Line("#define vtor_" + t + "_set_null_" + c + "(r) (" + slot + " |=  (1U << " + bit + "))");
        w.Line("#define vtor_" + t + "_clear_null_" + c + "(r) (" + slot + " &= ~(1U << " + bit + "))");
    }
    w.Blank();
}

std::string HeaderEmitter::EmitTypesHeader(const std::vector<TableDef>& tables) {
    CodeWriter w;
    w.Lines("#include <stdint.h>\n#include <stdbool.h>\n#include <stddef.h>\n");
    w.Blank();
    // The status enum has to come before the flash callbacks, whose function types return
    // vtor_status_t.
    EmitStatusEnum(w);
    w.Blank();
    w.Lines(kInitMagic);
    w.Lines(kFlashCallbacks);
    w.Blank();
    w.Lines(kCorruptionEvents);
    w.Blank();
    w.Lines(kTableId);
    w.Blank();
    for (const auto& table : tables) EmitTableRowType(w, table);
    return w.ToString();
}

} // namespace vantorel
