// The loading page's status line, run by a real JavaScript engine (Node.js,
// found on the PATH) from the page as the program embeds it.

#include <gtest/gtest.h>

#include <string>

#include "desktop/manifest/embedded_web_assets.hpp"
#include "support/bridge_process.hpp"
#include "support/process.hpp"

namespace zorla::desktop::manifest {
namespace {

std::string page_script() {
    auto page = EmbeddedWebAssets::loading().get("/index.html");
    EXPECT_TRUE(page.ok());
    if (!page.ok()) return {};
    const std::size_t start = page->find("<script>");
    const std::size_t end = page->find("</script>");
    EXPECT_NE(start, std::string::npos);
    EXPECT_NE(end, std::string::npos);
    return page->substr(start + 8, end - start - 8);
}

TEST(LoadingPage, CountsTheSecondsOfAStartThatTakesLong) {
    struct Tick {
        int elapsed_ms;
        const char* shows;  // nullptr: the line stays as it is
    };
    const std::string long_text = " If nothing answers by 30s, Zorla will say what it found in the logs.";
    const Tick ticks[] = {
        {0, nullptr},
        {250, nullptr},
        {1199, nullptr},
        {1200, "Starting Zorla… 1s"},
        {1999, "Starting Zorla… 1s"},
        {2000, "Starting Zorla… 2s"},
        {23900, "Starting Zorla… 23s"},
        {23999, "Starting Zorla… 23s"},
    };
    // The page's own script, with the timer and the document stood in for,
    // and the pure status function called for each tick.
    std::string program =
        "const document = { getElementById: () => ({ textContent: '' }) };\n"
        "const setInterval = () => 0;\n" +
        page_script() + "\nconst ticks = [";
    for (const Tick& tick : ticks) program += std::to_string(tick.elapsed_ms) + ",";
    program += "24000,30000,31000,32500];\nfor (const t of ticks) console.log(JSON.stringify(loadingStatus(t)));\n";

    const testing::ProcessResult run = testing::run_program({testing::node_program(), "-e", program});
    ASSERT_EQ(run.exit_code, 0) << run.err;

    std::string expected;
    for (const Tick& tick : ticks) expected += tick.shows ? "\"" + std::string(tick.shows) + "\"\n" : "null\n";
    for (const int seconds : {24, 30, 31, 32}) {
        expected += "\"Still starting after " + std::to_string(seconds) + "s." + long_text + "\"\n";
    }
    EXPECT_EQ(run.out, expected);
}

TEST(LoadingPage, AFailedStartStopsTheCountAndARetryCountsAnew) {
    // The page's own script with its timer, its status line and the
    // window's events stood in for: the test runs the timer's ticks and
    // sends the shell's stage events, and prints the status line after
    // each step.
    const std::string program =
        "let now = 0; Date.now = () => now;\n"
        "const line = { textContent: 'Starting Zorla…' };\n"
        "const document = { getElementById: () => line };\n"
        "let tick = null; const setInterval = (f) => { tick = f; return 0; };\n"
        "const listeners = {}; const window = { addEventListener: (name, f) => { listeners[name] = f; } };\n" +
        page_script() +
        "\nconst at = (ms) => { now = ms; tick(); console.log(JSON.stringify(line.textContent)); };\n"
        "const stage = (ms, name) => { now = ms; listeners['zorla:startup']({ detail: { stage: name } });"
        " console.log(JSON.stringify(line.textContent)); };\n"
        "at(3000); stage(3500, 'blocked'); at(40000); stage(41000, 'unknown'); stage(50000, 'starting');"
        " at(50500); at(52100);\n";
    const testing::ProcessResult run = testing::run_program({"/usr/bin/env", "node", "-e", program});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::string failed =
        "\"Zorla could not start. The message shown says what went wrong and what you can do.\"\n";
    EXPECT_EQ(run.out, "\"Starting Zorla… 3s\"\n" + failed + failed + failed +
                           "\"Starting Zorla…\"\n\"Starting Zorla…\"\n\"Starting Zorla… 2s\"\n");
}

TEST(LoadingPage, RefersOnlyToItsOwnFiles) {
    auto page = EmbeddedWebAssets::loading().get("/index.html");
    ASSERT_TRUE(page.ok());
    // Every file the page names is in the table, by a relative path.
    const EmbeddedWebAssets assets = EmbeddedWebAssets::loading();
    for (const auto& [path, stored] : assets.iter()) {
        if (path == "/index.html") continue;
        EXPECT_NE(page->find("\"" + std::string(path.substr(1)) + "\""), std::string::npos) << path;
    }
    // It makes no request and calls no command.
    for (const char* outside : {"http:", "https:", "\"//", "fetch(", "XMLHttpRequest", "WebSocket", "invoke", "webkit"}) {
        EXPECT_EQ(page->find(outside), std::string::npos) << outside;
    }
}

}  // namespace
}  // namespace zorla::desktop::manifest
