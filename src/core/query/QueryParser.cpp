/*
 * Turns the tokens of one SQL statement into a parsed query tree, or throws QueryParseException at
 * the first thing it cannot accept. A Parser walks its token list with the cursor pos_:
 * ParseStatement first scans for SQL the language lacks, then picks a statement parser by the
 * leading word, and finally checks that no token is left. Statement parsers call down the
 * expression levels from ParseCondition to ParseAtom, and each level leaves a token it does not
 * know to its caller. Parameters from the whole statement collect in one list that the resulting
 * query shares.
 */
#include "core/query/QueryParser.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "core/model/Errors.hpp"
#include "core/query/QueryText.hpp"
#include "core/schema/SchemaLexer.hpp"

namespace vantorel {

using querytext::EqualsIgnoreCase;
using querytext::Lower;
using querytext::Upper;

// JoinPlanNode's default description lower-cases this name, so Left ends up as "left join" there.
const char* JoinTypeName(JoinType type) {
    switch (type) {
    case JoinType::Inner: return "Inner";
    case JoinType::Left: return "Left";
    case JoinType::Right: return "Right";
    case JoinType::Full: return "Full";
    }
    return "Inner";
}

namespace {
// The result is a reference, so a query without a list needs an object that outlives the call; the
// static empty vector is that object.
const std::vector<QueryParam>& ParamsOrEmpty(const QueryParamList& list) {
    static const std::vector<QueryParam> empty;
    return list ? *list : empty;
}
} // namespace

const std::vector<QueryParam>& ParsedSelectQuery::ParamList() const { return ParamsOrEmpty(Params); }
const std::vector<QueryParam>& ParsedInsertQuery::ParamList() const { return ParamsOrEmpty(Params); }
const std::vector<QueryParam>& ParsedUpsertQuery::ParamList() const { return ParamsOrEmpty(Params); }
const std::vector<QueryParam>& ParsedUpdateQuery::ParamList() const { return ParamsOrEmpty(Params); }
const std::vector<QueryParam>& ParsedDeleteQuery::ParamList() const { return ParamsOrEmpty(Params); }

namespace {

struct TypeName {
    const char* text;
    TovelType type;
};
// Spellings are lower case because ParseParamType compares them exactly with a lower-cased token.
// The array size is written out, so a new type must also raise it.
constexpr std::array<TypeName, 13> kTypeNames = {{
    {"uint8", TovelType::UInt8},
    {"int8", TovelType::Int8},
    {"uint16", TovelType::UInt16},
    {"int16", TovelType::Int16},
    {"uint32", TovelType::UInt32},
    {"int32", TovelType::Int32},
    {"uint64", TovelType::UInt64},
    {"int64", TovelType::Int64},
    {"float", TovelType::Float},
    {"double", TovelType::Double},
    {"bool", TovelType::Bool},
    {"char", TovelType::Char},
    {"varbinary", TovelType::VarBinary},
}};

// Words that never become an alias without AS.
constexpr std::array<const char*, 18> kReservedWords = {"FROM", "JOIN", "INNER", "LEFT",  "RIGHT", "FULL",
                                                        "CROSS", "WHERE", "GROUP", "HAVING", "ORDER", "LIMIT",
                                                        "ON",   "AS",    "AND",   "OR",     "SET",  "UNION"};

bool IsTypeName(const std::string& text) {
    for (const auto& t : kTypeNames) {
        if (EqualsIgnoreCase(text, t.text)) return true;
    }
    return false;
}

// FROM a LEFT JOIN b depends on this test: if LEFT were not in the list, it would become the alias
// of a, and the rest would read as a plain JOIN.
bool IsReservedWord(const std::string& text) {
    for (const char* w : kReservedWords) {
        if (EqualsIgnoreCase(text, w)) return true;
    }
    return false;
}

// A SELECT before its UNION chain is attached; remembers whether its limit
// came from TOP.
struct SelectCore {
    std::shared_ptr<ParsedSelectQuery> Query;
    // TOP and LIMIT both end up in Query->Limit, so this flag is what tells them apart when a
    // LIMIT or UNION follows.
    bool HasTop = false;
};

// Expressions are walked recursively by the parser and the planner; these
// bounds keep a hostile or broken schema file from exhausting the stack.
constexpr int kMaxNesting = 200;
// Nesting counts open recursion during the parse; this bounds the height of the built tree, which
// also grows in loops. The chain a AND b AND c adds no nesting per term but has height 3, so 1000
// bare columns fit and 1001 do not.
constexpr int kMaxExprDepth = 1000;
// The error text in ParseSelectCore spells this number out, so both must change together.
constexpr size_t kMaxJoins = 63;

// Holds the state of one parse. An instance serves a single statement: a second one would start at
// the old cursor and add to the same parameter list.
class Parser {
public:
    Parser(std::string queryName, std::vector<Token> tokens)
        : name_(std::move(queryName)), tokens_(std::move(tokens)),
          params_(std::make_shared<std::vector<QueryParam>>()) {}

