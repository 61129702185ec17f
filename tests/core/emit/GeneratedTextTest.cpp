/*
 * Checks that generated text reaches its target through a temporary written beside it and then
 * renamed over it. The content is replaced whole, a link is replaced rather than followed, and a
 * failure surfaces as a filesystem_error. Each test has its own TempDir and counts its entries, so
 * a leftover temporary shows up as an extra one.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/TestSupport.hpp"
#include "core/emit/GeneratedText.hpp"

using namespace vantorel;
using namespace vantorel::testing;
namespace fs = std::filesystem;

namespace {
// Not recursive: a subdirectory counts as one entry whatever it holds.
size_t Entries(const std::string& dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}
} // namespace

TEST(GeneratedText, ReplaceFileReplacesWholeAndLeavesNoTemporary) {
    TempDir dir;
    const std::string path = dir.File("vtor.h");
    GeneratedText::ReplaceFile(path, "first\n", true);
    GeneratedText::ReplaceFile(path, "second\n", false);
    EXPECT_EQ(ReadFile(path), "second\n");
    EXPECT_EQ(Entries(dir.Path()), 1u);
    // Two temporaries for one target never share a name.
    const std::string a = GeneratedText::WriteTemporaryBeside(path, "a", false);
    const std::string b = GeneratedText::WriteTemporaryBeside(path, "b", false);
    EXPECT_NE(a, b);
    EXPECT_EQ(ReadFile(a), "a");
    GeneratedText::ReplaceWithTemporary(b, path, false);
    EXPECT_EQ(ReadFile(path), "b");
    // The rename used up b, but a was never moved into place, so the test removes it itself.
    fs::remove(a);
    EXPECT_EQ(Entries(dir.Path()), 1u);
}

TEST(GeneratedText, ReplacingALinkReplacesTheLinkNotItsTarget) {
    TempDir dir;
    const std::string target = dir.File("elsewhere.txt"), link = dir.File("vtor.h");
    WriteFile(target, "keep");
    fs::create_symlink(target, link);
    GeneratedText::ReplaceFile(link, "new", false);
    EXPECT_EQ(ReadFile(target), "keep");
    // symlink_status looks at the link itself; status would follow it and pass even if the link
    // were still there.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link)));
    EXPECT_EQ(ReadFile(link), "new");
}

TEST(GeneratedText, FailedWriteIsTheFileSystemsErrorAndLeavesNothing) {
    TempDir dir;
    EXPECT_THROW(GeneratedText::ReplaceFile(dir.File("missing/vtor.h"), "x", false), fs::filesystem_error);
    // A rename onto a directory fails after the temporary was written; the
    // temporary is removed again.
    fs::create_directories(dir.File("vtor.h/inner"));
    EXPECT_THROW(GeneratedText::ReplaceFile(dir.File("vtor.h"), "x", false), fs::filesystem_error);
    EXPECT_EQ(Entries(dir.Path()), 1u);
}
