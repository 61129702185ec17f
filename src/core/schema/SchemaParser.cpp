/*
 * Turns schema text into a list of statement objects by recursive descent over the tokens from
 * SchemaLexer. ParseStatement picks a routine by the first word, and the routines move one shared
 * cursor forward, mostly through the Expect helpers, without ever going back. The SQL in queries
 * and data statements is not parsed: its tokens are collected and joined into text by Reconstruct.
 * The first error throws SchemaParseException, so a caller gets either the full list or nothing.
 * Whether a referenced table or column exists is not checked here.
 */
#include "core/schema/SchemaParser.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/emit/CNameHelper.hpp"
#include "core/emit/Utf8.hpp"
#include "core/model/Errors.hpp"
#include "core/schema/InputText.hpp"
#include "core/schema/NumberText.hpp"
#include "core/schema/SchemaLexer.hpp"

namespace vantorel {

namespace {

using InputText::Shown;

// Lower-case names that common C environments define as macros: the
// predefined system macros of GNU modes (-std=gnu11 and later on Linux, x86
// and MIPS) and the macros of standard headers that generated code or the
// code beside it includes. Such a name as a struct member or identifier in
// generated C would be replaced by the preprocessor.
bool IsCommonCMacro(const std::string& name) {
    // The comparison is exact, so entries must be in lower case to match the lower-case form that
    // CheckName passes in.
    static const char* const kMacros[] = {
        "linux",    "unix",          "i386",      "mips",     "errno",  "complex", "imaginary",
        "assert",   "stdin",         "stdout",    "stderr",   "offsetof", "alignas", "alignof",
        "static_assert", "noreturn", "thread_local", "bool",  "true",   "false",   "unreachable",
        "and",      "and_eq",        "bitand",    "bitor",    "compl",  "not",     "not_eq",
        "or",       "or_eq",         "xor",       "xor_eq",
    };
    for (const char* m : kMacros)
        if (name == m) return true;
    return false;
}

// One instance parses one token vector. tokens_ must not change after construction, because the
// query and data routines hold pointers into it until Reconstruct has run. index_ only grows.
class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    SchemaStatementList ParseAll() {
        SchemaStatementList statements;
        // Loose semicolons between statements are skipped. ParseStatement consumes at least one
        // token or throws, so the loop always moves on and index_ - 1 below is a valid position.
        while (Current().Kind != TokenKind::Eof) {
            if (Current().Kind == TokenKind::Semicolon) {
                Advance();
                continue;
            }
            std::shared_ptr<SchemaStatement> statement = ParseStatement();
            // This is the line of the last token consumed, which includes the closing ';' when the
            // routine took one.
            statement->EndLine = tokens_[index_ - 1].Line;
            statements.push_back(std::move(statement));
        }
        return statements;
    }

private:
    std::vector<Token> tokens_;
    size_t index_ = 0;
    // Stands in for positions beyond the vector, so Current and Peek can hand out a reference
    // without a bounds check at each caller.
    Token pastEnd_{"", TokenKind::Eof, 0};

    // The reference points into tokens_, not at the cursor, so it still names the same token after
    // Advance.
    const Token& Current() const { return index_ < tokens_.size() ? tokens_[index_] : pastEnd_; }
    const Token& Peek(size_t ahead) const {
        return index_ + ahead < tokens_.size() ? tokens_[index_ + ahead] : pastEnd_;
    }
    void Advance() {
        if (index_ < tokens_.size()) ++index_;
    }

    // This form reports a line alone, for errors that concern a whole clause or statement; the
    // overload below adds the column of the offending token.
    [[noreturn]] static void Fail(int32_t line, const std::string& text) { throw SchemaParseException(line, text); }
    [[noreturn]] static void Fail(const Token& at, const std::string& text) {
        throw SchemaParseException(at.Line, at.Column, text);
    }

    static std::string Upper(const std::string& s) { return Utf8::ToUpper(s); }
    static std::string Described(const Token& t) {
        return std::string(TokenKindName(t.Kind)) + " '" + Shown(t.Text) + "'";
    }

    // The kind is checked too, so the string literal "ON" inside a data statement is not taken for
    // the word ON.
    bool IsWord(const Token& t, const char* upperWord) const {
        return t.Kind == TokenKind::Identifier && Utf8::EqualsIgnoreCase(t.Text, upperWord);
    }