    // The scan for unsupported SQL comes first so that its specific messages win over the
    // grammar's generic token errors. If the statement does not start with a word, the keyword is
    // empty and the last branch fails.
    ParsedQuery ParseStatement() {
        RejectUnsupportedSql();
        std::string word = PeekKeyword();
        if (word == "WITH") Fail("CTEs are not supported");
        ParsedQuery result;
        if (word == "SELECT") {
            result = ParseSelect();
        } else if (word == "UPSERT") {
            result = ParseUpsert();
        } else if (word == "INSERT") {
            result = ParseInsert();
        } else if (word == "UPDATE") {
            result = ParseUpdate();
        } else if (word == "DELETE") {
            result = ParseDelete();
        } else {
            Fail("Expected SELECT, UPSERT, INSERT, UPDATE or DELETE, got '" + word + "'");
        }
        // The statement parsers simply stop at what they do not know, so leftovers must be refused
        // here. A WHERE written after ORDER BY is caught at this point.
        ExpectEnd();
        return result;
    }

private:
    std::string name_;
    std::vector<Token> tokens_;
    // Each parsed query, including each UNION branch, gets this same pointer before its
    // expressions are read, so parameters registered later show up in all of them.
    std::shared_ptr<std::vector<QueryParam>> params_;
    // Index of the next unread token. It moves only forward and stops at tokens_.size().
    size_t pos_ = 0;
    int nesting_ = 0;
    // Height of inner expression nodes, keyed by address. Leaves are not entered; DepthOf counts a
    // missing node as 1.
    std::unordered_map<const QueryExpr*, int> depth_;

    // Takes one level for as long as the enclosing parse function runs. ParseNotCondition and
    // function calls hold one, and a parenthesis gets its level through ParseNotCondition. In a
    // WHERE the condition itself takes the first level, so 199 nested parentheses reach the limit
    // of 200 and one more fails.
    struct NestingGuard {
        Parser& p;
        explicit NestingGuard(Parser& parser) : p(parser) {
            if (++p.nesting_ > kMaxNesting) p.Fail("Expression is nested too deeply");
        }
        ~NestingGuard() { --p.nesting_; }
        NestingGuard(const NestingGuard&) = delete;
        NestingGuard& operator=(const NestingGuard&) = delete;
    };

    int DepthOf(const QueryExprPtr& e) const {
        auto it = depth_.find(e.get());
        return it == depth_.end() ? 1 : it->second;
    }
    // Records a new inner node's depth and refuses trees that grow too deep.
    template <typename T> QueryExprPtr Node(std::shared_ptr<T> node, std::initializer_list<QueryExprPtr> children) {
        // The new height is one more than the tallest child. In a = 1 both leaves count 1 and the
        // node gets 2; joining that with b by AND gives 3.
        int d = 0;
        for (const auto& c : children) d = std::max(d, DepthOf(c));
        if (d + 1 > kMaxExprDepth) Fail("Expression is nested too deeply");
        depth_[node.get()] = d + 1;
        return node;
    }
    // Binary and Not go through Node so that the height is recorded; an inner node built with
    // make_shared alone would count as a leaf to its parent.
    QueryExprPtr Binary(const QueryExprPtr& l, const std::string& op, const QueryExprPtr& r) {
        return Node(std::make_shared<BinaryExpr>(l, op, r), {l, r});
    }
    QueryExprPtr Not(const QueryExprPtr& operand) {
        return Node(std::make_shared<UnaryExpr>("NOT", operand), {operand});
    }

    // The error carries the failing token's position, which the planner maps
    // back to its schema file line.
    [[noreturn]] void Fail(const std::string& detail) const {
        QueryParseException e(name_, detail);
        e.TokenIndex = static_cast<int64_t>(pos_);
        throw e;
    }

    // Reading past the end yields an Eof token, so lookahead such as Peek(1) or word(i + 2) needs
    // no bounds check.
    const Token& TokenAt(size_t index) const {
        static const Token end{"", TokenKind::Eof, 0};
        return index < tokens_.size() ? tokens_[index] : end;
    }
    const Token& Current() const { return TokenAt(pos_); }
    const Token& Peek(size_t n) const { return TokenAt(pos_ + n); }
    void Advance() {
        if (pos_ < tokens_.size()) ++pos_;
    }
    // The end token shows as an empty text whatever the lexer stored.
    static std::string TextOf(const Token& t) { return t.Kind == TokenKind::Eof ? std::string() : t.Text; }
    static std::string Describe(const Token& t) { return std::string(TokenKindName(t.Kind)) + " '" + TextOf(t) + "'"; }

