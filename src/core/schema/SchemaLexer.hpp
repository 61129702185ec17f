#pragma once
#include <string_view>
#include <vector>

#include "core/schema/Token.hpp"

namespace vantorel {

class SchemaLexer {
public:
    // The tokens of the text in order, always ending with one Eof token.
    // Throws SchemaParseException "Line N: Unexpected character 'c'".
    static std::vector<Token> Tokenize(std::string_view text);
};

} // namespace vantorel
