/*
 * Tests how the install module finds the sibling executables (Node.js, daemon, tray), builds the
 * extended search path, looks tools up on it, and locates the agent CLI and the bridge's
 * server.mjs. SiblingsTest builds a private world under a temporary folder: a program folder, a
 * home, one PATH folder and a state layout. It pins every environment variable the lookups read
 * with ScopedEnv objects that live as long as the fixture. The free helpers tool_folders, join and
 * concat rebuild the expected search path so tests compare whole strings. Most tests create a file
 * at every candidate, then remove the winner to expose the next one in priority order.
 */
#include "install/siblings.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace zorla::install {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

/// The folders appended after PATH for a home folder, in order.
std::vector<std::string> tool_folders(const std::string& home) {
    // Only a non-empty home contributes its seven home folders; the three system folders always
    // follow. Home "/h" gives ten entries from "/h/.local/bin" to "/snap/bin", while an empty home
    // gives just "/usr/local/bin", "/usr/bin", "/snap/bin". HomeFolderRules passes "" to model
    // both an empty and a relative HOME.
    std::vector<std::string> folders;
    if (!home.empty()) {
        for (const char* folder : {"/.local/bin", "/.bun/bin", "/.cargo/bin", "/.varnholt/bin", "/.npm-global/bin",
                                   "/.volta/bin", "/bin"}) {
            folders.push_back(home + folder);
        }
    }
    for (const char* folder : {"/usr/local/bin", "/usr/bin", "/snap/bin"}) folders.emplace_back(folder);
    return folders;
}

// Joins with ':' and no leading or trailing separator, so {"/a", "/b"} gives "/a:/b" and an empty
// list gives "".
std::string join(const std::vector<std::string>& folders) {
    std::string joined;
    for (const auto& folder : folders) {
        if (!joined.empty()) joined += ':';
        joined += folder;
    }
    return joined;
}