    std::string PeekKeyword() const {
        return Current().Kind == TokenKind::Identifier ? Upper(Current().Text) : std::string();
    }
    bool IsKeyword(const Token& t, const char* word) const {
        return t.Kind == TokenKind::Identifier && EqualsIgnoreCase(t.Text, word);
    }
    // Leaves the cursor alone when it returns false, which lets callers test one optional word
    // after another.
    bool TryConsumeKeyword(const char* word) {
        if (!IsKeyword(Current(), word)) return false;
        Advance();
        return true;
    }
    void ExpectKeyword(const char* word) {
        if (!EqualsIgnoreCase(TextOf(Current()), word) || Current().Kind == TokenKind::Eof) {
            Fail(std::string("Expected '") + word + "' but got '" + TextOf(Current()) + "'");
        }
        Advance();
    }
    std::string ExpectIdentifier() {
        if (Current().Kind != TokenKind::Identifier) Fail("Expected identifier but got " + Describe(Current()));
        std::string text = Current().Text;
        Advance();
        return text;
    }
    void Expect(TokenKind kind) {
        if (Current().Kind != kind) {
            Fail(std::string("Expected ") + TokenKindName(kind) + " but got " + Describe(Current()));
        }
        Advance();
    }
    // After AS any identifier is accepted, even a reserved word, and a missing one is an error.
    // Without AS, a reserved word or type name stays unread, so in FROM users WHERE the last word
    // is left for the clause parser.
    std::optional<std::string> TryConsumeAlias() {
        if (Current().Kind != TokenKind::Identifier) return std::nullopt;
        if (IsKeyword(Current(), "AS")) {
            Advance();
            return ExpectIdentifier();
        }
        if (IsReservedWord(Current().Text) || IsTypeName(Current().Text)) return std::nullopt;
        std::string alias = Current().Text;
        Advance();
        return alias;
    }

    // SQL that users commonly write but this language does not have, named
    // in SQL words before the grammar would trip over it.
    void RejectUnsupportedSql() const {
        auto word = [this](size_t i) {
            const Token& t = TokenAt(i);
            return t.Kind == TokenKind::Identifier ? Upper(t.Text) : std::string();
        };
        auto kind = [this](size_t i) { return TokenAt(i).Kind; };
        auto isNumber = [&](size_t i) { return kind(i) == TokenKind::IntLiteral || kind(i) == TokenKind::FloatLiteral; };
        // CASE may be a plain column name, so it is refused only if WHEN stands somewhere in the
        // statement. That needs a full pass before the main one.
        bool hasWhen = false;
        for (size_t i = 0; i < tokens_.size(); ++i) hasWhen = hasWhen || word(i) == "WHEN";
        for (size_t i = 0; i < tokens_.size(); ++i) {
            const std::string w = word(i);
            // Words such as EXISTS and CAST count only when a parenthesis follows, which leaves
            // columns of that name usable.
            const bool call = kind(i + 1) == TokenKind::LeftParen;
            if (w == "IN" && call) {
                // Both outcomes fail, so the IN that TryReadComparisonOp accepts is followed by
                // something other than a parenthesis, such as a parameter.
                const std::string first = word(i + 2);
                if (first == "SELECT" || first == "WITH") Fail("Subqueries are not supported");
                Fail("IN lists are not supported; write the alternatives with OR");
            }
            if (w == "EXISTS" && call) Fail("EXISTS and subqueries are not supported");
            if (w == "CAST" && call) Fail("CAST is not supported; compare values of the same type");
            if (w == "CASE" && hasWhen) Fail("CASE expressions are not supported");
            if (w == "USING" && call) {
                Fail("JOIN ... USING is not supported; write JOIN ... ON with the columns compared, e.g. ON a.id = b.id");
            }
            if (w == "NULLS" && (word(i + 1) == "FIRST" || word(i + 1) == "LAST")) {
                Fail("NULLS FIRST and NULLS LAST are not supported");
            }
            if (call && word(i + 2) == "DISTINCT") {
                Fail(w + "(DISTINCT ...) is not supported; DISTINCT inside a function call has no equivalent here");
            }
            if (kind(i) == TokenKind::Dot && kind(i + 1) == TokenKind::Asterisk) {
                Fail("'" + TokenAt(i > 0 ? i - 1 : i).Text +
                     ".*' is not supported; write * for every column or list the columns");
            }
            // The pattern is a number token followed by an identifier such as e5: an e with
            // nothing but digits after it. A word such as end has other letters and passes.
            if (isNumber(i) && kind(i + 1) == TokenKind::Identifier) {
                const std::string next = TokenAt(i + 1).Text;
                if ((next[0] == 'e' || next[0] == 'E') &&
                    next.find_first_not_of("0123456789", 1) == std::string::npos) {
                    Fail("Exponent notation such as 1e5 is not supported; write the number in full");
                }
            }
        }
    }

