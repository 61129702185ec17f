/*
 * Turns a token kind into its name by using the enum value as an index into a table, so the table
 * must keep the order of TokenKind.
 */
#include "core/schema/Token.hpp"

namespace vantorel {

const char* TokenKindName(TokenKind kind) {
    static const char* names[] = {"Identifier", "IntLiteral", "FloatLiteral", "StringLiteral", "LeftParen",
                                  "RightParen", "LeftBracket", "RightBracket", "Comma",        "Semicolon",
                                  "Dot",        "At",         "Asterisk",     "Equals",       "LessThan",
                                  "GreaterThan", "Bang",      "Percent",      "Plus",         "Minus",
                                  "Slash",      "Eof"};
    auto v = static_cast<int32_t>(kind);
    // A value outside 0 to 21 yields "?" instead of reading past the table.
    return v >= 0 && v <= 21 ? names[v] : "?";
}

} // namespace vantorel
