#include "platform/error_code.hpp"

#include <asio/error.hpp>

namespace zorla::platform {

Error error_from_code(const std::error_code& code) {
    // The file-system library reports errno values in the generic category.
    if (code.category() == std::system_category() || code.category() == std::generic_category() ||
        code.category() == asio::error::get_system_category()) {
        return Error::os(code.value());
    }
    return Error::message(code.message());
}

}  // namespace zorla::platform
