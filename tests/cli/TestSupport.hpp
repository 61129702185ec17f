/*
 * Gives the command-line tests a scratch directory that lives as long as its object, whole-file
 * reads and writes, and short builders for column and table definitions.
 */
#pragma once
// Helpers shared by the runner and driver tests: a scratch directory and
// whole-file reads, and small hand-built schema models.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <cstdlib>

#include "core/model/SchemaModel.hpp"

namespace vantorel::testing {

// Owns one directory on disk. Copying is off because two owners would both delete it.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vantorel-test-XXXXXX").string();
        // mkdtemp overwrites the X characters in place, so the buffer must be writable and holds
        // the real path afterwards.
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        // Removing entries needs write permission on the directory, which a test may have taken
        // away. The error_code overloads keep the destructor from throwing.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return (std::filesystem::path(path_) / name).string(); }

private:
    std::string path_;
};

// A file that cannot be opened reads as an empty string, without an error.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // A failed open also leaves the stream in a failed state, so this one check covers both.
    if (!out) throw std::runtime_error("cannot write " + path);
}

inline ColumnDef Column(const std::string& name, TovelType type, bool pk = false, int32_t arrayLength = 0) {
    ColumnDef c;
    c.Name = name;
    c.Type = type;
    c.IsPrimaryKey = pk;
    c.NotNull = pk;
    c.ArrayLength = arrayLength;
    return c;
}

inline TableDef Table(const std::string& name) {
    TableDef t;
    t.Name = name;
    t.Columns.push_back(Column("Id", TovelType::UInt32, true));
    return t;
}

inline bool EndsWith(const std::string& s, const std::string& suffix) {
    // The size test comes first because the subtraction would wrap for a longer suffix.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}
inline bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

} // namespace vantorel::testing