    // A minus written directly before digits belongs to the number, so
    // total-1 reads as the name total followed by the number -1.
    void RejectGluedMinus() const {
        // ParseSimpleExpr calls this once its operators run out, so at least one token has been
        // read and pos_ - 1 is the end of the left side. For total-1 the message suggests total -
        // 1; substr(1) drops the sign from the number.
        const Token& t = Current();
        if ((t.Kind == TokenKind::IntLiteral || t.Kind == TokenKind::FloatLiteral) && !t.Text.empty() &&
            t.Text[0] == '-') {
            Fail("'" + TextOf(TokenAt(pos_ - 1)) + t.Text + "' reads as '" + TextOf(TokenAt(pos_ - 1)) +
                 "' followed by the number " + t.Text + "; write a space after the minus: '" +
                 TextOf(TokenAt(pos_ - 1)) + " - " + t.Text.substr(1) + "'");
        }
    }

    // A number with a leading minus counts too. VALUES and SET read a single atom and check with
    // this function, so SET n = n-1 gets their message about expressions.
    static bool IsArithmetic(const Token& t) {
        return t.Kind == TokenKind::Plus || t.Kind == TokenKind::Minus || t.Kind == TokenKind::Asterisk ||
               t.Kind == TokenKind::Slash || t.Kind == TokenKind::Percent ||
               ((t.Kind == TokenKind::IntLiteral || t.Kind == TokenKind::FloatLiteral) && !t.Text.empty() &&
                t.Text[0] == '-');
    }

    // Nothing the user wrote may be left unread.
    void ExpectEnd() {
        const Token& t = Current();
        if (t.Kind == TokenKind::Eof) return;
        if (IsKeyword(t, "OFFSET")) Fail("OFFSET is not supported");
        Fail("Unexpected token " + Describe(t) + " after the end of the query");
    }

    void RejectCommaJoin() {
        if (Current().Kind == TokenKind::Comma) Fail("Comma joins are not supported; use JOIN ... ON");
    }

    // ---- SELECT ----

    ParsedSelectQueryPtr ParseSelect() {
        SelectCore first = ParseSelectCore();
        std::vector<SelectCore> branches;
        // linkIsAll[i] describes the UNION in front of branches[i], so the two vectors must grow
        // together.
        std::vector<bool> linkIsAll;
        while (TryConsumeKeyword("UNION")) {
            linkIsAll.push_back(TryConsumeKeyword("ALL"));
            branches.push_back(ParseSelectCore());
        }
        // A single SELECT keeps its own ORDER BY and its TOP or LIMIT.
        if (branches.empty()) return first.Query;

        // A compound's ORDER BY and LIMIT follow its last SELECT and apply to
        // the combined rows; inside an earlier SELECT they have no SQL meaning.
        bool dedup = false;
        // The chain carries one duplicate flag. In a UNION ALL b UNION c the last UNION also
        // removes duplicates among a and b, so one flag is enough. In a UNION b UNION ALL c the
        // rows of c would have to keep theirs, which one flag cannot express.
        for (size_t i = 0; i < linkIsAll.size(); ++i) {
            if (!linkIsAll[i]) {
                dedup = true;
            } else if (dedup) {
                Fail("UNION ALL cannot follow UNION in the same chain; the chain would drop duplicates that UNION "
                     "ALL keeps");
            }
        }
        auto checkInner = [this](const SelectCore& core) {
            if (core.HasTop) Fail("TOP cannot be used with UNION; write LIMIT after the last SELECT");
            if (!core.Query->OrderBy.empty() || core.Query->Limit) {
                Fail("ORDER BY and LIMIT of a UNION must follow its last SELECT");
            }
        };
        checkInner(first);
        // The loop stops before the last branch, since that one may carry the ORDER BY and LIMIT
        // of the chain.
        for (size_t i = 0; i + 1 < branches.size(); ++i) checkInner(branches[i]);
        SelectCore& last = branches.back();
        if (last.HasTop) Fail("TOP cannot be used with UNION; write LIMIT after the last SELECT");
        // The first query stands for the whole chain, so ordering and limit move there and are
        // emptied in the last branch. The explicit clear is needed because a moved-from vector has
        // no guaranteed content.
        first.Query->OrderBy = std::move(last.Query->OrderBy);
        last.Query->OrderBy.clear();
        first.Query->Limit = std::move(last.Query->Limit);
        last.Query->Limit = nullptr;
        for (auto& b : branches) first.Query->Unions.push_back(b.Query);
        first.Query->UnionDeduplicates = dedup;
        return first.Query;
    }