    Token Expect(TokenKind kind) {
        const Token& t = Current();
        if (t.Kind != kind) {
            Fail(t, std::string("Expected ") + TokenKindName(kind) + " but got " + Described(t));
        }
        Token copy = t;
        Advance();
        return copy;
    }

    std::string ExpectIdentifier() {
        const Token& t = Current();
        if (t.Kind != TokenKind::Identifier) Fail(t, "Expected identifier but got " + Described(t));
        std::string text = t.Text;
        Advance();
        return text;
    }

    void ExpectKeyword(const char* word) {
        const Token& t = Current();
        if (!Utf8::EqualsIgnoreCase(t.Text, word)) {
            Fail(t, std::string("Expected '") + word + "' but got '" + Shown(t.Text) + "'");
        }
        Advance();
    }

    int32_t ExpectInt() {
        const Token& t = Current();
        if (t.Kind != TokenKind::IntLiteral) Fail(t, "Expected integer literal but got " + Described(t));
        // The lexer sets no limit on the length of a literal, so a value such as 3000000000 is
        // caught here. A minus is part of the literal, so negative values do get through, and
        // callers that need a positive number check for it.
        auto value = NumberText::ParseInt32(t.Text);
        if (!value) Fail(t, "Invalid integer '" + Shown(t.Text) + "'");
        Advance();
        return *value;
    }

    double ExpectNumber() {
        const Token& t = Current();
        // Whole numbers count as well, so RANGE(0, 1.5) is accepted.
        if (t.Kind != TokenKind::IntLiteral && t.Kind != TokenKind::FloatLiteral) {
            Fail(t, "Expected number literal but got " + Described(t));
        }
        auto value = NumberText::ParseDouble(t.Text);
        if (!value) Fail(t, "Invalid number '" + Shown(t.Text) + "'");
        Advance();
        return *value;
    }

    std::vector<std::string> ParseIdentifierList() {
        std::vector<std::string> names;
        // At least one name is required, and each comma must be followed by another, so an empty
        // list and a trailing comma both fail.
        names.push_back(ExpectIdentifier());
        while (Current().Kind == TokenKind::Comma) {
            Advance();
            names.push_back(ExpectIdentifier());
        }
        return names;
    }

    // A table, column, index or query name whose C form a C environment
    // defines as a macro is refused where it is written.
    static void CheckName(const char* kind, const std::string& name, int32_t line) {
        // Both the generated C form and the plain lower-case form are tested, so a table called
        // Linux is refused because of linux even if its C form differs.
        for (const std::string& c : {CNameHelper::CName(name), Utf8::ToLower(name)}) {
            if (IsCommonCMacro(c)) {
                Fail(line, std::string(kind) + " name '" + Shown(name) + "' cannot be used: '" + Shown(c) +
                               "' is a macro in common C environments");
            }
        }
    }

    // Used where a name is introduced. Statements that refer to an existing table or column call
    // ExpectIdentifier instead, so they skip the macro check.
    std::string ExpectName(const char* kind) {
        // Taken before the name is consumed; afterwards Current could already be on a later line.
        const int32_t line = Current().Line;
        std::string name = ExpectIdentifier();
        CheckName(kind, name, line);
        return name;
    }

    int32_t ExpectRowCount() {
        const int32_t line = Current().Line;
        const int32_t value = ExpectInt();
        // Zero is allowed; the line was saved first because ExpectInt has moved the cursor.
        if (value < 0) Fail(line, "EXPECT must not be negative, got " + std::to_string(value));
        return value;
    }

    void OptionalSemicolon() {
        // ParseAll would skip the ';' anyway, but taking it here lets EndLine cover a ';' that
        // stands on a later line.
        if (Current().Kind == TokenKind::Semicolon) Advance();
    }

    std::shared_ptr<SchemaStatement> ParseStatement() {
        const Token& first = Current();
        // The routines use this line both for the statement object and for errors about the
        // statement as a whole.
        const int32_t line = first.Line;
        if (first.Kind != TokenKind::Identifier) Fail(first, "Expected identifier but got " + Described(first));
        std::string word = Upper(first.Text);
        if (word == "CREATE") return ParseCreate(line);
        if (word == "ALTER") return ParseAlter(line);
        if (word == "DROP") return ParseDrop(line);
        if (word == "QUERY") return ParseQueryDef(line);
        // The cursor is still on the first word here. The other routines step over it, while
        // ParseMigrationData keeps it as the start of the SQL text.
        if (word == "INSERT") return ParseMigrationData(line, QueryKind::Insert);
        if (word == "UPDATE") return ParseMigrationData(line, QueryKind::Update);
        if (word == "DELETE") return ParseMigrationData(line, QueryKind::Delete);
        Fail(line, "Unknown statement keyword '" + Shown(word) + "'");
    }

