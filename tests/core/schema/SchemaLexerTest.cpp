/*
 * Pins down how schema text is split into tokens and which input is refused. Most tests feed a
 * table of short texts to Tokenize and compare the outcome as text: either the described tokens
 * with their lines, or the message of the exception. Comments and white space give no tokens, yet
 * their line feeds still count towards the line numbers. One test calls NextToken directly to
 * check what happens after the end.
 */
#include <gtest/gtest.h>

#include "core/model/Errors.hpp"
#include "core/schema/SchemaLexer.hpp"

using namespace vantorel;
using K = TokenKind;

namespace {
// A small copy of a token's kind, text and line, the three things that the expected strings show.
struct Tok {
    K kind;
    std::string text;
    int32_t line;
};

std::vector<Tok> Lex(const std::string& text) {
    std::vector<Tok> out;
    for (const auto& t : SchemaLexer::Tokenize(text)) out.push_back({t.Kind, t.Text, t.Line});
    return out;
}

// Joins the descriptions without a separator, so a whole token list compares as one string and a
// failure shows every token at once. Token takes its text first, unlike Tok, which starts with the
// kind.
std::string Show(const std::vector<Tok>& toks) {
    std::string s;
    for (const auto& t : toks) {
        s += DescribeToken(Token{t.text, t.kind, t.line});
    }
    return s;
}
} // namespace

TEST(SchemaLexer, TokenBoundaries) {
    // Several cases settle a choice between readings. A minus directly before a digit belongs to
    // the number, so a-1 gives a name and the literal -1, while a space makes it a separate Minus.
    // Two dashes start a comment before any number is tried. A second dot ends a float, so 3.1.4
    // gives 3.1, a dot and 4. Only LF raises the line number, a backslash in a string is an
    // ordinary character, and <= stays two tokens.
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {"", "[Eof '' L1]"},
        {"  \n -- c\n/* x\n */\n", "[Eof '' L5]"},
        {"a\r\nb", "[Identifier 'a' L1][Identifier 'b' L2][Eof '' L2]"},
        {"a\rb", "[Identifier 'a' L1][Identifier 'b' L1][Eof '' L1]"},
        {"-12", "[IntLiteral '-12' L1][Eof '' L1]"},
        {"- 12", "[Minus '-' L1][IntLiteral '12' L1][Eof '' L1]"},
        {"--12", "[Eof '' L1]"},
        {"a-1", "[Identifier 'a' L1][IntLiteral '-1' L1][Eof '' L1]"},
        {"x - 1", "[Identifier 'x' L1][Minus '-' L1][IntLiteral '1' L1][Eof '' L1]"},
        {"3.14", "[FloatLiteral '3.14' L1][Eof '' L1]"},
        {"3.", "[FloatLiteral '3.' L1][Eof '' L1]"},
        {"3.1.4", "[FloatLiteral '3.1' L1][Dot '.' L1][IntLiteral '4' L1][Eof '' L1]"},
        {".5", "[Dot '.' L1][IntLiteral '5' L1][Eof '' L1]"},
        {"-3.5e", "[FloatLiteral '-3.5' L1][Identifier 'e' L1][Eof '' L1]"},
        {"\"a\\b\"", "[StringLiteral 'a\\b' L1][Eof '' L1]"},
        {"\"a\rb\" x", "[StringLiteral 'a\rb' L1][Identifier 'x' L1][Eof '' L1]"},
        {"/*a*/b", "[Identifier 'b' L1][Eof '' L1]"},
        {"/**/", "[Eof '' L1]"},
        {"/* a\n * b */ c", "[Identifier 'c' L2][Eof '' L2]"},
        {"/* a */ */", "[Asterisk '*' L1][Slash '/' L1][Eof '' L1]"},
        {"a // c\nb", "[Identifier 'a' L1][Identifier 'b' L2][Eof '' L2]"},
        {"Orders ORDERS _x1", "[Identifier 'Orders' L1][Identifier 'ORDERS' L1][Identifier '_x1' L1][Eof '' L1]"},
        {"12abc", "[IntLiteral '12' L1][Identifier 'abc' L1][Eof '' L1]"},
        {"()[],;.@*=<>!%+-/",
         "[LeftParen '(' L1][RightParen ')' L1][LeftBracket '[' L1][RightBracket ']' L1][Comma ',' L1]"
         "[Semicolon ';' L1][Dot '.' L1][At '@' L1][Asterisk '*' L1][Equals '=' L1][LessThan '<' L1]"
         "[GreaterThan '>' L1][Bang '!' L1][Percent '%' L1][Plus '+' L1][Minus '-' L1][Slash '/' L1][Eof '' L1]"},
        {"a<=b", "[Identifier 'a' L1][LessThan '<' L1][Equals '=' L1][Identifier 'b' L1][Eof '' L1]"},
        {"caf\xC3\xA9 \xC2\xA0\t\v\f x", "[Identifier 'caf\xC3\xA9' L1][Identifier 'x' L1][Eof '' L1]"},
        {"\xE3\x83\x86\xE3\x83\xBC\xE3\x83\x96\xE3\x83\xAB", "[Identifier '\xE3\x83\x86\xE3\x83\xBC\xE3\x83\x96\xE3\x83\xAB' L1][Eof '' L1]"},
        {"x\xD9\xA3", "[Identifier 'x\xD9\xA3' L1][Eof '' L1]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Show(Lex(c.text)), c.expected) << "input: " << c.text;
    }
}