    // Reads one SELECT and stops before a UNION. Optional clauses are tried once each in a fixed
    // order, so a repeated or misplaced one stays unread and is refused by ExpectEnd.
    SelectCore ParseSelectCore() {
        SelectCore core;
        auto q = std::make_shared<ParsedSelectQuery>();
        core.Query = q;
        q->Params = params_;
        ExpectKeyword("SELECT");
        if (TryConsumeKeyword("DISTINCT")) q->IsDistinct = true;
        if (TryConsumeKeyword("TOP")) {
            // TOP takes one atom and no operator. In SELECT TOP 5 * FROM t a full expression would
            // read the star as a multiplication.
            q->Limit = ParseAtom();
            core.HasTop = true;
        }
        do {
            if (Current().Kind == TokenKind::Asterisk) {
                Advance();
                q->SelectList.push_back(StarExpr::Instance());
                // In a do-while loop, continue jumps to the condition, so a comma after the star
                // is still consumed.
                continue;
            }
            QueryExprPtr item = ParseSimpleExpr();
            // An alias in the select list needs AS. In SELECT a b FROM t the b stays unread and
            // the check for FROM fails.
            if (TryConsumeKeyword("AS")) item = std::make_shared<AliasExpr>(item, ExpectIdentifier());
            q->SelectList.push_back(item);
        } while (TryConsumeComma());

        ExpectKeyword("FROM");
        if (Current().Kind == TokenKind::LeftParen) Fail("Subqueries in FROM clauses are not supported");
        q->FromTable = ExpectIdentifier();
        q->FromAlias = TryConsumeAlias();
        RejectCommaJoin();
        while (IsJoinWord()) {
            // The test runs before the next join is read, so 63 joins pass and the 64th fails.
            if (q->Joins.size() >= kMaxJoins) Fail("A query may have at most 63 JOIN clauses");
            q->Joins.push_back(ParseJoin());
        }

        if (TryConsumeKeyword("WHERE")) q->Where = ParseCondition();
        if (TryConsumeKeyword("GROUP")) {
            ExpectKeyword("BY");
            do {
                q->GroupBy.push_back(ParseSimpleExpr());
            } while (TryConsumeComma());
        }
        if (TryConsumeKeyword("HAVING")) q->Having = ParseCondition();
        if (TryConsumeKeyword("ORDER")) {
            ExpectKeyword("BY");
            do {
                OrderByItem item;
                item.Expr = ParseSimpleExpr();
                if (TryConsumeKeyword("DESC")) {
                    item.Descending = true;
                } else {
                    // ASC is read and dropped; the item stays as OrderByItem initialises it.
                    TryConsumeKeyword("ASC");
                }
                q->OrderBy.push_back(item);
            } while (TryConsumeComma());
        }
        if (TryConsumeKeyword("LIMIT")) {
            if (core.HasTop) Fail("SELECT cannot specify both TOP and LIMIT");
            // Like TOP, LIMIT reads one atom: LIMIT 10 + 5 stops after the 10, and ExpectEnd
            // rejects the plus.
            q->Limit = ParseAtom();
        }
        return core;
    }

    bool TryConsumeComma() {
        if (Current().Kind != TokenKind::Comma) return false;
        Advance();
        return true;
    }

    bool IsJoinWord() const {
        std::string w = PeekKeyword();
        return w == "JOIN" || w == "INNER" || w == "LEFT" || w == "RIGHT" || w == "FULL" || w == "CROSS";
    }

    // JOIN, INNER JOIN and CROSS JOIN leave join.Type at the value JoinClause starts with; the
    // three outer forms set it. OUTER is optional and is read only after LEFT, RIGHT or FULL.
    JoinClause ParseJoin() {
        JoinClause join;
        bool cross = false;
        std::string w = PeekKeyword();
        if (w == "LEFT" || w == "RIGHT" || w == "FULL") {
            Advance();
            TryConsumeKeyword("OUTER");
            join.Type = w == "LEFT" ? JoinType::Left : w == "RIGHT" ? JoinType::Right : JoinType::Full;
        } else if (w == "INNER") {
            Advance();
        } else if (w == "CROSS") {
            Advance();
            cross = true;
        }
        ExpectKeyword("JOIN");
        if (Current().Kind == TokenKind::LeftParen) Fail("Subqueries in JOIN clauses are not supported");
        join.Table = ExpectIdentifier();
        join.Alias = TryConsumeAlias();
        if (cross) {
            // CROSS JOIN has no ON part, so the literal 1 becomes its condition and each join
            // leaves here with a non-null one.
            join.Condition = std::make_shared<LiteralExpr>("1");
            RejectCommaJoin();
        } else {
            ExpectKeyword("ON");
            join.Condition = ParseCondition();
        }
        return join;
    }

    // ---- write statements ----

    template <typename Q> std::shared_ptr<Q> ParseInsertShape() {
        // Serves INSERT and UPSERT, so Q must offer Params, Table, Columns and Values. The caller
        // has read the leading keywords, and the cursor stands on the table name.
        auto q = std::make_shared<Q>();
        q->Params = params_;
        q->Table = ExpectIdentifier();
        Expect(TokenKind::LeftParen);
        do {
            q->Columns.push_back(ExpectIdentifier());
        } while (TryConsumeComma());
        Expect(TokenKind::RightParen);
        ExpectKeyword("VALUES");
        Expect(TokenKind::LeftParen);
        do {
            q->Values.push_back(ParseAtom());
            // ParseAtom stops after one value. Without this test @n int32 + 1 would still fail,
            // but with a message about a missing parenthesis.
            if (IsArithmetic(Current())) {
                Fail("Expressions in VALUES are not supported; pass the computed value as a parameter");
            }
        } while (TryConsumeComma());
        Expect(TokenKind::RightParen);
        if (Current().Kind == TokenKind::Comma) Fail("Multi-row VALUES is not supported");
        return q;
    }