    std::shared_ptr<SchemaStatement> ParseCreate(int32_t line) {
        Advance();
        std::string word = Upper(ExpectIdentifier());
        if (word == "TABLE") return ParseCreateTable(line);
        // UNIQUE can only introduce an index; the flag passed on also decides whether
        // ParseCreateIndex accepts ON CONFLICT.
        if (word == "UNIQUE") {
            ExpectKeyword("INDEX");
            return ParseCreateIndex(line, true);
        }
        if (word == "INDEX") return ParseCreateIndex(line, false);
        Fail(line, "Expected TABLE or INDEX after CREATE, got '" + Shown(word) + "'");
    }

    std::shared_ptr<SchemaStatement> ParseCreateTable(int32_t line) {
        auto st = std::make_shared<CreateTableStatement>(line);
        st->Name = ExpectName("Table");
        Expect(TokenKind::LeftParen);
        // Stopping at Eof as well keeps truncated text from being read as another column; the
        // Expect after the loop then reports the missing ')'. Since the test is made before each
        // column, "()" and a comma before ')' pass.
        while (Current().Kind != TokenKind::RightParen && Current().Kind != TokenKind::Eof) {
            st->Columns.push_back(ParseColumnSpec());
            // Without this, "A INT32 B INT32" would quietly read as two columns.
            if (Current().Kind == TokenKind::Comma) {
                Advance();
            } else if (Current().Kind != TokenKind::RightParen && Current().Kind != TokenKind::Eof) {
                Fail(Current(), "Expected ',' or ')' after column '" + Shown(st->Columns.back().Name) +
                                         "' but got " + Described(Current()));
            }
        }
        Expect(TokenKind::RightParen);
        // Options may come in either order, and a repeated one overwrites the earlier value.
        // Another word ends the loop and is left for ParseAll, which is why the ';' between two
        // statements may be missing.
        while (Current().Kind == TokenKind::Identifier) {
            std::string option = Upper(Current().Text);
            if (option == "EXPECT") {
                Advance();
                st->ExpectedRows = ExpectRowCount();
            } else if (option == "REPLICAS") {
                Advance();
                st->Replicas = ExpectInt();
            } else {
                break;
            }
        }
        OptionalSemicolon();
        return st;
    }

    // Reads a type; returns it with its array length.
    std::pair<TovelType, int32_t> ParseType() {
        // Copied before the cursor moves, so an unknown type is reported at its own position. The
        // length returned is 0 for a plain scalar: int32 gives 0, uint8[16] gives 16 and
        // varbinary(64) gives 64.
        const Token typeToken = Current();
        const int32_t line = typeToken.Line;
        std::string word = Utf8::ToLower(ExpectIdentifier());
        // The word is lower-cased before the lookup, so a new entry must be written in lower case
        // to be found. The list in the error text below is separate and has to be extended along
        // with it.
        static const std::pair<const char*, TovelType> kNames[] = {
            {"uint8", TovelType::UInt8},   {"int8", TovelType::Int8},     {"uint16", TovelType::UInt16},
            {"int16", TovelType::Int16},   {"uint32", TovelType::UInt32}, {"int32", TovelType::Int32},
            {"uint64", TovelType::UInt64}, {"int64", TovelType::Int64},   {"float", TovelType::Float},
            {"double", TovelType::Double}, {"bool", TovelType::Bool},     {"char", TovelType::Char},
            {"varbinary", TovelType::VarBinary},
        };
        const TovelType* type = nullptr;
        for (const auto& entry : kNames) {
            if (word == entry.first) type = &entry.second;
        }
        if (!type)
            Fail(typeToken, "Unknown type '" + Shown(word) +
                           "'. Valid types: uint8, int8, uint16, int16, uint32, int32, uint64, int64, float, double, "
                           "bool, char[N], varbinary(N), and arrays such as uint8[16]");
        int32_t length = 0;
        // Takes round brackets and returns before the array check, so varbinary(8)[2] leaves the
        // '[' unread and the column list reports it.
        if (*type == TovelType::VarBinary) {
            Expect(TokenKind::LeftParen);
            length = ExpectInt();
            Expect(TokenKind::RightParen);
            if (length <= 0) Fail(line, "varbinary size must be positive, got " + std::to_string(length));
            return {*type, length};
        }
        if (Current().Kind == TokenKind::LeftBracket) {
            Advance();
            length = ExpectInt();
            Expect(TokenKind::RightBracket);
            // A negative count would turn into a negative byte size downstream,
            // and a zero-length array is no C type.
            if (length <= 0) Fail(line, "array length must be positive, got " + std::to_string(length));
        }
        // A bare char means char[1]. The test for 0 is enough, since an explicit length of 0 has
        // already been refused.
        if (*type == TovelType::Char && length == 0) length = 1;
        return {*type, length};
    }

