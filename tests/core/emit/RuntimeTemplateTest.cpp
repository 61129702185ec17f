/*
 * Checks how a runtime template turns into emitted text: the part up to the marker line is
 * dropped, holes in the rest take their values, and lines end in CRLF. Most tests pass a small
 * template through Fill, or through Error when filling has to fail. The last test instead reads
 * the embedded templates and compares their holes with the defaults header in the source tree.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "core/emit/RuntimeTemplate.hpp"
#include "core/model/Errors.hpp"

using namespace vantorel;
using RuntimeTemplate::Holes;

namespace {

// The name "layer/t.c" is fixed here because error messages and assertion comments quote it, and
// the tests look for it.
std::string Fill(std::string_view text, const Holes& holes) {
    CodeWriter w;
    RuntimeTemplate::WriteText(w, "layer/t.c", text, holes);
    return w.ToString();
}

// The message of the error filling throws (empty when it does not throw).
std::string Error(std::string_view text, const Holes& holes) {
    try {
        (void)Fill(text, holes);
    } catch (const InvalidOperationError& e) {
        return e.what();
    }
    // An empty result contains neither text the caller searches for, so a case that wrongly
    // succeeds still fails its test.
    return "";
}

constexpr std::string_view kHead = "/* layer/t.c: a test.\n * Holes: see below. */\n/* VTOR_TEMPLATE_BODY */\n";

} // namespace

TEST(RuntimeTemplate, BodyIsWhatFollowsTheMarkerAndHolesAreFilled) {
    const std::string text = "/* layer/t.c: x */\n#include \"vtor_internal.h\"\n/* VTOR_TEMPLATE_BODY */\n"
                             "#define A VTOR_HOLE_SIZE\n\nint f(void) { return VTOR_HOLE_SIZE + VTOR_HOLE_X1; }\n";
    // The #include stands before the marker and so is absent. SIZE is filled at both of its uses,
    // and the LF input comes out as CRLF.
    EXPECT_EQ(Fill(text, {{"SIZE", "4096U"}, {"X1", "(2)"}}),
              "#define A 4096U\r\n\r\nint f(void) { return 4096U + (2); }\r\n");
}

TEST(RuntimeTemplate, ValueOverSeveralLinesKeepsItsOwnIndentation) {
    const std::string text = std::string(kHead) + "{\nVTOR_HOLE_ROWS\n};\n";
    // The value ends with its own line break and so does the template line, yet only one is
    // written. Breaks inside a value may be CRLF here or a bare LF as below; both come out as
    // CRLF.
    EXPECT_EQ(Fill(text, {{"ROWS", "    1, 2,\r\n    3\r\n"}}), "{\r\n    1, 2,\r\n    3\r\n};\r\n");
    // Text around a hole stays on the value's first and last lines.
    EXPECT_EQ(Fill(std::string(kHead) + "a(VTOR_HOLE_V);\n", {{"V", "x,\ny"}}), "a(x,\r\ny);\r\n");
    // An empty value leaves the rest of the line.
    EXPECT_EQ(Fill(std::string(kHead) + "x VTOR_HOLE_V;\n", {{"V", ""}}), "x ;\r\n");
}

TEST(RuntimeTemplate, AssertionLinesNameTemplateFileAndLine) {
    const std::string text = std::string(kHead) + "void f(int x)\n{\n    VTOR_ASSERT(x > VTOR_HOLE_MIN);\n}\n";
    // Lines are counted from the top of the template, prelude included: three lines of kHead, then
    // the signature on 4, the brace on 5 and the assertion on 6.
    EXPECT_EQ(Fill(text, {{"MIN", "0"}}),
              "void f(int x)\r\n{\r\n    VTOR_ASSERT(x > 0); /* emit: layer/t.c:6 */\r\n}\r\n");
}

