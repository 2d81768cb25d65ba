#include "platform/memory_advice.hpp"

#include <cstdint>

#include <malloc.h>
#include <sys/mman.h>

namespace zorla::platform {

namespace {

constexpr std::uintptr_t k_huge_page = std::uintptr_t{2} << 20;

}  // namespace

void advise_huge_pages(void* data, std::size_t bytes) {
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (start + k_huge_page - 1) & ~(k_huge_page - 1);
    const std::uintptr_t end = (start + bytes) & ~(k_huge_page - 1);
    if (end <= first) return;
    // Only advice: where the kernel refuses it (built without transparent
    // huge pages) the pages stay small, which is correct too.
    ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

void limit_allocator_arenas() { ::mallopt(M_ARENA_MAX, 2); }

void release_free_memory() { ::malloc_trim(0); }

}  // namespace zorla::platform