    std::shared_ptr<const ParsedInsertQuery> ParseInsert() {
        ExpectKeyword("INSERT");
        ExpectKeyword("INTO");
        return ParseInsertShape<ParsedInsertQuery>();
    }

    std::shared_ptr<const ParsedUpsertQuery> ParseUpsert() {
        ExpectKeyword("UPSERT");
        return ParseInsertShape<ParsedUpsertQuery>();
    }

    std::shared_ptr<const ParsedUpdateQuery> ParseUpdate() {
        auto q = std::make_shared<ParsedUpdateQuery>();
        q->Params = params_;
        ExpectKeyword("UPDATE");
        q->Table = ExpectIdentifier();
        ExpectKeyword("SET");
        do {
            SetAssignment a;
            a.Column = ExpectIdentifier();
            Expect(TokenKind::Equals);
            // Reads one atom, and a parenthesised group counts as one: SET n = (n + 1) passes,
            // while SET n = n + 1 stops at the plus and fails below.
            a.Value = ParseAtom();
            if (IsArithmetic(Current())) {
                Fail("Expressions in SET must be written in parentheses, e.g. SET " + a.Column + " = (" +
                     a.Column + " + 1)");
            }
            q->Assignments.push_back(a);
        } while (TryConsumeComma());
        if (TryConsumeKeyword("WHERE")) q->Where = ParseCondition();
        return q;
    }

    std::shared_ptr<const ParsedDeleteQuery> ParseDelete() {
        auto q = std::make_shared<ParsedDeleteQuery>();
        q->Params = params_;
        ExpectKeyword("DELETE");
        ExpectKeyword("FROM");
        q->Table = ExpectIdentifier();
        if (TryConsumeKeyword("WHERE")) q->Where = ParseCondition();
        return q;
    }

    // ---- expressions ----
    // SQL precedence: OR below AND below NOT below comparisons.

    QueryExprPtr ParseCondition() {
        // Operators of one level fold to the left: a OR b OR c becomes (a OR b) OR c. Operands
        // come from the AND level, so a OR b AND c groups as a OR (b AND c).
        QueryExprPtr left = ParseAndCondition();
        while (TryConsumeKeyword("OR")) left = Binary(left, "OR", ParseAndCondition());
        return left;
    }

    QueryExprPtr ParseAndCondition() {
        QueryExprPtr left = ParseNotCondition();
        while (TryConsumeKeyword("AND")) left = Binary(left, "AND", ParseNotCondition());
        return left;
    }

    QueryExprPtr ParseNotCondition() {
        // NOT and parentheses both recurse through this function, so one guard bounds either. NOT
        // applies to a whole comparison: NOT a = 1 negates a = 1, not a.
        NestingGuard guard(*this);
        if (TryConsumeKeyword("NOT")) return Not(ParseNotCondition());
        return ParseComparison();
    }

    // x BETWEEN 1 AND 5 becomes (x >= 1) AND (x <= 5), with the same node for x in both halves.
    // The bounds are simple expressions because those stop before AND; a full condition would
    // swallow it as a logical operator.
    QueryExprPtr ParseBetween(const QueryExprPtr& left) {
        QueryExprPtr low = ParseSimpleExpr();
        ExpectKeyword("AND");
        QueryExprPtr high = ParseSimpleExpr();
        return Binary(Binary(left, ">=", low), "AND", Binary(left, "<=", high));
    }

    // An operand without an operator is a valid condition. Comparisons do not chain: in a = b = c
    // the second equals sign is left for the caller.
    QueryExprPtr ParseComparison() {
        QueryExprPtr left = ParseSimpleExpr();
        if (Current().Kind == TokenKind::Eof) return left;
        if (TryConsumeKeyword("BETWEEN")) return ParseBetween(left);
        // Checked before TryReadComparisonOp, which fails on a NOT that is not followed by LIKE or
        // IN.
        if (IsKeyword(Current(), "NOT") && IsKeyword(Peek(1), "BETWEEN")) {
            Advance();
            Advance();
            return Not(ParseBetween(left));
        }
        std::string op = TryReadComparisonOp();
        if (op.empty()) return left;
        if (op == "IS NULL" || op == "IS NOT NULL") {
            // The null literal fills the right side so that IS NULL keeps the two-operand shape of
            // the other comparisons.
            return Binary(left, op, std::make_shared<LiteralExpr>("null"));
        }
        return Binary(left, op, ParseSimpleExpr());
    }