TEST(SchemaLexer, UnexpectedCharacterNamesCharacterAndLine) {
    // A character outside ASCII is reported whole, with each of its bytes escaped, so the euro
    // sign shows as three escapes. A single quote also gets a hint, because strings take double
    // quotes only.
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"x:y", "Line 1: Unexpected character ':'"},
        {"a\n\nb # c", "Line 3: Unexpected character '#'"},
        {"\"a\"\nb '", "Line 2: Unexpected character ''': string literals take double quotes (\"text\")"},
        {"/* \n */ {", "Line 2: Unexpected character '{'"},
        {"a ?", "Line 1: Unexpected character '?'"},
        {"\xE2\x82\xAC", "Line 1: Unexpected character '\\xE2\\x82\\xAC'"},
        {std::string("a\0b", 3), "Line 1: Unexpected character '\\x00'"},
        {"\x1B[2J", "Line 1: Unexpected character '\\x1B'"},
    };
    for (const auto& c : cases) {
        try {
            SchemaLexer::Tokenize(c.text);
            // Reached only when Tokenize accepts the text, which would otherwise pass unnoticed.
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const SchemaParseException& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(SchemaLexer, NextTokenKeepsReturningEof) {
    SchemaLexer lexer("a\n");
    EXPECT_EQ(lexer.NextToken().Kind, K::Identifier);
    // Asking again after the end must neither fail nor move on, so a caller may look past the last
    // token. The line is 2 because the LF after a has been counted.
    for (int i = 0; i < 3; ++i) {
        Token t = lexer.NextToken();
        EXPECT_EQ(t.Kind, K::Eof);
        EXPECT_EQ(t.Line, 2);
        EXPECT_EQ(t.Text, "");
    }
}

// Text that is left open must not swallow what follows it: each names the
// line where it starts.
TEST(SchemaLexer, UnclosedCommentsAndStringsAreErrorsAtTheirFirstLine) {
    const std::string kComment = "Block comment '/*' is never closed with '*/'";
    const std::string kString = "String literal is not closed before the end of its line";
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"/* never closed\n a", "Line 1: " + kComment},
        {"a\n\n/* note\nCREATE TABLE t (id uint8 PRIMARY KEY)\n", "Line 3: " + kComment},
        {"/* a */ b /* c * /", "Line 1: " + kComment},
        {"/*/", "Line 1: " + kComment},
        {"\"open", "Line 1: " + kString},
        {"x\n\"ab\ncd\" x", "Line 2: " + kString},
        {"QUERY q SELECT * FROM t WHERE s = \"x;\nQUERY r SELECT * FROM t;", "Line 1: " + kString},
        {"a \"b\" \"c\r\n\"", "Line 1: " + kString},
    };
    for (const auto& c : cases) {
        try {
            SchemaLexer::Tokenize(c.text);
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const SchemaParseException& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.text;
        }
    }
}
