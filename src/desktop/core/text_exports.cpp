/*
 * Saves text exported by the web UI as a new .md or .json file in the downloads folder.
 * save_text_export checks the reset state, the caller and the request, then calls
 * write_text_export. That function checks again, creates the folder and tries names from
 * export_candidate, from the plain name up to the last numbered variant. It creates each file
 * exclusively, so an existing file is never overwritten. A file that is only half written is
 * removed, and the write error is reported.
 */
#include "desktop/core/text_exports.hpp"

#include <cerrno>
#include <exception>
#include <system_error>

#include <nlohmann/json.hpp>

#include "desktop/core/computer_use_grant.hpp"
#include "desktop/core/context_guards.hpp"
#include "desktop/core/messages.hpp"
#include "platform/atomic_file.hpp"
#include "platform/error_code.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zorla::desktop::core {

namespace fs = std::filesystem;

namespace {

bool has_forbidden_character(std::string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        // Bytes below 0x20 and DEL are controls. '/', ':' and '\\' are rejected anywhere in the
        // name.
        if (c < 0x20 || c == 0x7F || c == '/' || c == ':' || c == '\\') return true;
        // U+0080 to U+009F, the C1 controls.
        if (c == 0xC2 && i + 1 < name.size()) {
            const auto next = static_cast<unsigned char>(name[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

/// The longest prefix of `text` of at most `limit` bytes that ends on a
/// character boundary.
std::string_view cut_to_boundary(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace

Result<void> check_text_export_request(std::string_view filename, std::size_t content_bytes) {
    // Trimming must change nothing, so leading or trailing whitespace is refused. The extension
    // match is exact bytes, so ".MD" fails.
    const bool name_ok = !filename.empty() && filename.size() <= k_export_name_limit && util::is_valid_utf8(filename) &&
                         util::trim(filename).size() == filename.size() && !has_forbidden_character(filename) &&
                         (filename.ends_with(".md") || filename.ends_with(".json"));
    if (!name_ok) return Error::message(messages::k_export_bad_name);
    if (content_bytes > k_export_size_limit) return Error::message(messages::k_export_too_large);
    return {};
}

std::optional<std::string> export_candidate(std::string_view filename, unsigned n) {
    const std::size_t dot = filename.rfind('.');
    // A name with no dot, or with only a leading dot such as ".md", has no stem.
    // check_text_export_request accepts ".md", so write_text_export checks this case separately.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    if (n == 0) return std::string(filename);
    // For example, "notes.md" with n = 2 gives the suffix " (2).md", and the stem is cut to the
    // name limit minus 7 bytes, giving "notes (2).md".
    const std::string suffix = " (" + std::to_string(n) + ")." + std::string(filename.substr(dot + 1));
    // When the suffix alone reaches the limit, room is 0 and the stem is dropped completely.
    const std::size_t room = suffix.size() < k_export_name_limit ? k_export_name_limit - suffix.size() : 0;
    std::string candidate(cut_to_boundary(filename.substr(0, dot), room));
    candidate += suffix;
    return candidate;
}

Result<std::pair<std::string, std::size_t>> write_text_export(const fs::path& folder, std::string_view filename,
                                                              std::string_view content) {
    if (auto checked = check_text_export_request(filename, content.size()); !checked.ok()) {
        return std::move(checked).error();
    }
    std::error_code created;
    fs::create_directories(folder, created);
    if (created) {
        return Error::message(std::string(messages::k_downloads_unavailable) +
                              platform::error_from_code(created).to_string());
    }
    // Once this passes, every call to export_candidate in the loop has a value to dereference.
    if (!export_candidate(filename, 0)) return Error::message(messages::k_invalid_export_name);
    // n runs from 0 up to and including k_export_variants, so one more name than that count is
    // tried.
    for (unsigned n = 0; n <= k_export_variants; ++n) {
        const std::string candidate = *export_candidate(filename, n);
        const fs::path path = folder / candidate;
        auto file = platform::create_new_file(path, 0644);
        if (!file.ok()) {
            // EEXIST means the name is taken, so the next number is tried. Any other error ends
            // the save.
            if (file.error().os_code() == EEXIST) continue;
            return Error::message(std::string(messages::k_could_not_save) + candidate +
                                  std::string(messages::k_in_downloads) + file.error().to_string());
        }
        if (auto filled = platform::fill_new_file(std::move(*file), path, content, platform::Durability::file);
            !filled.ok()) {
            // The file is ours and half written; the failure that got us
            // here is what the page hears of, not a failed removal.
            std::error_code ignored;
            fs::remove(path, ignored);
            return Error::message(std::string(messages::k_could_not_finish) + candidate + ": " +
                                  filled.error().to_string());
        }
        return std::pair<std::string, std::size_t>(candidate, content.size());
    }
    return Error::message(messages::k_too_many_exports);
}

CommandAnswer save_text_export(Shell& shell, std::string_view window_label, const std::string& filename,
                               const std::string& content) {
    // A pending reset for the current context blocks the export before any caller check.
    if (reset_pending_for_current_context(shell)) return Error::message(messages::k_finish_reset_first);
    // The caller check's own error is replaced with the main-window-only message.
    if (!check_computer_use_request(shell, window_label, std::nullopt).ok()) {
        return Error::message(messages::k_export_main_window_only);
    }
    // The request is checked here before the downloads folder is looked up, and checked again in
    // write_text_export.
    if (auto checked = check_text_export_request(filename, content.size()); !checked.ok()) {
        return std::move(checked).error();
    }
    const std::optional<fs::path> folder = shell.downloads_folder();
    if (!folder) return Error::message(messages::k_no_downloads_folder);
    // Any std::exception from writing becomes one general message instead of leaving the command.
    try {
        auto written = write_text_export(*folder, filename, content);
        if (!written.ok()) return std::move(written).error();
        json::Value answer = json::Value::object();
        answer["saved"] = true;
        answer["filename"] = written->first;
        // bytes reports the length of the content that was written.
        answer["bytes"] = written->second;
        return answer;
    } catch (const std::exception&) {
        return Error::message(messages::k_export_unfinished);
    }
}

}  // namespace zorla::desktop::core