    // Shared by CREATE TABLE and ALTER TABLE ADD, so both take the same types and options, and a
    // new option added here works in both.
    ColumnSpec ParseColumnSpec() {
        ColumnSpec spec;
        const int32_t line = Current().Line;
        spec.Line = line;
        spec.Name = ExpectName("Column");
        auto [type, length] = ParseType();
        spec.Type = type;
        spec.ArrayLength = length;
        // Options come in any order. An unknown word ends the loop without an error here: inside
        // CREATE TABLE the caller then complains about a missing ',' or ')', while after ALTER
        // TABLE ADD the word is read as the start of the next statement.
        while (Current().Kind == TokenKind::Identifier) {
            std::string option = Upper(Current().Text);
            if (option == "PRIMARY") {
                Advance();
                ExpectKeyword("KEY");
                spec.IsPrimaryKey = true;
            } else if (option == "NOT") {
                Advance();
                ExpectKeyword("NULL");
                spec.NotNull = true;
            } else if (option == "DEFAULT") {
                Advance();
                const Token& v = Current();
                if (v.Kind != TokenKind::StringLiteral && v.Kind != TokenKind::IntLiteral &&
                    v.Kind != TokenKind::FloatLiteral && v.Kind != TokenKind::Identifier) {
                    Fail(v, "Expected a default value");
                }
                // Only the text is kept, not the token kind, so DEFAULT "5" and DEFAULT 5 give the
                // same value. A bare word such as true is accepted, and whether the text suits the
                // column type is not decided here.
                spec.Default = v.Text;
                Advance();
            } else if (option == "RANGE") {
                Advance();
                Expect(TokenKind::LeftParen);
                spec.Min = ExpectNumber();
                Expect(TokenKind::Comma);
                spec.Max = ExpectNumber();
                Expect(TokenKind::RightParen);
            } else if (option == "REFERENCES") {
                Advance();
                spec.RefTable = ExpectIdentifier();
                Expect(TokenKind::LeftParen);
                spec.RefColumn = ExpectIdentifier();
                Expect(TokenKind::RightParen);
                // An ON right after the reference must be followed by DELETE; ON CONFLICT in this
                // place would fail at ExpectKeyword.
                if (IsWord(Current(), "ON")) {
                    Advance();
                    ExpectKeyword("DELETE");
                    spec.OnDelete = ParseOnDeleteAction();
                }
            } else if (option == "UNIQUE") {
                Advance();
                spec.IsUnique = true;
            } else {
                break;
            }
        }
        // ON is not one of the option words, so it ends the loop above and arrives here. In "Code
        // int32 UNIQUE ON CONFLICT REMOVE_DUPLICATES", UNIQUE sets the flag and ON stops the loop.
        // The clause must therefore come last, as options after it are no longer read.
        if (spec.IsUnique && IsWord(Current(), "ON")) {
            Advance();
            ExpectKeyword("CONFLICT");
            spec.ConflictPolicy = ParseConflictPolicy(Current().Line);
        }
        // Every insert supplies the key; a default for it could only collide.
        if (spec.IsPrimaryKey && spec.Default) {
            // Tested only once all options are known, because DEFAULT may stand before or after
            // PRIMARY KEY.
            Fail(line, "Column '" + Shown(spec.Name) + "': DEFAULT is not allowed on a PRIMARY KEY column");
        }
        return spec;
    }

