#pragma once

// `zorla_save_text_export`: the web UI exports a conversation as a Markdown
// or JSON file; the shell checks the request, picks a free name in the
// user's Downloads folder, writes the file there and answers with the name
// it used and the bytes written. An existing file is never opened for
// writing: a taken name moves on to a numbered variant.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/core/command_support.hpp"
#include "desktop/core/shell.hpp"

namespace zorla::desktop::core {

/// The longest export name, in bytes.
inline constexpr std::size_t k_export_name_limit = 180;
/// The largest export, in bytes (32 MiB).
inline constexpr std::size_t k_export_size_limit = 33554432;
/// Numbered variants tried after the name itself.
inline constexpr unsigned k_export_variants = 9999;

/// The request check: the name 1 to 180 bytes of UTF-8, with no Unicode
/// white space at either end, no control character (below U+0020, U+007F
/// to U+009F), no "/", ":" or "\", and ending in ".md" or ".json" ("Choose
/// a Markdown or JSON export with a valid filename."); then the content at
/// most 32 MiB ("This text export is larger than 32 MB. Export a smaller
/// conversation.").
Result<void> check_text_export_request(std::string_view filename, std::size_t content_bytes);

/// The n-th name tried for `filename` (n = 0 the name itself; from 1 the
/// stem, cut back to a whole character so that the name stays within 180
/// bytes, then " (n)." and the extension). Nothing when the name has no
/// stem and extension around a last dot that is not its first character.
std::optional<std::string> export_candidate(std::string_view filename, unsigned n);

/// Writes the export into `folder` (created with its parents when missing)
/// under the first free candidate, created exclusively, written whole and
/// flushed to disk before success; a file it created and could not fill is
/// removed again. Gives the name used and the bytes written. Blocking.
Result<std::pair<std::string, std::size_t>> write_text_export(const std::filesystem::path& folder,
                                                              std::string_view filename, std::string_view content);

/// The command body: no system reset pending for the current context
/// ("Finish the reset first."); the Computer Use caller check ("Save
/// exports from Zorla's main window."); the request check; the Downloads
/// folder ("The Downloads folder could not be found."); the write (its
/// failure text, or "Zorla could not finish the export." when it ended
/// otherwise). Answers {"saved": true, "filename": …, "bytes": …}.
/// Blocking, for the pool of the command tasks.
CommandAnswer save_text_export(Shell& shell, std::string_view window_label, const std::string& filename,
                               const std::string& content);

}  // namespace zorla::desktop::core
