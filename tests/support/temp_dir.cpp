/*
 * Makes a unique folder for one test and deletes it afterwards unless that test failed, when it
 * keeps it and prints its path; the free functions read, write and list files whole for tests. The
 * folder is made with mkdtemp under TMPDIR, or under /tmp when TMPDIR is unset or empty.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <system_error>

#include <gtest/gtest.h>

namespace zorla::testing {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // mkdtemp rewrites the trailing "XXXXXX" in place, so the pattern must be a writable buffer
    // that ends in exactly those six characters.
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zorla-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        // A failure is recorded against the running test rather than thrown, so construction still
        // completes.
        ADD_FAILURE() << "cannot create a temporary folder from " << pattern;
    }
    m_path = pattern;
}

TempDir::~TempDir() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // current_test_info is null when no test is running, so the folder is then removed.
    const bool failed = test != nullptr && test->result() != nullptr && test->result()->Failed();
    if (failed) {
        std::cerr << "kept the test folder " << m_path << '\n';
        return;
    }
    // Errors go into the error_code, so the destructor never throws.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Every byte is read, whitespace included; a file that cannot be opened gives an empty text.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::set<std::string> file_names(const std::filesystem::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    // With the error_code overload a missing folder gives an end iterator, so the set stays empty.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

}  // namespace zorla::testing
