#include "cli/state_config.hpp"

#include "json/record.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "platform/atomic_file.hpp"
#include "platform/state_files.hpp"
#include "platform/text_file.hpp"
#include "platform/unique_fd.hpp"
#include "state/records.hpp"
#include "state/user_config.hpp"
#include "util/text.hpp"

namespace zorla::cli {

namespace fs = std::filesystem;

namespace {

/// An exclusive advisory lock on "<file>.lock", held while it lives, so two
/// writers of one configuration never lose each other's change.
class FileLock {
public:
    static Result<FileLock> acquire(const fs::path& file) {
        const fs::path path = file.string() + ".lock";
        Result<platform::UniqueFd> fd = platform::lock_file_exclusively(path, platform::LockWait::wait);
        if (!fd) return std::move(fd).error().context("lock " + path.string());
        return FileLock(std::move(fd).value());
    }

private:
    explicit FileLock(platform::UniqueFd fd) : m_fd(std::move(fd)) {}
    platform::UniqueFd m_fd;
};

/// 0600, or the existing file's mode when that is stricter.
mode_t private_mode(const fs::path& file) {
    struct stat info {};
    // Keeps only the owner read and write bits of the existing mode: 0644 becomes 0600 and 0400
    // stays 0400; a file that cannot be stat'ed, such as a new one, gets 0600.
    if (::stat(file.c_str(), &info) == 0) return static_cast<mode_t>(info.st_mode & 0600);
    return 0600;
}

bool metadata_readable(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

Result<void> write_config(const fs::path& path, const json::Value& root, const std::string& label) {
    std::string text = json::to_text(root, json::Style::pretty);
    text += '\n';
    platform::ReplaceOptions options;
    options.mode = private_mode(path);
    options.durability = platform::Durability::file;
    // The private mode and `Durability::file` apply to the replacement; an error names the label
    // and path, as in "write Zorla config <path>".
    return platform::replace_file_atomically(path, text, options).context("write " + label + " " + path.string());
}

/// The file as a generic value: none when its metadata cannot be read
/// (missing); "<read context>" or "<parse context>" over the cause.
Result<std::optional<json::Value>> read_config_value(const fs::path& path, const std::string& read_context,
                                                     const std::string& parse_context) {
    // Any stat failure counts as absent and returns an empty optional rather than an error; the
    // read itself is bounded by `k_state_record_limit`.
    if (!metadata_readable(path)) return std::optional<json::Value>();
    Result<std::string> text = platform::read_text_file(path, state::k_state_record_limit);
    if (!text) return std::move(text).error().context(read_context);
    Result<json::Value> parsed = json::read_document<json::Value>(*text);
    if (!parsed) return std::move(parsed).error().context(parse_context);
    return std::optional<json::Value>(std::move(parsed).value());
}

std::optional<std::string> trimmed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string(util::trim(*text));
}

}  // namespace

Result<void> update_state_config(const state::StateLayout& layout, const std::optional<std::string>& token,
                                 const std::optional<std::string>& email) {
    if (auto created = state::ensure_state_dirs(layout); !created) return std::move(created).error();
    // The root folder is set to owner-only access on every update, not only when it is created; a
    // failure ends the call before the lock is taken.
    if (::chmod(layout.root.c_str(), 0700) != 0) return Error::os(errno).context("protect " + layout.root.string());
    const fs::path& path = layout.config_file;
    Result<FileLock> lock = FileLock::acquire(path);
    if (!lock) return std::move(lock).error();
    auto existing = read_config_value(path, "read " + path.string(), "parse " + path.string());
    if (!existing) return std::move(existing).error();
    json::Value root = json::Value::object();
    // Anything but an object is replaced by one holding the two keys.
    if (existing->has_value() && (*existing)->is_object()) root = std::move(**existing);
    // Both keys are always written: an absent token or e-mail becomes the empty string rather than
    // removing the key.
    root["apiAuthToken"] = token.value_or("");
    root["accountEmail"] = email.value_or("");
    return write_config(path, root, "Zorla config");
}

Result<void> store_user_config_auth(const std::optional<std::string>& token, const std::optional<std::string>& email,
                                    const std::optional<std::string>& name) {
    const fs::path path = state::user_config_path();
    if (path.has_parent_path() && !path.parent_path().empty()) {
        std::error_code error;
        fs::create_directories(path.parent_path(), error);
        if (error) {
            return Error::os(error.value()).context("create Varnholt config directory " + path.parent_path().string());
        }
    }
    Result<FileLock> lock = FileLock::acquire(path);
    if (!lock) return std::move(lock).error();
    auto existing =
        read_config_value(path, "read Varnholt config " + path.string(), "parse Varnholt config " + path.string());
    if (!existing) return std::move(existing).error();
    json::Value root = json::Value::object();
    if (existing->has_value()) {
        // Unlike the state config, a user config whose root is not an object is refused rather
        // than replaced, and the file is left untouched.
        if (!(*existing)->is_object()) return Error::message("Varnholt config root must be a JSON object");
        root = std::move(**existing);
    }
    // A missing or non-object `auth` member is replaced by an empty object before editing.
    if (!root.contains("auth") || !root["auth"].is_object()) root["auth"] = json::Value::object();
    json::Value& auth = root["auth"];
    if (token) {
        // The token is stored trimmed and must not be empty after trimming; a new token drops any
        // stored expiry and refresh token, while no token removes all three.
        const std::string value = *trimmed(token);
        if (value.empty()) return Error::message("Varnholt auth token must not be empty");
        auth["token"] = value;
        auth.erase("expiresAt");
        auth.erase("refreshToken");
    } else {
        auth.erase("token");
        auth.erase("refreshToken");
        auth.erase("expiresAt");
    }
    // Without an e-mail the existing `user` member is kept; with one it is replaced whole, and a
    // blank or absent name leaves `name` out.
    if (email) {
        const std::string value = *trimmed(email);
        if (value.empty()) return Error::message("Varnholt account email must not be empty");
        json::Value user = json::Value::object();
        user["email"] = value;
        if (const auto given = trimmed(name); given && !given->empty()) user["name"] = *given;
        auth["user"] = std::move(user);
    }
    return write_config(path, root, "Varnholt config");
}

}  // namespace zorla::cli
