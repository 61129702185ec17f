/*
 * Checks two ways of making text fit for messages: Shown escapes control and non-ASCII bytes and
 * cuts long input, while Printable keeps valid UTF-8 and escapes the rest.
 */
#include <gtest/gtest.h>

#include "core/schema/InputText.hpp"

using namespace vantorel;

TEST(InputText, ShownEscapesControlAndNonAsciiBytesAndCutsLongText) {
    // The limit of 80 counts input bytes, not output characters: 79 x and the first byte of a
    // two-byte character fill it, and that byte still prints as four characters. The NUL case
    // passes its length, since a plain literal would end at the NUL.
    struct Case {
        std::string text;
        std::string shown;
    } cases[] = {
        {"orders", "orders"},
        {"", ""},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\x1B[31mred\x7F", "\\x1B[31mred\\x7F"},
        {"tab\there\r\n", "tab\\x09here\\x0D\\x0A"},
        {"caf\xC3\xA9", "caf\\xC3\\xA9"},
        {"\xFF\xFE", "\\xFF\\xFE"},
        {std::string(80, '9'), std::string(80, '9')},
        {std::string(81, '9'), std::string(80, '9') + "..."},
        {std::string(1000000, '7'), std::string(80, '7') + "..."},
        {std::string(79, 'x') + "\xC3\xA9", std::string(79, 'x') + "\\xC3..."},
    };
    for (const auto& c : cases) EXPECT_EQ(InputText::Shown(c.text), c.shown);
}

TEST(InputText, PrintableKeepsValidUtf8AndEscapesEverythingElse) {
    // The literal after \x9B is split because a hex escape would otherwise take in the digits 31
    // as well.
    struct Case {
        std::string message;
        std::string printable;
    } cases[] = {
        {"Storage \xE2\x80\x94 fine \xE2\x80\xA6", "Storage \xE2\x80\x94 fine \xE2\x80\xA6"},
        {"bell\a and \x1B[2J", "bell\\x07 and \\x1B[2J"},
        {"raw \xC3 cut", "raw \\xC3 cut"},
        {"overlong \xC0\xAF", "overlong \\xC0\\xAF"},
        {"surrogate \xED\xA0\x80", "surrogate \\xED\\xA0\\x80"},
        {"c1 \xC2\x9B""31m", "c1 \\xC2\\x9B31m"},
        {"nbsp \xC2\xA0 stays", "nbsp \xC2\xA0 stays"},
    };
    for (const auto& c : cases) EXPECT_EQ(InputText::Printable(c.message), c.printable);
}
