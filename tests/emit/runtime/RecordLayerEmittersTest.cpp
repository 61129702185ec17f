// Generator-side tests of the record-layer texts: fixed content the driver
// and the other emitters rely on, once-only construction, and the routing
// shape (which parts sit in internal marker blocks).
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/emit/CodeWriter.hpp"
#include "emit/runtime/BlockAddressingEmitter.hpp"
#include "emit/runtime/Crc32cEmitter.hpp"
#include "emit/runtime/RecordEncodingEmitter.hpp"
#include "emit/runtime/RecordFormatEmitter.hpp"
#include "emit/runtime/RecordTypesEmitter.hpp"

namespace vantorel {
namespace {

using TextFn = const std::string& (*)();

// Holds the function and not its text, so setting up the table below builds nothing. Name only
// labels failure messages.
struct NamedText {
    const char* Name;
    TextFn Fn;
};

// The tests that loop over this table apply to each text listed, so a new record-layer text is
// covered by adding it here. Every entry must return its own string object, because the once-only
// test compares the number of distinct addresses with the size of this array.
const NamedText kTexts[] = {
    {"crc header", &Crc32cEmitter::BuildHeader},
    {"crc source", &Crc32cEmitter::BuildSource},
    {"addressing header", &BlockAddressingEmitter::BuildHeader},
    {"addressing source", &BlockAddressingEmitter::BuildSource},
    {"format header", &RecordFormatEmitter::BuildHeader},
    {"format source", &RecordFormatEmitter::BuildSource},
    {"types header", &RecordTypesEmitter::BuildHeader},
    {"encoding header", &RecordEncodingEmitter::BuildHeader},
    {"encoding source", &RecordEncodingEmitter::BuildSource},
};

// Cuts at CR LF and drops the line ends. A final line end adds no empty element, but a blank line
// does: "a\r\n" gives one line, and "a\r\n\r\n" gives "a" and an empty one.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        // A last line without CR LF is still returned. The step below then moves start past the
        // end of the text, which ends the loop.
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// Text outside and inside "#ifdef VTOR_INTERNAL" blocks (nesting-aware).
struct Sections {
    std::string Public;
    std::string Internal;
    int InternalBlocks = 0;
};

// Walks the text line by line with a nesting depth, where 0 means public text. The marker line
// that opens an internal block and the #endif that closes it go into neither part. Both parts come
// back with LF line ends, whatever the text had.
Sections Split(const std::string& text) {
    Sections s;
    int depth = 0;
    for (const std::string& line : SplitLines(text)) {
        // Strips the indentation so that indented directives are recognised too. A line of spaces
        // only has no such position, and substr would throw on npos, so its own size is used and t
        // becomes empty.
        std::string t = line.substr(line.find_first_not_of(' ') == std::string::npos ? line.size()
                                                                                     : line.find_first_not_of(' '));
        if (depth == 0) {
            if (t.rfind("#ifdef VTOR_INTERNAL", 0) == 0) {
                depth = 1;
                ++s.InternalBlocks;
                continue;
            }
            // These texts may hold internal blocks only. A detail block would be taken for public
            // text here, hence the explicit failure.
            EXPECT_NE(t.rfind("#ifdef VTOR_DETAIL", 0), 0u);
            s.Public += line + "\n";
            continue;
        }
        // The prefix also matches #ifdef and #ifndef. A nested conditional raises depth to 2, its
        // #endif brings it back to 1 and stays in Internal, and only the next #endif reaches 0 and
        // closes the block.
        if (t.rfind("#if", 0) == 0) ++depth;
        if (t.rfind("#endif", 0) == 0 && --depth == 0) continue;
        s.Internal += line + "\n";
    }
    // A block that is never closed would leave depth above zero and swallow the rest of the text
    // as internal.
    EXPECT_EQ(depth, 0);
    return s;
}

TEST(RecordLayerEmitters, TextsAreAsciiCrLfAndEndWithABlankLine) {
    for (const NamedText& t : kTexts) {
        const std::string& text = t.Fn();
        ASSERT_FALSE(text.empty()) << t.Name;
        // Assertions are used inside this loop so that the first bad byte ends the test instead of
        // reporting thousands of them.
        for (size_t i = 0; i < text.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            ASSERT_LT(c, 0x80u) << t.Name << " at " << i;
            if (c == '\n') {
                ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << t.Name << " bare LF at " << i;
            }
            ASSERT_NE(c, '\t') << t.Name;
        }
        // Two line ends in a row: the first closes the last line, the second is the blank line.
        EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n") << t.Name;
    }
}

TEST(RecordLayerEmitters, TextsAreBuiltOnceEvenUnderConcurrentFirstUse) {
    // Every thread must receive the very same string object.
    std::vector<std::vector<const std::string*>> seen(8);
    // Each thread writes only to its own seen[i], and seen has its full size before the first
    // thread starts, so no lock is needed. The index is captured by value because the loop changes
    // it while threads run.
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] {
            for (const NamedText& t : kTexts) seen[i].push_back(&t.Fn());
        });
    }
    for (auto& th : threads) th.join();
    // The vectors hold addresses, so equal text in two separate strings would not pass.
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[0]);
    // Also rules out two builders handing back the same object: the nine entries must give nine
    // addresses.
    std::set<const std::string*> distinct(seen[0].begin(), seen[0].end());
    EXPECT_EQ(distinct.size(), std::size(kTexts));
}