    OnDeleteAction ParseOnDeleteAction() {
        const int32_t line = Current().Line;
        std::string word = Upper(ExpectIdentifier());
        if (word == "RESTRICT") return OnDeleteAction::Restrict;
        if (word == "CASCADE") return OnDeleteAction::Cascade;
        if (word == "SET") {
            // SET NULL arrives as two identifiers, since the lexer knows no keywords, so the
            // second word is checked separately.
            std::string next = Upper(ExpectIdentifier());
            if (next != "NULL") Fail(line, "Expected NULL after SET, got '" + Shown(next) + "'");
            return OnDeleteAction::SetNull;
        }
        Fail(line, "Expected RESTRICT, CASCADE or SET NULL after ON DELETE, got '" + Shown(word) + "'");
    }

    // Errors are reported on errorLine (the policy word's line in a column
    // clause, the statement's line in CREATE INDEX).
    MigrationConflictPolicy ParseConflictPolicy(int32_t errorLine) {
        std::string word = Upper(ExpectIdentifier());
        if (word == "REMOVE_DUPLICATES") return MigrationConflictPolicy::RemoveDuplicates;
        if (word == "REMOVE_ALL_DUPLICATES") return MigrationConflictPolicy::RemoveAllDuplicates;
        // FAIL gets its own message instead of counting as unknown. Both remaining paths throw, so
        // a caller only ever receives one of the two removal policies.
        if (word == "FAIL") {
            Fail(errorLine, "ON CONFLICT FAIL is not supported because migrations must be non-failing; use "
                            "REMOVE_DUPLICATES or REMOVE_ALL_DUPLICATES");
        }
        Fail(errorLine,
             "Unknown conflict policy '" + Shown(word) + "'; expected REMOVE_DUPLICATES or REMOVE_ALL_DUPLICATES");
    }

    // Called with the cursor just after INDEX; the caller has already read CREATE and, if present,
    // UNIQUE.
    std::shared_ptr<SchemaStatement> ParseCreateIndex(int32_t line, bool unique) {
        auto st = std::make_shared<CreateIndexStatement>(line);
        st->IsUnique = unique;
        st->Name = ExpectName("Index");
        ExpectKeyword("ON");
        st->Table = ExpectIdentifier();
        Expect(TokenKind::LeftParen);
        st->Columns = ParseIdentifierList();
        Expect(TokenKind::RightParen);
        // Compares each column with the ones before it and ignores case, so (Id, ID) is refused as
        // a repeat. The double loop costs little on the short lists an index has.
        for (size_t i = 0; i < st->Columns.size(); ++i) {
            for (size_t j = 0; j < i; ++j) {
                if (Utf8::EqualsIgnoreCase(st->Columns[i], st->Columns[j])) {
                    Fail(line,
                         "Index '" + Shown(st->Name) + "' lists column '" + Shown(st->Columns[i]) + "' twice");
                }
            }
        }
        // ON is an option only for a unique index. On a plain index it ends the loop, and
        // ParseStatement then rejects it as an unknown statement keyword.
        while (Current().Kind == TokenKind::Identifier) {
            std::string option = Upper(Current().Text);
            if (option == "REPLICAS") {
                Advance();
                st->Replicas = ExpectInt();
            } else if (unique && option == "ON") {
                Advance();
                ExpectKeyword("CONFLICT");
                st->ConflictPolicy = ParseConflictPolicy(line);
            } else {
                break;
            }
        }
        OptionalSemicolon();
        return st;
    }