TEST(RuntimeTemplate, StrictFillingErrorsNameTheTemplate) {
    struct Case {
        std::string Text;
        Holes Values;
        std::string Message;
    };
    const std::string body(kHead);
    // Holes and values must match both ways: a hole without a value and a value without a hole are
    // both errors. Holes has to keep both entries of a repeated name, or the "given twice" case
    // could not be detected.
    const std::vector<Case> cases = {
        {body + "int a = VTOR_HOLE_A;\n", {}, "hole VTOR_HOLE_A has no value"},
        {body + "int a = 1;\n", {{"A", "1"}}, "VTOR_HOLE_A is given but the template has no such hole"},
        {body + "int a = VTOR_HOLE_A;\n", {{"A", "VTOR_HOLE_B"}}, "contains VTOR_HOLE_"},
        {body + "int a = VTOR_HOLE_a;\n", {}, "malformed hole"},
        {body + "int a = VTOR_HOLE_;\n", {}, "malformed hole"},
        {body + "int a = MY_VTOR_HOLE_A;\n", {{"A", "1"}}, "inside an identifier"},
        {body + "int a = VTOR_HOLE_A;\n", {{"A", "1"}, {"A", "2"}}, "given twice"},
        {"/* no marker */\nint a;\n", {}, "has no line \"/* VTOR_TEMPLATE_BODY */\""},
    };
    for (const auto& c : cases) {
        const std::string message = Error(c.Text, c.Values);
        EXPECT_NE(message.find("Runtime template 'layer/t.c'"), std::string::npos) << c.Text << " -> " << message;
        EXPECT_NE(message.find(c.Message), std::string::npos) << c.Text << " -> " << message;
    }
}

TEST(RuntimeTemplate, PreludeHolesAreNotFilled) {
    // The prelude only serves the standalone compile; a hole there is neither
    // required nor written.
    const std::string text = "/* t */\n#define X VTOR_HOLE_P\n/* VTOR_TEMPLATE_BODY */\nint a;\n";
    EXPECT_EQ(Fill(text, {}), "int a;\r\n");
}

TEST(RuntimeTemplate, UnknownFileIsAnError) {
    EXPECT_THROW((void)RuntimeTemplate::FileText("nowhere/none.c"), InvalidOperationError);
}

// Every embedded file follows the conventions: it opens with a comment that
// names it, has a body, and each of its holes has a default in
// hole_defaults.h (so the file compiles on its own).
TEST(RuntimeTemplate, EveryEmbeddedFileFollowsTheConventions) {
    std::ifstream in(std::string(VANTOREL_SOURCE_DIR) + "/src/runtime/hole_defaults.h");
    // Stops here if the header can't be opened; otherwise the set would stay empty and every hole
    // would be reported as lacking a default.
    ASSERT_TRUE(in);
    std::stringstream defaults;
    defaults << in.rdbuf();
    std::set<std::string> defined;
    const std::regex defineRe(R"(#define (VTOR_HOLE_[A-Z0-9_]+))");
    // The regex iterators point into this string, so it needs a name and must outlive the loop.
    const std::string d = defaults.str();
    for (std::sregex_iterator it(d.begin(), d.end(), defineRe), end; it != end; ++it) defined.insert((*it)[1]);

    // With no embedded files the loop below would pass without checking anything.
    ASSERT_FALSE(RuntimeTemplate::EmbeddedFiles().empty());
    const std::regex holeRe(R"(VTOR_HOLE_[A-Z0-9_]+)");
    for (const auto& f : RuntimeTemplate::EmbeddedFiles()) {
        const std::string text(f.Text, f.Size);
        // rfind with position 0 can match only at the very start, which makes it a prefix test.
        EXPECT_EQ(text.rfind("/* " + std::string(f.Path) + ":", 0), 0u) << f.Path << " must open naming itself";
        // The newlines on both sides require the marker to have a line to itself.
        const size_t body = text.find("\n/* VTOR_TEMPLATE_BODY */\n");
        ASSERT_NE(body, std::string::npos) << f.Path;
        const std::string bodyText = text.substr(body);
        for (std::sregex_iterator it(bodyText.begin(), bodyText.end(), holeRe), end; it != end; ++it)
            EXPECT_TRUE(defined.contains((*it)[0])) << f.Path << ": " << (*it)[0] << " has no default";
        // The include is looked for only before the marker, since text after it would be written
        // to the output.
        if (bodyText.find("VTOR_HOLE_") != std::string::npos) {
            EXPECT_NE(text.substr(0, body).find("#include \"hole_defaults.h\""), std::string::npos)
                << f.Path << " has holes but does not include hole_defaults.h";
        }
    }
}
