/*
 * Decodes the whole text into code points once and then cuts it into tokens in a single forward
 * pass. NextToken skips white space and comments, recognises one token by its first character and
 * returns it with its starting line and column, its text encoded back to UTF-8. pos_, line_ and
 * lineStart_ carry the state between calls and must move together, or reported positions drift.
 * Unclosed strings and block comments and unknown characters throw SchemaParseException.
 */
#include "core/schema/SchemaLexer.hpp"

#include "core/emit/Utf8.hpp"
#include "core/model/Errors.hpp"
#include "core/schema/InputText.hpp"
#include "core/schema/UnicodeClasses.hpp"

namespace vantorel {

namespace {
// The Eof returned for an unknown character is only a filler; the caller must look at found first.
TokenKind PunctuationKind(char32_t c, bool& found) {
    found = true;
    switch (c) {
    case U'(': return TokenKind::LeftParen;
    case U')': return TokenKind::RightParen;
    case U'[': return TokenKind::LeftBracket;
    case U']': return TokenKind::RightBracket;
    case U',': return TokenKind::Comma;
    case U';': return TokenKind::Semicolon;
    case U'.': return TokenKind::Dot;
    case U'@': return TokenKind::At;
    case U'*': return TokenKind::Asterisk;
    case U'=': return TokenKind::Equals;
    case U'<': return TokenKind::LessThan;
    case U'>': return TokenKind::GreaterThan;
    case U'!': return TokenKind::Bang;
    case U'%': return TokenKind::Percent;
    case U'+': return TokenKind::Plus;
    case U'-': return TokenKind::Minus;
    case U'/': return TokenKind::Slash;
    default: found = false; return TokenKind::Eof;
    }
}
} // namespace

SchemaLexer::SchemaLexer(std::string_view text) : text_(Utf8::Decode(text)) {}

std::vector<Token> SchemaLexer::Tokenize(std::string_view text) { return SchemaLexer(text).Tokenize(); }

std::vector<Token> SchemaLexer::Tokenize() {
    std::vector<Token> tokens;
    for (;;) {
        tokens.push_back(NextToken());
        if (tokens.back().Kind == TokenKind::Eof) return tokens;
    }
}

Token SchemaLexer::NextToken() {
    const size_t n = text_.size();
    // Reads past the end yield NUL, which the text itself may also contain, so hasNext decides
    // whether a next character exists.
    auto at = [&](size_t i) -> char32_t { return i < n ? text_[i] : U'\0'; };
    for (;;) {
        if (pos_ >= n) return Token{"", TokenKind::Eof, line_, Column()};
        char32_t c = text_[pos_];
        // Must come before the white-space test, which moves on without counting lines.
        if (c == U'\n') {
            ++line_;
            lineStart_ = ++pos_;
            continue;
        }
        if (UnicodeClasses::IsWhiteSpace(c)) {
            ++pos_;
            continue;
        }
        char32_t next = at(pos_ + 1);
        bool hasNext = pos_ + 1 < n;
        // Comments are tested before numbers, so "--5" starts a comment and is not a minus
        // followed by -5.
        if (hasNext && ((c == U'-' && next == U'-') || (c == U'/' && next == U'/'))) {
            while (pos_ < n && text_[pos_] != U'\n') ++pos_;
            continue;
        }
        if (hasNext && c == U'/' && next == U'*') {
            // An unclosed comment would silently swallow every later statement.
            const int32_t start = line_;
            const int32_t startColumn = Column();
            pos_ += 2;
            bool closed = false;
            while (pos_ < n) {
                if (text_[pos_] == U'*' && pos_ + 1 < n && text_[pos_ + 1] == U'/') {
                    pos_ += 2;
                    closed = true;
                    break;
                }
                // Lines inside the comment still count, or each later token would carry too small
                // a line number.
                if (text_[pos_] == U'\n') {
                    ++line_;
                    lineStart_ = pos_ + 1;
                }
                ++pos_;
            }
            if (!closed) throw SchemaParseException(start, startColumn, "Block comment '/*' is never closed with '*/'");
            continue;
        }

        const int32_t line = line_;
        const int32_t column = Column();
        if (c == U'"') {
            ++pos_;
            // The token text leaves out the quotes. There are no escape sequences: a backslash is
            // an ordinary character, and the next quote always ends the string.
            size_t start = pos_;
            // A string ends on its own line: one left open would run on over
            // later statements (and hide edits to them from the lock check).
            while (pos_ < n && text_[pos_] != U'"' && text_[pos_] != U'\n') ++pos_;
            if (pos_ >= n || text_[pos_] != U'"') {
                throw SchemaParseException(line, column, "String literal is not closed before the end of its line");
            }
            std::string body = Utf8::Encode(std::u32string_view(text_).substr(start, pos_ - start));
            ++pos_;
            return Token{std::move(body), TokenKind::StringLiteral, line, column};
        }
        // A minus directly before a digit belongs to the literal, so "a-1" gives the tokens a and
        // -1, without a Minus.
        if (UnicodeClasses::IsDecimalDigit(c) || (c == U'-' && hasNext && UnicodeClasses::IsDecimalDigit(next))) {
            size_t start = pos_;
            if (c == U'-') ++pos_;
            while (pos_ < n && UnicodeClasses::IsDecimalDigit(text_[pos_])) ++pos_;
            TokenKind kind = TokenKind::IntLiteral;
            // "1." is a FloatLiteral, while ".5" gives a Dot and the IntLiteral 5, since a literal
            // has to start with a digit or a minus.
            if (pos_ < n && text_[pos_] == U'.') {
                kind = TokenKind::FloatLiteral;
                ++pos_;
                while (pos_ < n && UnicodeClasses::IsDecimalDigit(text_[pos_])) ++pos_;
            }
            return Token{Utf8::Encode(std::u32string_view(text_).substr(start, pos_ - start)), kind, line, column};
        }
        if (UnicodeClasses::IsLetter(c) || c == U'_') {
            size_t start = pos_;
            ++pos_;
            // Digits may follow but not lead: "2nd" splits into the IntLiteral 2 and the
            // Identifier nd.
            while (pos_ < n && (UnicodeClasses::IsLetter(text_[pos_]) || UnicodeClasses::IsDecimalDigit(text_[pos_]) ||
                                text_[pos_] == U'_')) {
                ++pos_;
            }
            return Token{Utf8::Encode(std::u32string_view(text_).substr(start, pos_ - start)), TokenKind::Identifier,
                         line, column};
        }
        // Operators are single characters here; "<=" comes out as LessThan and then Equals.
        bool found = false;
        TokenKind kind = PunctuationKind(c, found);
        if (found) {
            ++pos_;
            return Token{Utf8::Encode(c), kind, line, column};
        }
        if (c == U'\'')
            throw SchemaParseException(line, column, "Unexpected character ''': string literals take double quotes (\"text\")");
        throw SchemaParseException(line, column, "Unexpected character '" + InputText::Shown(Utf8::Encode(c)) + "'");
    }
}

// Counts code points from 1, so a tab or an accented letter held as one code point moves the
// column by one.
int32_t SchemaLexer::Column() const { return static_cast<int32_t>(pos_ - lineStart_ + 1); }

std::string DescribeToken(const Token& token) {
    return std::string("[") + TokenKindName(token.Kind) + " '" + token.Text + "' L" + std::to_string(token.Line) + "]";
}

} // namespace vantorel
