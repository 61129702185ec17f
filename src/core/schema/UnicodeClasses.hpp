#pragma once
// Character classes of the schema language: Unicode letters, decimal digits
// and white space, independent of the process locale.
namespace vantorel::UnicodeClasses {

bool IsLetter(char32_t c);
bool IsDecimalDigit(char32_t c);
bool IsWhiteSpace(char32_t c);

} // namespace vantorel::UnicodeClasses