    std::shared_ptr<SchemaStatement> ParseAlter(int32_t line) {
        Advance();
        ExpectKeyword("TABLE");
        std::string table = ExpectIdentifier();
        std::string clause = Upper(ExpectIdentifier());
        // The column name follows ADD directly, without the word COLUMN that DROP requires. In
        // "ADD COLUMN X int32", COLUMN would be taken as the name and X as the type, which then
        // fails as unknown.
        if (clause == "ADD") {
            auto st = std::make_shared<AlterTableAddColumnStatement>(line);
            st->Table = table;
            st->Column = ParseColumnSpec();
            OptionalSemicolon();
            return st;
        }
        if (clause == "ALTER") {
            auto st = std::make_shared<AlterTableAlterColumnStatement>(line);
            st->Table = table;
            st->Column = ExpectIdentifier();
            auto [type, length] = ParseType();
            st->NewType = type;
            st->ArrayLength = length;
            // Without this clause NarrowPolicy keeps the value that the new statement object
            // starts with. The clause is accepted whatever the new type is, as the old type is not
            // known here.
            if (IsWord(Current(), "ON")) {
                Advance();
                ExpectKeyword("NARROW");
                std::string word = Upper(ExpectIdentifier());
                if (word == "CLAMP") {
                    st->NarrowPolicy = NarrowingPolicy::Clamp;
                } else if (word == "WRAP") {
                    st->NarrowPolicy = NarrowingPolicy::Wrap;
                } else if (word == "NULL") {
                    st->NarrowPolicy = NarrowingPolicy::Null;
                } else if (word == "FAIL") {
                    Fail(line, "ON NARROW FAIL is not supported because migrations must be non-failing; use CLAMP, "
                               "WRAP, or NULL");
                } else {
                    Fail(line, "Unknown narrowing policy '" + Shown(word) + "'; expected CLAMP, WRAP, or NULL");
                }
            }
            OptionalSemicolon();
            return st;
        }
        if (clause == "DROP") {
            std::string word = Upper(ExpectIdentifier());
            if (word != "COLUMN") {
                Fail(line, "Expected COLUMN after ALTER TABLE " + Shown(table) + " DROP, got '" + Shown(word) + "'");
            }
            auto st = std::make_shared<DropColumnStatement>(line);
            st->Table = table;
            st->Column = ExpectIdentifier();
            OptionalSemicolon();
            return st;
        }
        if (clause == "EXPECT") {
            // EXPECT and REPLICAS each carry one number in Value; the statement type tells a
            // consumer which setting it changes.
            auto st = std::make_shared<AlterTableExpectStatement>(line);
            st->Table = table;
            st->Value = ExpectRowCount();
            OptionalSemicolon();
            return st;
        }
        if (clause == "REPLICAS") {
            auto st = std::make_shared<AlterTableReplicasStatement>(line);
            st->Table = table;
            st->Value = ExpectInt();
            OptionalSemicolon();
            return st;
        }
        Fail(line, "Unknown ALTER TABLE clause '" + Shown(clause) + "'");
    }

    std::shared_ptr<SchemaStatement> ParseDrop(int32_t line) {
        Advance();
        std::string word = Upper(ExpectIdentifier());
        if (word == "TABLE") {
            auto st = std::make_shared<DropTableStatement>(line);
            // The table already exists under this name, so the macro check of ExpectName is not
            // repeated.
            st->Name = ExpectIdentifier();
            OptionalSemicolon();
            return st;
        }
        if (word == "INDEX") {
            auto st = std::make_shared<DropIndexStatement>(line);
            st->Name = ExpectIdentifier();
            OptionalSemicolon();
            return st;
        }
        Fail(line, "Unknown DROP target '" + Shown(word) + "'; expected TABLE or INDEX");
    }

    static bool IsStatementStartWord(const Token& t) {
        if (t.Kind != TokenKind::Identifier) return false;
        std::string w = Upper(t.Text);
        // INSERT, UPDATE and DELETE are left out on purpose of the grammar: a query body may
        // itself begin with them, as in "QUERY Purge DELETE FROM T", and would otherwise end
        // before its first token.
        return w == "QUERY" || w == "CREATE" || w == "ALTER" || w == "DROP";
    }

    std::shared_ptr<SchemaStatement> ParseQueryDef(int32_t line) {
        Advance();
        auto st = std::make_shared<QueryDefStatement>(line);
        st->Name = ExpectName("Query");
        std::vector<const Token*> body;
        // A body ends at ';', at Eof or at a word that starts another statement, so the ';' is
        // optional here. It also means that such a word cannot appear unquoted inside a query.
        while (Current().Kind != TokenKind::Eof && !IsStatementStartWord(Current())) {
            if (Current().Kind == TokenKind::Semicolon) {
                Advance();
                break;
            }
            body.push_back(&Current());
            // Runs in step with body: entry i is the source line of the i-th token in Sql, so a
            // position in the rebuilt text can be traced back although its line breaks are gone.
            st->TokenLines.push_back(Current().Line);
            Advance();
        }
        st->Sql = Reconstruct(body);
        return st;
    }

