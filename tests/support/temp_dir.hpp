#pragma once

#include <filesystem>
#include <set>
#include <string>

namespace zorla::testing {

/// A fresh folder under the system's temporary folder for one test. It is
/// removed when the test passed, and kept (its path printed) when it failed.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

/// Writes `bytes` to `path` whole, creating missing parent folders.
void write_file(const std::filesystem::path& path, const std::string& bytes);
/// Reads a whole file; an empty text when it cannot be read.
std::string read_file(const std::filesystem::path& path);

/// The names of the entries of a folder (none when it is missing).
std::set<std::string> file_names(const std::filesystem::path& folder);

}  // namespace zorla::testing
