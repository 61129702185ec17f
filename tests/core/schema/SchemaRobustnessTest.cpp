/*
 * Feeds 3000 random strings of schema words and stray symbols to SchemaModel::Build and accepts a
 * model or either schema exception as the outcome. The final checksum is computed for the same
 * text whether or not it built.
 */
#include <gtest/gtest.h>

#include <random>

#include "core/model/Errors.hpp"
#include "core/schema/AppendOnlyValidator.hpp"
#include "core/schema/SchemaParser.hpp"

using namespace vantorel;

// Arbitrary text must end in a model or in one of the front end's own
// errors, never in another exception or undefined behaviour (the suite also
// runs under the sanitizers).
TEST(SchemaRobustness, ArbitraryTextGivesAModelOrASchemaError) {
    const char* vocabulary[] = {
        "CREATE", "TABLE", "INDEX", "UNIQUE", "ALTER", "ADD", "DROP", "COLUMN", "QUERY", "INSERT", "UPDATE",
        "DELETE", "ON", "MISSING", "CONFLICT", "NARROW", "REFERENCES", "PRIMARY", "KEY", "NOT", "NULL", "DEFAULT",
        "RANGE", "EXPECT", "REPLICAS", "uint8", "int64", "char", "varbinary", "float", "bool", "t", "u", "id", "x",
        "(", ")", "[", "]", ",", ";", ".", "-", "--", "/*", "*/", "\"", "\n", " ", "0", "-1", "65536", "2.5",
        "99999999999", "SET", "CASCADE", "WRAP", "REMOVE_DUPLICATES", "\xC3\xA9", "\xFF", ":", "SELECT", "*", "@",
    };
    // A fixed seed lets a failing text be reproduced with the same standard library.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<size_t> pick(0, std::size(vocabulary) - 1);
    std::uniform_int_distribution<int> length(0, 40);
    int models = 0;
    for (int i = 0; i < 3000; ++i) {
        // Every third text starts with a valid table, so later words have a t to act on.
        std::string text = i % 3 == 0 ? "CREATE TABLE t (id uint32 PRIMARY KEY, x uint8)\n" : "";
        int n = length(rng);
        // The space follows odd k only, so words are also glued together, as in "CREATETABLE ".
        for (int k = 0; k < n; ++k) text += std::string(vocabulary[pick(rng)]) + (k % 2 ? " " : "");
        try {
            SchemaModel::Build(text);
            ++models;
        } catch (const SchemaParseException& e) {
            // rfind from position 0 can match only at the start, making this a prefix test.
            EXPECT_EQ(std::string(e.what()).rfind("Line " + std::to_string(e.Line) + ": ", 0), 0u) << e.what();
        } catch (const SchemaValidationException&) {
        } catch (const std::exception& e) {
            ADD_FAILURE() << "unexpected error '" << e.what() << "' for: " << text;
        }
        EXPECT_EQ(AppendOnlyValidator::ComputeFinalChecksum(text).size(), 64u);
    }
    EXPECT_GT(models, 0);
}