TEST(Crc32cEmitter, TableIsTheCastagnoliTable) {
    CodeWriter w;
    Crc32cEmitter::EmitCrcTable(w);
    std::vector<std::string> lines = SplitLines(w.ToString());
    // 32 lines of eight entries make the 256 table entries.
    ASSERT_EQ(lines.size(), 32u);
    std::vector<std::string> entries;
    for (const std::string& line : lines) {
        ASSERT_EQ(line.rfind("    0x", 0), 0u) << line;
        // Skips the four spaces checked above. After a trailing comma pos equals the line length,
        // so the loop stops without adding an empty entry.
        size_t pos = 4;
        while (pos < line.size()) {
            size_t end = line.find(',', pos);
            if (end == std::string::npos) end = line.size();
            std::string e = line.substr(pos, end - pos);
            if (!e.empty() && e[0] == ' ') e.erase(0, 1);
            entries.push_back(e);
            pos = end + 1;
        }
    }
    ASSERT_EQ(entries.size(), 256u);
    EXPECT_EQ(entries[0], "0x00000000U");
    EXPECT_EQ(entries[1], "0xF26B8303U");
    // Entry 128 is the reflected polynomial itself: the single set bit of 0x80 is shifted down
    // seven times, and the eighth step shifts it out and XORs the polynomial into a zero register.
    EXPECT_EQ(entries[128], "0x82F63B78U");
    EXPECT_EQ(entries[255], "0xAD7D5351U");
    EXPECT_EQ(lines.back().back(), 'U'); // no separator after the last entry
    EXPECT_NE(Crc32cEmitter::BuildSource().find("static const uint32_t vtor_crc32c_table[256]"), std::string::npos);
}

// Slice k, entry i: the CRC register (no inversion) after byte i and k + 1
// zero bytes, worked out here bit by bit from the polynomial alone.
TEST(Crc32cEmitter, SliceTablesAreTheTableStepOverZeroBytes) {
    CodeWriter w;
    Crc32cEmitter::EmitSliceTables(w);
    const std::string text = w.ToString();
    std::vector<uint32_t> entries;
    // Takes the eight hex digits after each 0x and leaves out the U suffix. The next search starts
    // behind the prefix just read.
    for (size_t pos = text.find("0x"); pos != std::string::npos; pos = text.find("0x", pos + 2))
        entries.push_back(static_cast<uint32_t>(std::stoul(text.substr(pos + 2, 8), nullptr, 16)));
    ASSERT_EQ(entries.size(), 3u * 256u);
    // Feeds one byte into the register: XOR into the low byte, then eight right shifts, with the
    // polynomial applied whenever a set bit falls out. It uses nothing from the emitter, so it is
    // an independent check.
    auto step = [](uint32_t reg, uint32_t byte) {
        reg ^= byte;
        for (int bit = 0; bit < 8; ++bit) reg = (reg & 1U) != 0 ? (reg >> 1) ^ 0x82F63B78U : reg >> 1;
        return reg;
    };
    for (uint32_t k = 0; k < 3; ++k) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t reg = step(0, i);
            // The bound is inclusive, so slice 0 gets one zero byte and slice 2 gets three. The
            // entries lie slice after slice; slice 1, entry 5 is number 261.
            for (uint32_t z = 0; z <= k; ++z) reg = step(reg, 0);
            ASSERT_EQ(entries[k * 256 + i], reg) << "slice " << k << " entry " << i;
        }
    }
    // Three braced rows of a [3][256] array, filled into the source.
    EXPECT_EQ(text.rfind("{", 0), 0u);
    EXPECT_EQ(SplitLines(text).back(), "}");
    EXPECT_NE(Crc32cEmitter::BuildSource().find("vtor_crc32c_slices_[3][256]"), std::string::npos);
    // No placeholder may be left once the tables are filled into the source.
    EXPECT_EQ(Crc32cEmitter::BuildSource().find("VTOR_HOLE_"), std::string::npos);
}

