// tray-menu-probe as a program: the three documented inputs, --help and
// bad input.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace zorla::desktop::tray {
namespace {

using nlohmann::json;

// Reads one fixture whole from tests/desktop/tray/probe under ZORLA_SOURCE_DIR; the text becomes
// the probe's standard input.
std::string read_file(const std::string& name) {
    std::ifstream in(std::string(ZORLA_SOURCE_DIR) + "/tests/desktop/tray/probe/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs tray-menu-probe with `input` on standard input and parses its standard output as the menu
// array. The exit-code check is EXPECT, not ASSERT, so parsing still runs and the failure carries
// the program's error text; output that is not JSON makes json::parse throw, which fails the
// calling test.
json probe(const std::string& input) {
    const testing::ProcessResult run = testing::run_program({testing::program_path("tray-menu-probe")}, input);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return json::parse(run.out);
}

// Depth-first search through "children" arrays: an entry is checked before its own children, and
// each subtree is searched before the next sibling. The first entry with a matching "id" wins;
// nullptr means no entry at any depth has it.
const json* find(const json& entries, std::string_view id) {
    for (const json& e : entries) {
        if (e["id"] == id) return &e;
        if (e.contains("children"))
            if (const json* inner = find(e["children"], id)) return inner;
    }
    return nullptr;
}

// The signed-out fixture gives a title row, then a sign-in row, and no account entry anywhere in
// the tree.
TEST(TrayMenuProbe, SignedOut) {
    const json menu = probe(read_file("signed_out.json"));
    EXPECT_EQ(menu[0]["label"], "Zorla \u00B7 signed out");
    EXPECT_EQ(menu[0]["accelerator"], "CmdOrCtrl+O");
    // The title's decoration carries one status dot value here, against two in the stopped case
    // below.
    EXPECT_EQ(menu[0]["decoration"]["statusDots"], json::array({5}));
    EXPECT_EQ(menu[1]["id"], "login");
    EXPECT_EQ(menu[1]["label"], "Sign in to see headroom");
    EXPECT_EQ(find(menu, "account"), nullptr);
    // Quit stays the last top-level entry in this state.
    EXPECT_EQ(menu.back()["id"], "quit");
}

// Rows for members and usage are nested, so they are looked up by id through find rather than by
// position; only the title and the first row are checked by index.
TEST(TrayMenuProbe, SignedInWithMembersAndUsage) {
    const json menu = probe(read_file("signed_in.json"));
    EXPECT_EQ(menu[0]["label"], "Zorla \u00B7 2 working");
    // The id joins a prefix, an identifier and the member key with colons, the same form the
    // member rows below use.
    EXPECT_EQ(menu[1]["id"], "needs:0f7c2a1e-5d6b-4c3a-9e8f-1a2b3c4d5e6f:ada");
    EXPECT_EQ(menu[1]["label"], "Ada needs approval: May I run the migration?");
    EXPECT_EQ((*find(menu, "member:0f7c2a1e-5d6b-4c3a-9e8f-1a2b3c4d5e6f:lin"))["label"],
              "Lin \u00B7 On Codex until Claude Code resets 10:00 am");
    const json& headroom = *find(menu, "headroom");
    EXPECT_EQ(headroom["kind"], "submenu");
    EXPECT_EQ(headroom["label"], "Claude Code out until 10:00 am \u00B7 Lin on Codex");
    // Claude Code has no headroom left in this fixture, so its gauge shows 0.
    EXPECT_EQ(headroom["decoration"]["gauge"]["percentLeft"], 0);
    EXPECT_EQ((*find(menu, "usage-window:varnholt:0"))["label"], "This week \u00B7 55% left \u00B7 resets Mon 1:00 am");
    EXPECT_EQ((*find(menu, "launch-at-login"))["checked"], true);
    EXPECT_EQ((*find(menu, "services-status"))["label"], "Running since 6:13 am");
    EXPECT_EQ((*find(menu, "services-status"))["enabled"], false);
}

// With the daemon not answering, the second row offers to start it and nothing about headroom is
// shown.
TEST(TrayMenuProbe, DaemonThatDoesNotAnswer) {
    const json menu = probe(read_file("daemon_down.json"));
    EXPECT_EQ(menu[0]["label"], "Zorla is stopped");
    EXPECT_EQ(menu[0]["decoration"]["statusDots"], json::array({4, 4}));
    EXPECT_EQ(menu[1]["id"], "start");
    EXPECT_EQ(find(menu, "headroom"), nullptr);
    EXPECT_EQ((*find(menu, "services-status"))["label"], "Stopped");
    // The launch-at-login row is still present but cannot be toggled.
    EXPECT_EQ((*find(menu, "launch-at-login"))["enabled"], false);
}

// The help text must mention "memberRouting", one of the keys of the documented input.
TEST(TrayMenuProbe, HelpAndBadInput) {
    const testing::ProcessResult help = testing::run_program({testing::program_path("tray-menu-probe"), "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("\"memberRouting\""), std::string::npos);

    // Four inputs that must be rejected: text that is not JSON, an array where an object is
    // expected, a string where a boolean is expected, and a percentLeft of 101, one past a
    // hundred.
    for (const char* bad : {"not json", "[]", R"({"summary":{"connected":"yes"}})",
                            R"({"harnessUsage":[{"windows":[{"percentLeft":101}]}]})"}) {
        const testing::ProcessResult run = testing::run_program({testing::program_path("tray-menu-probe")}, bad);
        EXPECT_EQ(run.exit_code, 2) << bad;
        // rfind from position 0 only matches at the very start, so this checks that the error line
        // begins with the program's prefix.
        EXPECT_EQ(run.err.rfind("tray-menu-probe: ", 0), 0u) << run.err;
        // No partial menu may reach standard output on failure.
        EXPECT_TRUE(run.out.empty());
    }
    // An extra positional argument is a usage error too, with no input sent at all.
    EXPECT_EQ(testing::run_program({testing::program_path("tray-menu-probe"), "extra"}).exit_code, 2);
}

}  // namespace
}  // namespace zorla::desktop::tray