    // Returns an empty string, with nothing consumed, if no operator starts here. Two-token
    // operators are tried first; otherwise <= would be taken as < and leave the equals sign
    // behind.
    std::string TryReadComparisonOp() {
        TokenKind k = Current().Kind, next = Peek(1).Kind;
        auto take = [this](int n, const char* op) {
            for (int i = 0; i < n; ++i) Advance();
            return std::string(op);
        };
        if (k == TokenKind::LessThan && next == TokenKind::Equals) return take(2, "<=");
        if (k == TokenKind::GreaterThan && next == TokenKind::Equals) return take(2, ">=");
        if (k == TokenKind::Bang && next == TokenKind::Equals) return take(2, "!=");
        if (k == TokenKind::LessThan && next == TokenKind::GreaterThan) return take(2, "<>");
        if (k == TokenKind::Equals) return take(1, "=");
        if (k == TokenKind::LessThan) return take(1, "<");
        if (k == TokenKind::GreaterThan) return take(1, ">");
        if (IsKeyword(Current(), "LIKE")) return take(1, "LIKE");
        if (IsKeyword(Current(), "NOT")) {
            if (IsKeyword(Peek(1), "LIKE")) return take(2, "NOT LIKE");
            if (IsKeyword(Peek(1), "IN")) return take(2, "NOT IN");
            Fail("Expected LIKE, IN or BETWEEN after NOT but got '" + TextOf(Peek(1)) + "'");
        }
        if (IsKeyword(Current(), "IS")) {
            Advance();
            bool negated = TryConsumeKeyword("NOT");
            ExpectKeyword("NULL");
            return negated ? "IS NOT NULL" : "IS NULL";
        }
        if (IsKeyword(Current(), "IN")) return take(1, "IN");
        return std::string();
    }

    // Folds to the left, so 10 - 4 - 3 becomes (10 - 4) - 3. Each operand is a whole term, which
    // makes multiplication bind tighter.
    QueryExprPtr ParseSimpleExpr() {
        QueryExprPtr left = ParseTerm();
        while (Current().Kind == TokenKind::Plus || Current().Kind == TokenKind::Minus) {
            std::string op = Current().Text;
            Advance();
            left = Binary(left, op, ParseTerm());
        }
        RejectGluedMinus();
        return left;
    }

    QueryExprPtr ParseTerm() {
        QueryExprPtr left = ParseAtom();
        while (Current().Kind == TokenKind::Asterisk || Current().Kind == TokenKind::Slash ||
               Current().Kind == TokenKind::Percent) {
            std::string op = Current().Text;
            Advance();
            left = Binary(left, op, ParseAtom());
        }
        return left;
    }

    QueryExprPtr ParseAtom() {
        // The reference still names the old token after Advance, and it stays valid because
        // tokens_ does not change during the parse.
        const Token& t = Current();
        switch (t.Kind) {
        case TokenKind::At: {
            Advance();
            std::string name = ExpectIdentifier();
            // The type is read at each use, so a repeated parameter must repeat its type;
            // RegisterParam then compares it with the earlier use.
            auto [type, length] = ParseParamType(name);
            auto param = std::make_shared<QueryParamExpr>(name, type, length);
            RegisterParam(*param);
            return param;
        }
        case TokenKind::IntLiteral:
        case TokenKind::FloatLiteral: {
            auto lit = std::make_shared<LiteralExpr>(t.Text);
            Advance();
            return lit;
        }
        case TokenKind::StringLiteral: {
            // The added double quotes keep strings apart from bare words: null inside quotes is a
            // string, without them it is the null literal.
            auto lit = std::make_shared<LiteralExpr>("\"" + t.Text + "\"");
            Advance();
            return lit;
        }
        case TokenKind::LeftParen: {
            std::string w = Peek(1).Kind == TokenKind::Identifier ? Upper(Peek(1).Text) : std::string();
            if (w == "SELECT" || w == "WITH" || w == "INSERT" || w == "UPDATE" || w == "DELETE" || w == "UPSERT") {
                Fail("Subqueries are not supported");
            }
            Advance();
            // No node marks the parentheses; the grouping survives in the shape of the tree.
            QueryExprPtr inner = ParseCondition();
            Expect(TokenKind::RightParen);
            return inner;
        }
        case TokenKind::Identifier: break;
        case TokenKind::Minus: Fail("Unary minus is not supported; write 0 - x, or a negative number as -5");
        default: Fail("Unexpected token " + Describe(t) + " in expression");
        }
        std::string text = t.Text;
        std::string upper = Upper(text);
        Advance();
        // These words are tested before a dot or parenthesis is looked for, so they cannot serve
        // as column, table or function names in an expression.
        if (upper == "TRUE") return std::make_shared<LiteralExpr>("true");
        if (upper == "FALSE") return std::make_shared<LiteralExpr>("false");
        if (upper == "NULL") return std::make_shared<LiteralExpr>("null");
        if (Current().Kind != TokenKind::LeftParen) {
            if (Current().Kind == TokenKind::Dot) {
                Advance();
                std::string column = ExpectIdentifier();
                return std::make_shared<ColumnRefExpr>(text, column);
            }
            return std::make_shared<ColumnRefExpr>(std::nullopt, text);
        }
        // Reached only when a parenthesis follows, so columns named lag or lead still work.
        if (upper == "LAG" || upper == "LEAD") Fail("Window function '" + upper + "' is not supported");
        Advance();
        // Arguments recurse through ParseSimpleExpr without passing ParseNotCondition, so
        // f(f(f(x))) needs a guard of its own.
        NestingGuard guard(*this);
        std::vector<QueryExprPtr> args;
        // A star is accepted as the sole argument, as in COUNT(*). An empty list is valid too, as
        // in ROW_NUMBER().
        if (Current().Kind == TokenKind::Asterisk) {
            Advance();
            args.push_back(StarExpr::Instance());
        } else if (Current().Kind != TokenKind::RightParen) {
            do {
                args.push_back(ParseSimpleExpr());
            } while (TryConsumeComma());
        }
        Expect(TokenKind::RightParen);
        if (IsKeyword(Current(), "OVER")) Fail("OVER clauses (including PARTITION BY) are not supported");
        // Same rule as Node, repeated because the arguments are in a vector. The height must be
        // taken before args is moved from; f(x) gets 2.
        int d = 0;
        for (const auto& a : args) d = std::max(d, DepthOf(a));
        if (d + 1 > kMaxExprDepth) Fail("Expression is nested too deeply");
        // The name is stored in upper case. ContainsAggregateCall and IsWindowFunctionItem compare
        // it exactly, so count(*) is recognised through this.
        auto call = std::make_shared<FunctionCallExpr>(upper, std::move(args));
        depth_[call.get()] = d + 1;
        return call;
    }

