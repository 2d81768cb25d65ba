#pragma once

#include <cstddef>

namespace zorla::platform {

/// Asks the kernel to back the whole 2 MiB pages within `bytes` bytes at
/// `data` with huge pages when they are first touched: one page fault per
/// 2 MiB instead of one per 4 KiB. For a large buffer about to be filled;
/// best effort (nothing happens where transparent huge pages are off or the
/// range holds no whole huge page).
void advise_huge_pages(void* data, std::size_t bytes);

/// Lets the allocator keep at most two arenas for all threads, where it
/// would otherwise make one per thread up to eight per processor: each
/// arena keeps what the largest working set built in it took, so a
/// long-lived service whose pool threads take turns with large, short-lived
/// working sets (listings, snapshots) would keep that many times the
/// largest. Call once at the start, before threads are made.
void limit_allocator_arenas();

/// Gives the memory that this process freed but the allocator still holds
/// (in every thread's arena) back to the kernel. For a thread that has just
/// dropped a large, short-lived working set made of many small pieces,
/// which the allocator would otherwise keep for good, once per thread that
/// ever held one. Costs a walk over the free memory; never fails.
void release_free_memory();

}  // namespace zorla::platform
