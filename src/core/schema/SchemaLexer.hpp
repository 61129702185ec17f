#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/schema/Token.hpp"

namespace vantorel {

// Turns schema text (and, for the query parser, a query's SQL) into tokens.
// It knows no keywords: every word is an Identifier.
class SchemaLexer {
public:
    explicit SchemaLexer(std::string_view text);

    // Every token up to and including the first Eof.
    // Throws SchemaParseException "Line N: Unexpected character 'c'".
    std::vector<Token> Tokenize();
    // The next token; after the end of the text it keeps returning Eof.
    Token NextToken();
    int32_t Column() const;

    // Shorthand for SchemaLexer(text).Tokenize().
    static std::vector<Token> Tokenize(std::string_view text);

private:
    std::u32string text_;
    size_t pos_ = 0;
    int32_t line_ = 1;
    size_t lineStart_ = 0; // position of the first character of line_
};

// Diagnostic form "[Identifier 'orders' L3]"; nothing user-visible depends on it.
std::string DescribeToken(const Token& token);

} // namespace vantorel
