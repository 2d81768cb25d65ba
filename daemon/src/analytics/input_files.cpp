#include "analytics/input_files.hpp"

#include "platform/bounded_file.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zorla::analytics {

std::optional<std::string> read_input_text(const std::filesystem::path& path, std::size_t limit) {
    platform::BoundedRead read = platform::read_bounded_file(path, limit);
    if (!read.bytes || !util::is_valid_utf8(*read.bytes)) return std::nullopt;
    return std::move(read.bytes);
}

}  // namespace zorla::analytics
