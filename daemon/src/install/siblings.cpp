// Temporary stand-ins until sibling discovery lands.
#include "install/siblings.hpp"

#include <cstdlib>

namespace zorla::install {

std::string extended_search_path() {
    const char* path = std::getenv("PATH");
    return path != nullptr ? path : "";
}

std::optional<std::filesystem::path> find_on_search_path(std::string_view) { return std::nullopt; }

Result<std::filesystem::path> locate_daemon_exe(const state::StateLayout&) {
    if (const char* named = std::getenv("VARNHOLT_ZORLA_DAEMON")) return std::filesystem::path(named);
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return Error::os(error.value());
    return self.parent_path() / "varnholt-zorla-daemon";
}

}  // namespace zorla::install
