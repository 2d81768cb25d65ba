/*
 * Turns a run request into a complete run record. The requested harness name is normalised to one
 * of three names. That name chooses the argument vector, whose program comes from an environment
 * variable or a default name. The record then gets a new work id, a log path beside the other
 * runs' logs and its creation time. normalize_harness feeds build_harness_command inside
 * prepare_run, so a stored command always matches its stored harness.
 */
#include "daemon/runs/harness.hpp"

#include <cstdlib>

#include "daemon/runs/work_queue.hpp"
#include "state/layout.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zorla::daemon::runs {

namespace {

/// The program named by `variable` when it is set, valid UTF-8 and not
/// blank; the value is used as given, white space and all.
std::string harness_program(const char* variable, std::string_view fallback) {
    // The variable is read on every call, so changing it affects the next command built without a
    // restart.
    const char* value = std::getenv(variable);
    if (value != nullptr && util::is_valid_utf8(value) && !util::is_blank(value)) return value;
    return std::string(fallback);
}

void append_extra(std::vector<std::string>& command, const std::optional<std::vector<std::string>>& extra_args) {
    if (extra_args) command.insert(command.end(), extra_args->begin(), extra_args->end());
}

}  // namespace

std::string normalize_harness(const std::optional<std::string>& requested) {
    if (!requested) return std::string(k_harness_varnholt);
    // For example, " Claude-Code " trims and lowercases to "claude-code", which maps to "claude";
    // "gpt" or "" falls through to "varnholt".
    const std::string name = util::ascii_lowercase(util::trim(*requested));
    if (name == k_harness_codex) return std::string(k_harness_codex);
    if (name == k_harness_claude || name == "claude-code") return std::string(k_harness_claude);
    return std::string(k_harness_varnholt);
}

std::vector<std::string> build_harness_command(std::string_view harness, const std::string& prompt,
                                               const std::optional<std::string>& workspace,
                                               const std::optional<std::vector<std::string>>& extra_args) {
    std::vector<std::string> command;
    if (harness == k_harness_claude) {
        command = {harness_program("VARNHOLT_ZORLA_CLAUDE_BIN", k_harness_claude), "-p", "--output-format", "json",
                   "--verbose"};
        // Inserting the flag and the workspace together keeps them as two adjacent arguments, so a
        // workspace containing spaces stays one element.
        if (workspace) command.insert(command.end(), {"--add-dir", *workspace});
        append_extra(command, extra_args);
        command.push_back(prompt);
    } else if (harness == k_harness_codex) {
        command = {harness_program("VARNHOLT_ZORLA_CODEX_BIN", k_harness_codex), "exec", "--json",
                   "--skip-git-repo-check", "--color", "never"};
        if (workspace) command.insert(command.end(), {"-C", *workspace});
        append_extra(command, extra_args);
        command.push_back(prompt);
    } else {
        command = {harness_program("VARNHOLT_ZORLA_VARNHOLT_BIN", k_harness_varnholt), "--prompt", prompt};
        if (workspace) command.insert(command.end(), {"--path", *workspace});
        append_extra(command, extra_args);
    }
    return command;
}

records::RunRecord prepare_run(const std::filesystem::path& runs_dir, const records::RunRequest& request,
                               std::string status) {
    records::RunRecord run;
    run.id = new_work_id();
    run.status = std::move(status);
    run.prompt = request.prompt;
    run.workspace = request.workspace;
    run.agent_id = request.agent_id;
    run.harness = normalize_harness(request.harness);
    // The command is built from the normalised harness rather than the requested text, so an
    // unknown name still yields the varnholt command.
    run.command = build_harness_command(run.harness, request.prompt, request.workspace, request.extra_args);
    // For example, runs_dir "/s/runs" and id "abc" give "/s/runs/abc.log".
    run.log_path = (runs_dir / (run.id + ".log")).string();
    run.created_at = state::now_unix_ms_text();
    run.channel_id = request.channel_id;
    run.thread_id = request.thread_id;
    return run;
}

}  // namespace zorla::daemon::runs
