#pragma once

// The agent harnesses a run can use and their command lines, and the
// preparation of a run record from a run request. Nothing here touches the
// disk: the per-run folders are made by the native launch.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/run_record.hpp"
#include "records/work_requests.hpp"

namespace zorla::daemon::runs {

/// The harness names a run record carries.
inline constexpr std::string_view k_harness_claude = "claude";
inline constexpr std::string_view k_harness_codex = "codex";
inline constexpr std::string_view k_harness_varnholt = "varnholt";

/// "codex" or "claude" when the requested name, trimmed of white space and
/// with ASCII capitals made small, is "codex", or "claude" / "claude-code";
/// "varnholt" for anything else, the empty text and no name included.
std::string normalize_harness(const std::optional<std::string>& requested);

/// The harness's argument vector, program first. The program is the value
/// of VARNHOLT_ZORLA_CLAUDE_BIN, VARNHOLT_ZORLA_CODEX_BIN or
/// VARNHOLT_ZORLA_VARNHOLT_BIN (read now) when that is set, valid UTF-8 and
/// not blank, taken untrimmed; else "claude", "codex" or "varnholt".
///   claude:   program -p --output-format json --verbose [--add-dir W] [extra...] prompt
///   codex:    program exec --json --skip-git-repo-check --color never [-C W] [extra...] prompt
///   varnholt: program --prompt prompt [--path W] [extra...]
/// A workspace pair is there whenever a workspace is, even an empty one.
/// Every element is one argument, unsplit and unquoted. `harness` must be
/// one of the three names (any other is taken as "varnholt").
std::vector<std::string> build_harness_command(std::string_view harness, const std::string& prompt,
                                               const std::optional<std::string>& workspace,
                                               const std::optional<std::vector<std::string>>& extra_args);

/// A complete run record for `request`: a fresh `new_work_id`, the
/// normalised harness and its command, `logPath` "<runs_dir>/<id>.log",
/// `createdAt` now, `status` as given and the request's texts copied;
/// times, exit code, instance id and recovery status absent.
records::RunRecord prepare_run(const std::filesystem::path& runs_dir, const records::RunRequest& request,
                               std::string status);

}  // namespace zorla::daemon::runs
