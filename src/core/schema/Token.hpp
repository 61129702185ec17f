#pragma once
// Tokens of the schema lexer; the query parser lexes each query's SQL with the
// same lexer, so both depend on these exact kinds and values.
#include <cstdint>
#include <string>

namespace vantorel {

enum class TokenKind : int32_t {
    Identifier = 0,
    IntLiteral = 1,
    FloatLiteral = 2,
    StringLiteral = 3,
    LeftParen = 4,
    RightParen = 5,
    LeftBracket = 6,
    RightBracket = 7,
    Comma = 8,
    Semicolon = 9,
    Dot = 10,
    At = 11,
    Asterisk = 12,
    Equals = 13,
    LessThan = 14,
    GreaterThan = 15,
    Bang = 16,
    Percent = 17,
    Plus = 18,
    Minus = 19,
    Slash = 20,
    Eof = 21,
};

// Member name ("Identifier", ...) as it appears in error texts.
const char* TokenKindName(TokenKind kind);

struct Token {
    std::string Text;
    TokenKind Kind = TokenKind::Eof;
    int32_t Line = 0;
    int32_t Column = 0; // 1-based, in characters; 0 when unknown
};

} // namespace vantorel