    // Whether the tokens at the current position read as the start of a
    // schema statement that a data statement without ';' would swallow.
    bool LooksLikeSwallowedStatement() const {
        const Token& t = Current();
        // One word is not enough evidence, as it may be a column name: in "UPDATE T SET Drop = 1",
        // Drop is followed by '=', which is no identifier, so the statement goes on.
        if (t.Kind != TokenKind::Identifier) return false;
        std::string w = Upper(t.Text);
        const Token& a = Peek(1);
        if (a.Kind != TokenKind::Identifier) return false;
        std::string next = Upper(a.Text);
        if (w == "CREATE") return next == "TABLE" || next == "INDEX" || next == "UNIQUE";
        if (w == "ALTER") return next == "TABLE";
        if (w == "DROP") return next == "TABLE" || next == "INDEX";
        // QUERY needs a third word as proof: "QUERY GetAll SELECT" reads as a new definition,
        // while a column named Query followed by some other word does not.
        if (w == "QUERY") {
            const Token& b = Peek(2);
            if (b.Kind != TokenKind::Identifier) return false;
            std::string body = Upper(b.Text);
            return body == "SELECT" || body == "INSERT" || body == "UPDATE" || body == "DELETE" ||
                   body == "UPSERT" || body == "WITH";
        }
        return false;
    }

    std::shared_ptr<SchemaStatement> ParseMigrationData(int32_t line, QueryKind kind) {
        auto st = std::make_shared<MigrationDataStatement>(line);
        st->Kind = kind;
        const std::string keyword = Upper(Current().Text);
        std::vector<const Token*> text;
        bool textEnded = false;
        // The leading keyword belongs to the SQL text, so it is stored before the loop starts to
        // look for the end.
        text.push_back(&Current());
        Advance();
        while (Current().Kind != TokenKind::Eof) {
            if (Current().Kind == TokenKind::Semicolon) {
                Advance();
                break;
            }
            // Runs before the token is stored, so the error appears at the first word of the next
            // statement instead of that statement vanishing into the SQL.
            if (LooksLikeSwallowedStatement()) {
                Fail(line, keyword + " statement has no terminating ';' before the " + Upper(Current().Text) +
                               " statement on line " + std::to_string(Current().Line));
            }
            // Both words are needed, so the ON of a join stays in the SQL. The ON MISSING clause
            // itself goes into MissingPolicy and is kept out of the text.
            if (IsWord(Current(), "ON") && IsWord(Peek(1), "MISSING")) {
                textEnded = true;
                Advance();
                Advance();
                std::string policy = Upper(ExpectIdentifier());
                if (policy == "FAIL") {
                    st->MissingPolicy = ForeignKeyMissingPolicy::Fail;
                } else if (policy == "SKIP") {
                    st->MissingPolicy = ForeignKeyMissingPolicy::Skip;
                } else if (policy == "NULL") {
                    st->MissingPolicy = ForeignKeyMissingPolicy::Null;
                } else {
                    Fail(line, "Unknown FK missing policy '" + Shown(policy) + "'; expected FAIL, SKIP, or NULL");
                }
                // Goes back to the loop instead of returning, so that the closing ';' is still
                // consumed.
                continue;
            }
            if (!textEnded) text.push_back(&Current());
            Advance();
        }
        st->Sql = Reconstruct(text);
        return st;
    }

    // Joins the tokens with single blanks, which drops comments and line breaks. "a.b>=1" becomes
    // "a . b > = 1", so whoever reads the SQL must work by tokens and not by spacing. A literal
    // such as -5 stays in one piece because it is one token.
    static std::string Reconstruct(const std::vector<const Token*>& tokens) {
        std::string out;
        bool first = true;
        for (const Token* t : tokens) {
            if (t->Kind == TokenKind::Semicolon) continue;
            if (!first) out += ' ';
            first = false;
            if (t->Kind == TokenKind::StringLiteral) {
                // The lexer removed the quotes, so they are put back. The body cannot contain a
                // quote itself, and the result therefore reads back as the same string.
                out += '"' + t->Text + '"';
            } else {
                out += t->Text;
            }
        }
        return NumberText::TrimWhiteSpace(out);
    }
};

} // namespace

SchemaStatementList SchemaParser::Parse(std::string_view text) {
    // All the text is lexed before parsing starts, so an unclosed string near the end is reported
    // ahead of a syntax error on an earlier line. The parser takes over the token vector and keeps
    // it until ParseAll has returned.
    Parser parser(SchemaLexer::Tokenize(text));
    return parser.ParseAll();
}

} // namespace vantorel
