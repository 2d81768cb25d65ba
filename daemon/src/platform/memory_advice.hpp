#pragma once

#include <cstddef>

namespace zorla::platform {

/// Asks the kernel to back the whole 2 MiB pages within `bytes` bytes at
/// `data` with huge pages when they are first touched: one page fault per
/// 2 MiB instead of one per 4 KiB. For a large buffer about to be filled;
/// best effort (nothing happens where transparent huge pages are off or the
/// range holds no whole huge page).
void advise_huge_pages(void* data, std::size_t bytes);

}  // namespace zorla::platform