    // Reads the type after a parameter name and returns it with a length: uint32 gives 0,
    // uint32[3] gives 3, char gives 1, char[20] gives 20 and varbinary(16) gives 16. The size of
    // varbinary is mandatory.
    std::pair<TovelType, int32_t> ParseParamType(const std::string& paramName) {
        const Token& t = Current();
        if (t.Kind != TokenKind::Identifier || !IsTypeName(t.Text)) {
            Fail("Parameter @" + paramName + " must be followed by a type (e.g. uint32), got '" + TextOf(t) + "'");
        }
        std::string lower = Lower(t.Text);
        std::optional<TovelType> type;
        for (const auto& tn : kTypeNames) {
            if (lower == tn.text) type = tn.type;
        }
        if (!type) Fail("Unknown type '" + lower + "'");
        Advance();
        if (*type == TovelType::VarBinary) {
            Expect(TokenKind::LeftParen);
            if (Current().Kind != TokenKind::IntLiteral) Fail("Expected integer for varbinary size");
            auto size = querytext::TryParseInt32(Current().Text);
            // An empty parse result is refused like a size of zero or less. The number is consumed
            // only after the test, so the error position points at it.
            if (!size || *size <= 0) {
                Fail("Invalid varbinary size '" + Current().Text + "': must be a positive integer");
            }
            Advance();
            Expect(TokenKind::RightParen);
            return {*type, *size};
        }
        if (Current().Kind == TokenKind::LeftBracket) {
            Advance();
            if (Current().Kind != TokenKind::IntLiteral) Fail("Expected integer for array length");
            auto length = querytext::TryParseInt32(Current().Text);
            if (!length || *length < 1 || *length > 65535) {
                Fail("Invalid array length '" + Current().Text + "': must be between 1 and 65535");
            }
            Advance();
            Expect(TokenKind::RightBracket);
            return {*type, *length};
        }
        return {*type, *type == TovelType::Char ? 1 : 0};
    }

    // Keeps one entry per name, compared without case, in order of first use and with that use's
    // spelling. A later use must match in type and length: char and char[1] agree because both
    // have length 1, while uint32 and uint32[1] conflict with 0 against 1.
    void RegisterParam(const QueryParamExpr& use) {
        for (const auto& p : *params_) {
            if (!EqualsIgnoreCase(p.Name, use.Name)) continue;
            if (p.Type != use.Type || p.ArrayLength != use.ArrayLength) {
                Fail("Parameter '@" + use.Name + "' is declared with conflicting types.");
            }
            return;
        }
        params_->push_back(QueryParam{use.Name, use.Type, use.ArrayLength});
    }
};

} // namespace

ParsedQuery QueryParser::Parse(const std::string& queryName, std::string_view sql) {
    return ParseTokens(queryName, SchemaLexer::Tokenize(sql));
}

ParsedQuery QueryParser::ParseTokens(const std::string& queryName, std::vector<Token> tokens) {
    // A new Parser per call keeps cursor, nesting count and parameters of one statement apart from
    // the next. The returned query holds the parameter list through its shared pointer.
    Parser parser(queryName, std::move(tokens));
    return parser.ParseStatement();
}

} // namespace vantorel
