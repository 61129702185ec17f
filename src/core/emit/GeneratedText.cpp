/*
 * Checks that generated text is ASCII and puts it on disk through a temporary file that is renamed
 * over the target. WriteAsciiFile runs the whole path: validation, WriteTemporaryBeside, then
 * ReplaceWithTemporary. The last two can also be called apart, with the temporary's path as the
 * only state handed between them. A failed create, write or rename surfaces as a filesystem_error
 * that names the target, not the temporary.
 */
#include "core/emit/GeneratedText.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "core/emit/Utf8.hpp"
#include "core/model/Errors.hpp"

namespace vantorel::GeneratedText {

namespace {

namespace fs = std::filesystem;

// The file system's own error, naming the file that was to be written.
[[noreturn]] void Fail(const std::string& path, int err) {
    throw fs::filesystem_error("cannot write", fs::path(path), std::error_code(err, std::generic_category()));
}

// Six characters that make a temporary name unlikely to be taken; a taken
// name is simply skipped, so they need not be unpredictable.
std::string RandomSuffix() {
    static std::atomic<uint64_t> counter{0};
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    seed ^= static_cast<uint64_t>(::getpid()) << 32;
    // The counter gives calls within one clock tick different seeds, also across threads.
    seed ^= counter.fetch_add(1) * 0x9E3779B97F4A7C15ULL;
    std::mt19937_64 rng(seed ^ std::random_device{}());
    std::string s;
    // sizeof counts the closing NUL, so one is taken off to leave the 36 usable characters.
    for (int i = 0; i < 6; ++i) s += kChars[rng() % (sizeof kChars - 1)];
    return s;
}

void SyncDirectoryOf(const std::string& path) {
    fs::path dir = fs::path(path).parent_path();
    // A bare file name such as "out.c" has an empty parent path, which open would refuse.
    if (dir.empty()) dir = ".";
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;  // some file systems refuse to open or sync a directory
    (void)::fsync(fd);
    ::close(fd);
}

} // namespace

void ValidateAscii(std::string_view content, std::string_view context) {
    // Fast path: pure ASCII bytes need no decoding.
    bool ascii = true;
    for (char ch : content) {
        if (static_cast<unsigned char>(ch) > 0x7F) {
            ascii = false;
            break;
        }
    }
    if (ascii) return;
    std::u32string cps = Utf8::Decode(content);
    int64_t line = 1, column = 1;
    for (char32_t c : cps) {
        if (c > 0x7F) {
            char code[16];
            std::snprintf(code, sizeof code, "%04X", static_cast<unsigned>(c));
            throw InvalidOperationError("Generated output '" + std::string(context) +
                                        "' contains non-ASCII character U+" + code + " at line " +
                                        std::to_string(line) + ", column " + std::to_string(column) + ".");
        }
        if (c == U'\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
}

std::string WriteTemporaryBeside(const std::string& path, std::string_view content, bool sync) {
    int fd = -1;
    std::string tmp;
    // O_EXCL refuses any existing name, a symlink (even a dangling one)
    // included; a taken name is retried under another suffix.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        // Appending to the full path keeps the temporary in the target's directory, hence normally
        // on its file system, as rename requires.
        tmp = path + "." + RandomSuffix() + ".tmp";
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) Fail(path, errno);
    }
    if (fd < 0) Fail(path, EEXIST);
    int err = 0;
    size_t done = 0;
    while (done < content.size() && err == 0) {
        // A write may take only part of the data, so the loop resumes at done; EINTR leaves err at
        // 0 and tries again.
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno != EINTR) err = errno;
            continue;
        }
        done += static_cast<size_t>(n);
    }
    if (err == 0 && sync && ::fsync(fd) != 0) err = errno;
    // Closing can report a late write error; an earlier error is kept because it is the cause.
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
        ::unlink(tmp.c_str());
        Fail(path, err);
    }
    return tmp;
}

void ReplaceWithTemporary(const std::string& temporary, const std::string& path, bool sync) {
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        // Saved first, since unlink may overwrite errno.
        int err = errno;
        ::unlink(temporary.c_str());
        Fail(path, err);
    }
    if (sync) SyncDirectoryOf(path);
}

void ReplaceFile(const std::string& path, std::string_view content, bool sync) {
    // With sync, the data is flushed before the rename, so a crash cannot leave the new name on
    // unwritten content.
    ReplaceWithTemporary(WriteTemporaryBeside(path, content, sync), path, sync);
}

bool HoldsExactly(const std::string& path, std::string_view content) {
    std::error_code ec;
    auto st = fs::symlink_status(path, ec);
    if (ec || !fs::is_regular_file(st)) return false;
    auto size = fs::file_size(path, ec);
    // Comparing sizes first spares reading a file that cannot match.
    if (ec || size != content.size()) return false;
    std::ifstream in(path, std::ios::binary);
    std::string existing(content.size(), '\0');
    if (!in.read(existing.data(), static_cast<std::streamsize>(existing.size()))) return false;
    return existing == content;
}

void WriteAsciiFile(const std::string& path, std::string_view content) {
    // Runs before any file is created, so rejected text leaves the target untouched.
    ValidateAscii(content, fs::path(path).filename().string());
    ReplaceFile(path, content, true);
}

} // namespace vantorel::GeneratedText
