#include "state/user_config.hpp"

#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "platform/state_files.hpp"
#include "platform/text_file.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zorla::state {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t k_user_config_limit = 1024 * 1024;

/// A variable that is present, valid UTF-8 and not blank, trimmed.
std::optional<std::string> trimmed_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !util::is_valid_utf8(value)) return std::nullopt;
    const std::string_view trimmed = util::trim(value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

/// The whole file as UTF-8 text, or nothing. Only a regular file (links
/// followed: it is the agent CLI's, outside the state directory) of at most
/// 1 MiB is read, so a FIFO or a device at the path cannot hang the caller.
std::optional<std::string> read_config_text(const fs::path& path) {
    Result<std::string> text = platform::read_text_file(platform::path_through_links(path), k_user_config_limit);
    if (!text.ok()) return std::nullopt;
    return std::move(text).value();
}

/// The member `key` of `object` when it is a non-blank string, trimmed.
std::optional<std::string> non_blank_member(const json::Value& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    const std::string_view trimmed = util::trim(found->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace

fs::path user_config_path() {
    if (auto path = trimmed_variable("VARNHOLT_USER_CONFIG_PATH")) return fs::path(*path);
    if (auto home = trimmed_variable("VARNHOLT_HOME")) return fs::path(*home) / "config.json";
    if (auto profile = trimmed_variable("USERPROFILE")) return fs::path(*profile) / ".varnholt" / "config.json";
    if (auto user_home = trimmed_variable("HOME")) return fs::path(*user_home) / ".varnholt" / "config.json";
    return fs::path(".varnholt") / "config.json";
}

UserConfigCredentials read_user_config_credentials() { return read_user_config_credentials_at(user_config_path()); }

UserConfigCredentials read_user_config_credentials_at(const fs::path& path) {
    UserConfigCredentials credentials;
    const auto text = read_config_text(path);
    if (!text) return credentials;
    auto document = json::read_document<json::Value>(*text);
    if (!document.ok() || !document->is_object()) return credentials;
    const auto auth = document->find("auth");
    // Only an object can hold members; any other `auth` reads as no sign-in.
    if (auth == document->end() || !auth->is_object()) return credentials;

    credentials.token = non_blank_member(*auth, "token");
    const auto user = auth->find("user");
    const bool has_user = user != auth->end() && user->is_object();
    if (has_user) {
        credentials.email = non_blank_member(*user, "email");
        credentials.name = non_blank_member(*user, "name");
    }
    if (!credentials.email) credentials.email = non_blank_member(*auth, "email");
    return credentials;
}

}  // namespace zorla::state