// head is taken by value, so the caller's vector stays as it was and the joined copy is returned.
std::vector<std::string> concat(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

/// A private world: the running program's folder, a state directory, a
/// home and one folder on PATH, with every variable of the lookup set for
/// the test.
class SiblingsTest : public ::testing::Test {
protected:
    // Members are initialised in declaration order, and m_dir is declared first, so the temporary
    // folder exists before the paths derived from it are built.
    SiblingsTest()
        : m_program(m_dir / "program"),
          m_home(m_dir / "home"),
          m_on_path(m_dir / "on-path"),
          m_layout(state::state_layout_for_root(m_dir / "state")) {
        // The state bin folder is created too, so tests can write candidates straight into it.
        for (const auto& folder : {m_program, m_home, m_on_path, m_layout.bin_dir}) fs::create_directories(folder);
        set("PATH", m_on_path.string());
        set("HOME", m_home.string());
        set("USERPROFILE", std::nullopt);
        set("VARNHOLT_ZORLA_NODE", std::nullopt);
        set("VARNHOLT_ZORLA_DAEMON", std::nullopt);
        set("VARNHOLT_ZORLA_TRAY", std::nullopt);
    }

    // Each ScopedEnv stays in m_env until the fixture is destroyed, so the value holds for the
    // whole test; a local ScopedEnv inside a block lasts only to the end of that block. nullopt
    // unsets the variable.
    void set(const std::string& name, const std::optional<std::string>& value) {
        m_env.push_back(std::make_unique<ScopedEnv>(name, value));
    }

    // Returns the path so calls can be used inline. Callers pass paths whose parent folders, such
    // as "named" or "system", are not created here first.
    static fs::path touch(const fs::path& path) {
        testing::write_file(path, "#!/bin/sh\n");
        return path;
    }

    TempDir m_dir;
    fs::path m_program;
    fs::path m_home;
    fs::path m_on_path;
    // Layout rooted at m_dir/state; its bin_dir is the state `bin` candidate that the daemon and
    // tray lookups try.
    state::StateLayout m_layout;
    std::vector<std::unique_ptr<ScopedEnv>> m_env;
};

struct Program {
    const char* file;
    const char* variable;
    bool has_state_bin;
    std::function<Result<fs::path>(const state::StateLayout&, const std::optional<fs::path>&)> locate;
};

std::vector<Program> programs() {
    return {
        {"node", "VARNHOLT_ZORLA_NODE", false,
         [](const state::StateLayout&, const std::optional<fs::path>& folder) { return locate_node_exe(folder); }},
        {"varnholt-zorla-daemon", "VARNHOLT_ZORLA_DAEMON", true,
         [](const state::StateLayout& layout, const std::optional<fs::path>& folder) {
             return locate_daemon_exe(layout, folder);
         }},
        {"varnholt-zorla-tray", "VARNHOLT_ZORLA_TRAY", true,
         [](const state::StateLayout& layout, const std::optional<fs::path>& folder) {
             return locate_tray_exe(layout, folder);
         }},
    };
}

// For each program the order is: the variable, then the file beside the running program, then the
// state bin (daemon and tray only), then PATH. All four copies are created up front and removed
// one at a time.
TEST_F(SiblingsTest, CandidatesAreTriedInOrderAndTheFirstThatExistsWins) {
    for (const auto& program : programs()) {
        SCOPED_TRACE(program.file);
        const fs::path named = touch(m_dir / "named" / program.file);
        const fs::path beside = touch(m_program / program.file);
        const fs::path in_bin = touch(m_layout.bin_dir / program.file);
        const fs::path on_path = touch(m_on_path / program.file);

        // The variable wins over the file beside the running program.
        {
            // This local ScopedEnv overrides the fixture's unset value only inside this block.
            ScopedEnv variable(program.variable, named.string());
            auto found = program.locate(m_layout, m_program);
            ASSERT_TRUE(found.ok()) << found.error().to_string();
            EXPECT_EQ(*found, named);
        }
        // A variable naming a missing file, or empty, falls through.
        for (const std::string& value : {(m_dir / "missing").string(), std::string()}) {
            ScopedEnv variable(program.variable, value);
            auto found = program.locate(m_layout, m_program);
            ASSERT_TRUE(found.ok()) << found.error().to_string();
            EXPECT_EQ(*found, beside);
        }
        // With the copy beside the program gone, the daemon and tray fall to in_bin, while node
        // skips the state bin and reaches on_path.
        fs::remove(beside);
        auto found = program.locate(m_layout, m_program);
        ASSERT_TRUE(found.ok()) << found.error().to_string();
        EXPECT_EQ(*found, program.has_state_bin ? in_bin : on_path);

        // Node.js has no state `bin` candidate: a node only there is not
        // the one found.
        fs::remove(on_path);
        found = program.locate(m_layout, m_program);
        if (program.has_state_bin) {
            ASSERT_TRUE(found.ok()) << found.error().to_string();
            EXPECT_EQ(*found, in_bin);
        } else {
            // Node may still be found in this machine's system folders, so the test only checks
            // that the copy in the state bin is not the one returned.
            EXPECT_FALSE(found.ok() && *found == in_bin);
        }
    }
}

TEST_F(SiblingsTest, NotFoundMessagesNameTheStateBinFolderOfTheLayout) {
    // Nothing beside this program, in `bin` or on PATH; the running test
    // binary's own folder is not consulted since the folder is given.
    auto daemon = locate_daemon_exe(m_layout, m_program);
    ASSERT_FALSE(daemon.ok());
    EXPECT_EQ(daemon.error().to_string(), "varnholt-zorla-daemon was not found. Install the Zorla runtime under " +
                                              m_layout.bin_dir.string() + " or set VARNHOLT_ZORLA_DAEMON.");
    EXPECT_EQ(daemon.error().kind(), ErrorKind::not_found);

    // With no folder given, the message names the layout's bin folder and the variable in the same
    // way.
    auto tray = locate_tray_exe(m_layout, std::nullopt);
    ASSERT_FALSE(tray.ok());
    EXPECT_EQ(tray.error().to_string(), "varnholt-zorla-tray was not found. Install the Zorla runtime under " +
                                            m_layout.bin_dir.string() + " or set VARNHOLT_ZORLA_TRAY.");

    // Without the system folders, whose Node.js this machine may have.
    auto node = locate_node_exe(m_program, {});
    ASSERT_FALSE(node.ok());
    EXPECT_EQ(node.error().to_string(),
              "Node.js was not found. Reinstall Varnholt Zorla or set VARNHOLT_ZORLA_NODE to a Node.js 22.13 LTS or "
              "24+ executable.");
}

// The system folders are searched after PATH: a node present only there is found, but once PATH
// also holds one, the PATH copy wins.
TEST_F(SiblingsTest, TheSystemFoldersComeLast) {
    const std::string system = (m_dir / "system").string();
    // The string_view entries point into `system`, which has to outlive both calls.
    const std::string_view system_folders[] = {system};
    const fs::path in_system = touch(m_dir / "system" / "node");
    auto found = locate_node_exe(m_program, system_folders);
    ASSERT_TRUE(found.ok()) << found.error().to_string();
    EXPECT_EQ(*found, in_system);

    const fs::path on_path = touch(m_on_path / "node");
    found = locate_node_exe(m_program, system_folders);
    ASSERT_TRUE(found.ok()) << found.error().to_string();
    EXPECT_EQ(*found, on_path);
}

// The result is the program folder, then PATH's absolute entries with repeats dropped (the first
// spelling is kept), then the tool folders not already listed. For example, "/opt/a/" matches
// "/opt/a" and program + "/" matches the program folder. home + "//.cargo/bin" stays as written
// but also matches the standard cargo folder, which is then left out of the tail.
TEST_F(SiblingsTest, ExtendedSearchPathListsEachAbsoluteFolderOnceInOrder) {
    const std::string program = m_program.string();
    const std::string home = m_home.string();
    struct Case {
        const char* name;
        std::optional<std::string> path;
        std::vector<std::string> expected_head;
    };
    const std::vector<Case> cases = {
        {"unset PATH", std::nullopt, {program}},
        {"program folder and a tool folder repeated in PATH, with doubled and trailing separators",
         "/opt/a:" + program + "/:" + home + "//.cargo/bin:/opt/a/",
         {program, "/opt/a", home + "//.cargo/bin"}},
        {"empty and relative entries are dropped", ":/opt/a::relative/bin:./here:.:/opt/b:", {program, "/opt/a", "/opt/b"}},
        {"the letter case of folders matters", "/opt/A:/opt/a", {program, "/opt/A", "/opt/a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv path("PATH", c.path);
        std::vector<std::string> head = c.expected_head;
        // The cargo folder given through PATH is not repeated after it.
        auto tail = tool_folders(home);
        // Mirrors that dedup in the expected string: when PATH carries the cargo folder, it is
        // dropped from the tail.
        if (c.path && c.path->find(".cargo") != std::string::npos) std::erase(tail, home + "/.cargo/bin");
        EXPECT_EQ(extended_search_path(m_program), join(concat(head, tail)));
    }
}

// With PATH unset and no program folder, the path is made only of tool folders, so each case shows
// which home was chosen.
TEST_F(SiblingsTest, HomeFolderRules) {
    set("PATH", std::nullopt);
    set("USERPROFILE", "/profile");
    // A set HOME decides, even when empty; only an unset one yields to
    // USERPROFILE. A relative home gives only relative folders: none.
    EXPECT_EQ(extended_search_path(std::nullopt), join(tool_folders(m_home.string())));
    {
        ScopedEnv home("HOME", "");
        EXPECT_EQ(extended_search_path(std::nullopt), join(tool_folders("")));
    }
    {
        ScopedEnv home("HOME", std::nullopt);
        EXPECT_EQ(extended_search_path(std::nullopt), join(tool_folders("/profile")));
    }
    {
        ScopedEnv home("HOME", "relative-home");
        EXPECT_EQ(extended_search_path(std::nullopt), join(tool_folders("")));
    }
}

// A home holding ':' makes no tool folders at all, and the program folder is left out too. What
// remains is PATH's absolute entries with the empty and relative ones dropped but repeats kept,
// here "/opt/a" twice. With PATH also unset the result is "".
TEST_F(SiblingsTest, AFolderHoldingTheListSeparatorGivesTheAbsoluteEntriesOfPath) {
    set("PATH", "/opt/a::rel:/opt/a:/opt/b");
    set("HOME", "/home/with:colon");
    EXPECT_EQ(extended_search_path(m_program), "/opt/a:/opt/a:/opt/b");
    set("PATH", std::nullopt);
    EXPECT_EQ(extended_search_path(m_program), "");
}

// The lookup walks the extended search path and returns the first entry holding the name, whether
// it is a file or a folder.
TEST_F(SiblingsTest, SearchPathLookup) {
    const fs::path second = m_dir / "second";
    set("PATH", m_on_path.string() + ":" + second.string());
    const fs::path later = touch(second / "tool");
    EXPECT_EQ(find_on_search_path("tool", m_program), later);

    // A folder of that name counts; the first folder of the list wins.
    fs::create_directories(m_on_path / "tool");
    EXPECT_EQ(find_on_search_path("tool", m_program), m_on_path / "tool");

    // The lookup begins with the running program's folder.
    const fs::path beside = touch(m_program / "tool");
    EXPECT_EQ(find_on_search_path("tool", m_program), beside);

    EXPECT_EQ(find_on_search_path("no-such-tool", m_program), std::nullopt);
}

// With no argument, extended_search_path starts with running_program_folder() followed by a
// separator. The test reads /proc/self/exe, which exists only on Linux.
TEST_F(SiblingsTest, TheRealRunningProgramFolderComesFirst) {
    const auto folder = running_program_folder();
    ASSERT_TRUE(folder.has_value());
    EXPECT_TRUE(extended_search_path().starts_with(folder->string() + ":"));

    // This test program itself is found beside the running program.
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    ASSERT_FALSE(error);
    EXPECT_EQ(find_on_search_path(self.filename().string()), self);
}

// The vendor copy wins over the node_modules copy when both exist. A bare script name is not
// resolved against dir, so it finds nothing.
TEST(LocateAgentCli, LooksOnlyBesideTheServerScript) {
    TempDir dir;
    const fs::path script = dir / "server.mjs";
    const fs::path vendor = dir / "vendor" / "varnholt-cli" / "varnholt-linux-x64";
    const fs::path sdk = dir / "node_modules" / "@varnholtai" / "agent-sdk" / "cli" / "varnholt-linux-x64";

    EXPECT_EQ(locate_agent_cli(script), std::nullopt);
    testing::write_file(sdk, "x");
    EXPECT_EQ(locate_agent_cli(script), sdk);
    testing::write_file(vendor, "x");
    EXPECT_EQ(locate_agent_cli(script), vendor);
    EXPECT_EQ(locate_agent_cli("server.mjs"), std::nullopt);
}

// ---- the bridge's server.mjs ------------------------------------------------------------

TEST(ServerScriptCandidates, TheFolderAndItsAncestorsEightAtMost) {
    // Two candidates per folder for at most eight folders, starting at the given one. The ten-deep
    // path yields sixteen entries ending in /a/b/c, and a trailing slash changes nothing.
    std::vector<fs::path> expected;
    fs::path folder = "/a/b/c/d/e/f/g/h/i/j";
    for (int i = 0; i < 8; ++i) {
        expected.push_back(folder / "server.mjs");
        expected.push_back(folder / "web/prototypes/varnholtSWE/server.mjs");
        folder = folder.parent_path();
    }
    EXPECT_EQ(server_script_candidates("/a/b/c/d/e/f/g/h/i/j"), expected);
    EXPECT_EQ(server_script_candidates("/a/b/c/d/e/f/g/h/i/j/"), expected);

    // The root ends the walk.
    EXPECT_EQ(server_script_candidates("/a"),
              (std::vector<fs::path>{"/a/server.mjs", "/a/web/prototypes/varnholtSWE/server.mjs", "/server.mjs",
                                     "/web/prototypes/varnholtSWE/server.mjs"}));
}

// Candidate order: beside the program, its runtime folder, the Resources and lib folders one level
// up, the state root, then the current folder and its ancestors, and last the walk around the
// program folder. Every candidate exists at first, and each loop pass removes the winner so the
// next one must be returned.
TEST_F(SiblingsTest, TheServerScriptIsTheFirstCandidateThatExistsInCanonicalForm) {
    set("VARNHOLT_ZORLA_WEB_SERVER", std::nullopt);
    const fs::path program = m_dir / "app" / "bin";
    const fs::path above = m_dir / "app";
    const fs::path root = m_layout.root;
    const fs::path current = m_dir / "work" / "deep";
    const std::vector<fs::path> candidates = {
        program / "server.mjs",
        program / "runtime" / "server.mjs",
        above / "Resources" / "server.mjs",
        above / "Resources" / "runtime" / "server.mjs",
        above / "lib" / "varnholt-zorla-ui" / "server.mjs",
        root / "web" / "server.mjs",
        root / "server.mjs",
        current / "server.mjs",
        current / "web" / "prototypes" / "varnholtSWE" / "server.mjs",
        m_dir / "work" / "server.mjs",
        m_dir / "work" / "web" / "prototypes" / "varnholtSWE" / "server.mjs",
        // The candidates around the program's folder come last.
        program / "web" / "prototypes" / "varnholtSWE" / "server.mjs",
        above / "server.mjs",
    };
    for (const auto& candidate : candidates) touch(candidate);

    for (const auto& candidate : candidates) {
        SCOPED_TRACE(candidate.string());
        // The second argument, the explicit path, is absent here, so only the variable (unset by
        // the fixture) and the candidate folders take part.
        auto found = locate_server_script(m_layout, std::nullopt, program, current);
        ASSERT_TRUE(found.ok()) << found.error().to_string();
        EXPECT_EQ(*found, fs::canonical(candidate));
        fs::remove(candidate);
    }

    // A folder that cannot be determined adds nothing.
    touch(current / "server.mjs");
    touch(program / "server.mjs");
    // A nullopt program folder or current folder adds no candidates, and the other folder still
    // finds its file.
    EXPECT_EQ(*locate_server_script(m_layout, std::nullopt, std::nullopt, current), fs::canonical(current / "server.mjs"));
    EXPECT_EQ(*locate_server_script(m_layout, std::nullopt, program, std::nullopt), fs::canonical(program / "server.mjs"));
    fs::remove(current / "server.mjs");
    fs::remove(program / "server.mjs");

    auto missing = locate_server_script(m_layout, std::nullopt, program, current);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().to_string(),
              "server.mjs was not found. Run from the varnholtSWE prototype directory or set "
              "VARNHOLT_ZORLA_WEB_SERVER.");
    EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);
}

// An explicit path beats the variable, and the variable beats the candidates. Links and ".."
// segments come back resolved by canonical.
TEST_F(SiblingsTest, AnExplicitPathOrTheVariableComesFirstAndLinksAreResolved) {
    const fs::path beside = fs::canonical(touch(m_program / "server.mjs"));
    const fs::path real = fs::canonical(touch(m_dir / "real" / "server.mjs"));
    const fs::path link = m_dir / "link.mjs";
    fs::create_symlink(real, link);
    const fs::path unnormal = m_dir / "real" / ".." / "real" / "server.mjs";

    set("VARNHOLT_ZORLA_WEB_SERVER", link.string());
    EXPECT_EQ(*locate_server_script(m_layout, std::nullopt, m_program, std::nullopt), real);
    set("VARNHOLT_ZORLA_WEB_SERVER", unnormal.string());
    EXPECT_EQ(*locate_server_script(m_layout, std::nullopt, m_program, std::nullopt), real);
    // A variable naming a missing path is ignored.
    set("VARNHOLT_ZORLA_WEB_SERVER", (m_dir / "nothing.mjs").string());
    EXPECT_EQ(*locate_server_script(m_layout, std::nullopt, m_program, std::nullopt), beside);

    // An explicit path wins over everything, and only it is tried.
    set("VARNHOLT_ZORLA_WEB_SERVER", beside.string());
    // The explicit link wins even though the variable names a file that exists. A missing explicit
    // path gives an error, with no fallback to the variable or the candidates.
    EXPECT_EQ(*locate_server_script(m_layout, link, m_program, std::nullopt), real);
    const fs::path absent = m_dir / "absent.mjs";
    auto missing = locate_server_script(m_layout, absent, m_program, std::nullopt);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().to_string(), "web server file was not found at " + absent.string());
}

}  // namespace
}  // namespace zorla::install
