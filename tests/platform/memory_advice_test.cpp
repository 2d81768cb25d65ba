#include "platform/memory_advice.hpp"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/mman.h>

#include <gtest/gtest.h>

namespace zorla::platform {
namespace {

constexpr std::uintptr_t k_huge = std::uintptr_t{2} << 20;

/// Whether the mapping that holds `address` carries the huge page advice
/// ("hg" among its VmFlags in /proc/self/smaps).
bool advised(std::uintptr_t address) {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        unsigned long long first = 0;
        unsigned long long end = 0;
        char dash = 0;
        if (std::sscanf(line.c_str(), "%llx%c%llx", &first, &dash, &end) == 3 && dash == '-') {
            inside = address >= first && address < end;
        } else if (inside && line.starts_with("VmFlags:")) {
            return (line + " ").find(" hg ") != std::string::npos;
        }
    }
    return false;
}

/// Eight huge pages of untouched private memory, unmapped at the end.
class Reserved {
public:
    Reserved() : m_data(::mmap(nullptr, k_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
    ~Reserved() {
        if (m_data != MAP_FAILED) ::munmap(m_data, k_size);
    }
    Reserved(const Reserved&) = delete;
    Reserved& operator=(const Reserved&) = delete;
    bool ok() const { return m_data != MAP_FAILED; }
    /// The first huge page boundary inside, with a huge page of room before it.
    std::uintptr_t boundary() const {
        return ((reinterpret_cast<std::uintptr_t>(m_data) + k_huge - 1) & ~(k_huge - 1)) + k_huge;
    }

    static constexpr std::size_t k_size = 8 * k_huge;

private:
    void* m_data;
};

TEST(AdviseHugePages, AdvisesOnlyTheWholeHugePagesWithinTheRange) {
    if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage")) {
        GTEST_SKIP() << "this kernel has no transparent huge pages";
    }
    Reserved memory;
    ASSERT_TRUE(memory.ok());
    const std::uintptr_t boundary = memory.boundary();
    // From 100 bytes before a boundary to 100 bytes past the second one
    // after it: the two whole huge pages between are advised, the partial
    // pages at both ends are not.
    advise_huge_pages(reinterpret_cast<void*>(boundary - 100), 2 * k_huge + 200);
    EXPECT_FALSE(advised(boundary - 1));
    EXPECT_TRUE(advised(boundary));
    EXPECT_TRUE(advised(boundary + 2 * k_huge - 1));
    EXPECT_FALSE(advised(boundary + 2 * k_huge));
}

TEST(AdviseHugePages, ARangeWithoutAWholeHugePageIsLeftAsItIs) {
    Reserved memory;
    ASSERT_TRUE(memory.ok());
    const std::uintptr_t boundary = memory.boundary();
    advise_huge_pages(reinterpret_cast<void*>(boundary + 1), k_huge);
    advise_huge_pages(reinterpret_cast<void*>(boundary), k_huge - 1);
    advise_huge_pages(reinterpret_cast<void*>(boundary), 0);
    EXPECT_FALSE(advised(boundary));
    EXPECT_FALSE(advised(boundary + k_huge));
}

}  // namespace
}  // namespace zorla::platform
