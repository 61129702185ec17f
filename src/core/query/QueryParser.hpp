#pragma once
// Recursive-descent parser for the SQL of one named query. It checks syntax,
// parameter types and repeated parameters; names are resolved by the planner.
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/query/ParsedQuery.hpp"
#include "core/schema/Token.hpp"

namespace vantorel {

// One parsed statement: exactly one alternative is set.
using ParsedQuery = std::variant<std::shared_ptr<const ParsedSelectQuery>, std::shared_ptr<const ParsedInsertQuery>,
                                 std::shared_ptr<const ParsedUpsertQuery>, std::shared_ptr<const ParsedUpdateQuery>,
                                 std::shared_ptr<const ParsedDeleteQuery>>;

class QueryParser {
public:
    // Lexes sql with the schema lexer and parses it. Throws
    // QueryParseException (and the lexer's SchemaParseException).
    static ParsedQuery Parse(const std::string& queryName, std::string_view sql);
    // Parses an already lexed token list (ending with an Eof token).
    static ParsedQuery ParseTokens(const std::string& queryName, std::vector<Token> tokens);
};

} // namespace vantorel