// With no internal block, Split puts the whole header into Public, so the searches below cover all
// of it.
TEST(Crc32cEmitter, HeaderIsOnlyTheIncludesAndThePrototype) {
    Sections s = Split(Crc32cEmitter::BuildHeader());
    EXPECT_EQ(s.InternalBlocks, 0);
    EXPECT_NE(s.Public.find("#include <stdint.h>"), std::string::npos);
    EXPECT_NE(s.Public.find("#include <stddef.h>"), std::string::npos);
    EXPECT_NE(s.Public.find("uint32_t vtor_crc32c(uint32_t prev_crc, const void *data, size_t len);"),
              std::string::npos);
}

TEST(BlockAddressingEmitter, ReferenceTypeIsPublicAndPrototypesInternal) {
    Sections s = Split(BlockAddressingEmitter::BuildHeader());
    EXPECT_EQ(s.InternalBlocks, 1);
    EXPECT_NE(s.Public.find("} vtor_block_ref_t;"), std::string::npos);
    EXPECT_NE(s.Public.find("uint64_t replicas[VTOR_MAX_DATA_REPLICAS];"), std::string::npos);
    // The opening parenthesis keeps a name from matching a longer one with the same beginning.
    for (const char* fn : {"vtor_logical_to_physical_block(", "vtor_bad_block_bitmap_test(",
                           "vtor_block_ref_resolve_physicals(", "vtor_block_ref_pack(", "vtor_block_ref_unpack(",
                           "vtor_block_ref_is_null(", "vtor_block_ref_eq("}) {
        EXPECT_NE(s.Internal.find(fn), std::string::npos) << fn;
        EXPECT_EQ(s.Public.find(fn), std::string::npos) << fn;
    }
    // The sources include nothing themselves: the driver gives each source
    // file the internal header alone, which carries <string.h>.
    EXPECT_NE(s.Internal.find("#include <string.h>"), std::string::npos);
    EXPECT_EQ(BlockAddressingEmitter::BuildSource().find("#include"), std::string::npos);
}

TEST(RecordFormatEmitter, SizesArePublicAndTheRestInternal) {
    Sections s = Split(RecordFormatEmitter::BuildHeader());
    // The exact count also guards the layout: public text that moves into an internal block, or a
    // third block, shows up here or in the searches below.
    EXPECT_EQ(s.InternalBlocks, 2);
    for (const char* m : {"#define VTOR_RECORD_HEADER_BYTES 11U", "#define VTOR_RECORD_CRC_BYTES    4U",
                          "#define VTOR_RECORD_MAX_PAYLOAD  0xFFFFU"})
        EXPECT_NE(s.Public.find(m), std::string::npos) << m;
    EXPECT_NE(s.Public.find("VTOR_RECORD_OVERHEAD"), std::string::npos);
    for (const char* name : {"VTOR_SB_INIT_DATABASE_ID_OFFSET 1U", "} vtor_record_header_t;",
                             "VTOR_REC_READ_OK = 0", "VTOR_REC_READ_OUT_OF_RANGE = 1", "vtor_record_step(",
                             "vtor_record_walk(", "vtor_record_read(", "vtor_record_append(",
                             "vtor_record_crc_compute(", "static inline uint32_t vtor_record_crc_id_fold(",
                             "vtor_rf_get_u32_(", "vtor_rf_put_u32_(", "vtor_rf_get_u64_("})
        EXPECT_NE(s.Internal.find(name), std::string::npos) << name;
    EXPECT_NE(s.Internal.find("#include <string.h>"), std::string::npos);
    EXPECT_EQ(RecordFormatEmitter::BuildSource().find("#include"), std::string::npos);
}

