/*
 * Checks the helpers that pick a harness and turn a prompt into a command line. normalize_harness
 * maps a requested name onto one of three known harnesses. build_harness_command lays out each
 * harness's argument vector, and a per-harness program variable may replace the program name.
 * prepare_run combines both into a queued run record with a fresh id and a log path. The
 * HarnessCommand fixture unsets all three program variables first, so the caller's environment
 * cannot change the expected program names.
 */
#include "daemon/runs/harness.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"

namespace zorla::daemon::runs {
namespace {

using zorla::testing::ScopedEnv;
using Args = std::vector<std::string>;

TEST(NormalizeHarness, PicksOneOfThreeHarnesses) {
    // Names are trimmed, including Unicode white space, and compared without case. "CLAUDE-CODE"
    // still maps to "claude", but the spaced "Claude Code" does not. An absent, empty or unknown
    // name, and even a near miss like "codex-cli", falls back to "varnholt".
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, "varnholt"},
        {" Codex ", "codex"},
        {"CLAUDE-CODE", "claude"},
        {"claude", "claude"},
        {"\u00a0claude\u2003", "claude"},  // Unicode white space is trimmed too
        {"Claude Code", "varnholt"},
        {"gpt", "varnholt"},
        {"", "varnholt"},
        {"VARNHOLT", "varnholt"},
        {"codex-cli", "varnholt"},
    };
    for (const auto& [requested, expected] : cases) {
        EXPECT_EQ(normalize_harness(requested), expected) << requested.value_or("<none>");
    }
}

class HarnessCommand : public ::testing::Test {
protected:
    // The program variables of the test's own environment must not leak in.
    ScopedEnv m_claude{"VARNHOLT_ZORLA_CLAUDE_BIN", std::nullopt};
    ScopedEnv m_codex{"VARNHOLT_ZORLA_CODEX_BIN", std::nullopt};
    ScopedEnv m_varnholt{"VARNHOLT_ZORLA_VARNHOLT_BIN", std::nullopt};
};

// Each harness puts the workspace under its own flag: "--add-dir" for claude, "-C" for codex,
// "--path" for varnholt. For claude and codex the extra arguments come after the workspace and
// before the prompt, so the prompt is the last element.
TEST_F(HarnessCommand, ArgumentVectorsOfEachHarness) {
    const Args extra{"A", "B"};
    EXPECT_EQ(build_harness_command("claude", "do it", std::string("W"), extra),
              (Args{"claude", "-p", "--output-format", "json", "--verbose", "--add-dir", "W", "A", "B", "do it"}));
    EXPECT_EQ(build_harness_command("codex", "do it", std::nullopt, std::nullopt),
              (Args{"codex", "exec", "--json", "--skip-git-repo-check", "--color", "never", "do it"}));
    // Only nullopt leaves the workspace flag out: an empty string still yields "-C" with an empty
    // value, and an empty extra list adds nothing.
    EXPECT_EQ(build_harness_command("codex", "p", std::string(""), Args{}),
              (Args{"codex", "exec", "--json", "--skip-git-repo-check", "--color", "never", "-C", "", "p"}));
    EXPECT_EQ(build_harness_command("varnholt", "p", std::string("W"), std::nullopt),
              (Args{"varnholt", "--prompt", "p", "--path", "W"}));
    // The maker's CLI takes its extra arguments last, after the prompt.
    EXPECT_EQ(build_harness_command("varnholt", "p", std::nullopt, extra), (Args{"varnholt", "--prompt", "p", "A", "B"}));
    // A prompt with spaces and quotes stays one argument, unchanged.
    const std::string prompt = R"(say "hi" and 'bye'  twice)";
    // back() is the prompt itself, compared byte for byte, so no shell quoting or splitting was
    // applied.
    EXPECT_EQ(build_harness_command("claude", prompt, std::nullopt, std::nullopt).back(), prompt);
}

// A variable that is blank after trimming, or not valid UTF-8, is ignored in favour of the default
// name; any other value is used verbatim.
TEST_F(HarnessCommand, ProgramVariablesOverrideTheDefaultNames) {
    {
        // Two spaces only: treated as unset, so the default "claude" stays.
        ScopedEnv blank("VARNHOLT_ZORLA_CLAUDE_BIN", "  ");
        EXPECT_EQ(build_harness_command("claude", "p", std::nullopt, std::nullopt).front(), "claude");
    }
    {
        // The trailing space survives: the value is checked for blankness but not trimmed when
        // used.
        ScopedEnv path("VARNHOLT_ZORLA_CLAUDE_BIN", "/opt/bin/claude ");
        EXPECT_EQ(build_harness_command("claude", "p", std::nullopt, std::nullopt).front(), "/opt/bin/claude ");
    }
    {
        // The byte 0xff makes the value invalid UTF-8, so the default "codex" is used.
        ScopedEnv not_utf8("VARNHOLT_ZORLA_CODEX_BIN", "/opt/\xff/codex");
        EXPECT_EQ(build_harness_command("codex", "p", std::nullopt, std::nullopt).front(), "codex");
    }
    // Both variables stay set for the rest of the test, so the claude check below shows a
    // neighbour's variable has no effect.
    ScopedEnv varnholt("VARNHOLT_ZORLA_VARNHOLT_BIN", "/x/varnholt");
    ScopedEnv codex("VARNHOLT_ZORLA_CODEX_BIN", "/x/codex");
    EXPECT_EQ(build_harness_command("varnholt", "p", std::nullopt, std::nullopt).front(), "/x/varnholt");
    EXPECT_EQ(build_harness_command("codex", "p", std::nullopt, std::nullopt).front(), "/x/codex");
    // Each harness reads only its own variable.
    EXPECT_EQ(build_harness_command("claude", "p", std::nullopt, std::nullopt).front(), "claude");
}

// prepare_run normalizes " Codex " to "codex" and builds the command from workspace "/w" and extra
// "--x". It places the log at the given runs folder plus id and ".log", and stamps created_at with
// a "unix-ms:" prefix.
TEST_F(HarnessCommand, PrepareRunFillsTheRecord) {
    records::RunRequest request;
    request.prompt = "p";
    request.harness = " Codex ";
    request.workspace = "/w";
    request.agent_id = "agent-1";
    request.channel_id = "c";
    request.thread_id = "t";
    request.extra_args = Args{"--x"};
    const records::RunRecord run = prepare_run("/state/runs", request, "queued");
    ASSERT_TRUE(run.id.starts_with("unix-ms-")) << run.id;
    EXPECT_EQ(run.status, "queued");
    EXPECT_EQ(run.prompt, "p");
    EXPECT_EQ(run.harness, "codex");
    EXPECT_EQ(run.command, (Args{"codex", "exec", "--json", "--skip-git-repo-check", "--color", "never", "-C", "/w",
                                 "--x", "p"}));
    EXPECT_EQ(run.log_path, "/state/runs/" + run.id + ".log");
    EXPECT_TRUE(run.created_at.starts_with("unix-ms:")) << run.created_at;
    EXPECT_EQ(run.workspace, "/w");
    EXPECT_EQ(run.agent_id, "agent-1");
    EXPECT_EQ(run.channel_id, "c");
    EXPECT_EQ(run.thread_id, "t");
    // Preparation sets none of the start, end, exit, instance or recovery fields.
    EXPECT_FALSE(run.started_at || run.completed_at || run.exit_code || run.daemon_instance_id ||
                 run.recovery_status);
    // Every run gets an id of its own.
    EXPECT_NE(prepare_run("/state/runs", request, "queued").id, run.id);
}

}  // namespace
}  // namespace zorla::daemon::runs