TEST(RecordTypesEmitter, TypeCodesAreExact) {
    const std::string& text = RecordTypesEmitter::BuildHeader();
    EXPECT_EQ(Split(text).InternalBlocks, 0);
    EXPECT_EQ(text.rfind("#include <stdint.h>", 0), 0u);
    const std::pair<const char*, const char*> codes[] = {
        {"VTOR_REC_SB_INIT", "0x01"},         {"VTOR_REC_SB_DELTA", "0x02"},
        {"VTOR_REC_BITMAP_CHUNK", "0x03"},    {"VTOR_REC_LEAF_INSERT", "0x10"},
        {"VTOR_REC_LEAF_INSERT_OVF", "0x11"}, {"VTOR_REC_LEAF_DELETE", "0x12"},
        {"VTOR_REC_INTERNAL_PIVOT", "0x20"},  {"VTOR_REC_OVF_CHUNK", "0x30"},
        {"VTOR_REC_COMMIT_MARKER", "0x42"},   {"VTOR_REC_BB_CONT", "0x50"},
        {"VTOR_REC_BB_ENTRIES", "0x51"},
    };
    for (const auto& [name, value] : codes) {
        // The trailing space keeps VTOR_REC_LEAF_INSERT from being found in
        // VTOR_REC_LEAF_INSERT_OVF, which has a different code.
        size_t at = text.find(std::string(name) + " ");
        ASSERT_NE(at, std::string::npos) << name;
        // The value is read as the four characters after the first "= " behind the name, so codes
        // must be written with two hex digits, as in 0x10.
        size_t eq = text.find("= ", at);
        EXPECT_EQ(text.substr(eq + 2, 4), value) << name;
    }
    EXPECT_NE(text.find("} vtor_record_type_t;"), std::string::npos);
}

TEST(RecordEncodingEmitter, HeaderHasCapsAndTenPrototypes) {
    const std::string& header = RecordEncodingEmitter::BuildHeader();
    EXPECT_EQ(Split(header).InternalBlocks, 0);
    for (const char* cap : {"VTOR_RECORD_PAYLOAD_CAP_(x)", "VTOR_LEAF_INSERT_MAX_PAYLOAD",
                            "VTOR_LEAF_DELETE_MAX_PAYLOAD", "VTOR_LEAF_INSERT_OVF_MAX_PAYLOAD",
                            "VTOR_INTERNAL_PIVOT_MAX_PAYLOAD", "VTOR_INTERNAL_MSG_MAX_PAYLOAD",
                            "VTOR_OVF_CHUNK_MAX_PAYLOAD", "VTOR_BLOCK_RETIRED_PAYLOAD_MAX",
                            "VTOR_BLOCK_RETIRED_PAYLOAD(rc)"})
        EXPECT_NE(header.find(std::string("#define ") + cap), std::string::npos) << cap;
    int prototypes = 0;
    // Five record kinds in two directions give ten functions. A pack function returns uint16_t and
    // an unpack function returns bool.
    for (const char* kind : {"leaf_insert(", "leaf_delete(", "leaf_insert_ovf(", "internal_pivot(", "ovf_chunk("}) {
        for (const char* dir : {"uint16_t vtor_pack_", "bool vtor_unpack_"}) {
            EXPECT_NE(header.find(std::string(dir) + kind), std::string::npos) << dir << kind;
            ++prototypes;
        }
    }
    EXPECT_EQ(prototypes, 10);
    const std::string& source = RecordEncodingEmitter::BuildSource();
    // The header has to bring in string.h because the source may include nothing itself.
    EXPECT_NE(header.find("#include <string.h>"), std::string::npos);
    EXPECT_EQ(source.find("#include"), std::string::npos);
    EXPECT_EQ(Crc32cEmitter::BuildSource().find("#include"), std::string::npos);
    EXPECT_NE(source.find("static void vtor_re_put_u16_("), std::string::npos);
    EXPECT_NE(source.find("static uint16_t vtor_re_get_u16_("), std::string::npos);
}

TEST(RecordLayerEmitters, GeneratedCodeAllocatesNothing) {
    for (const NamedText& t : kTexts) {
        // This is a plain substring search, so a generated function whose name merely ends in
        // free, or a comment that mentions such a call, fails as well.
        for (const char* fn : {"malloc(", "calloc(", "realloc(", "free("})
            EXPECT_EQ(t.Fn().find(fn), std::string::npos) << t.Name << " " << fn;
    }
}

} // namespace
} // namespace vantorel
