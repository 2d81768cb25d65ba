#include "desktop/core/text_exports.hpp"

#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "desktop/support/command_harness.hpp"

namespace zorla::desktop::core {
namespace {

namespace fs = std::filesystem;
using testing::CommandHarness;
using testing::DesktopFixture;
using testing::TempDir;

const std::string k_bad_name = "Choose a Markdown or JSON export with a valid filename.";

std::string check(std::string_view name, std::size_t bytes = 1) {
    auto checked = check_text_export_request(name, bytes);
    return checked.ok() ? "ok" : checked.error().to_string();
}

TEST(TextExportRequest, NamesAndSizes) {
    const std::string longest = std::string(177, 'n') + ".md";
    struct Case {
        std::string name;
        std::size_t bytes;
        std::string expected;
    };
    const Case cases[] = {
        {"notes.md", 1, "ok"},
        {"export.json", 0, "ok"},
        {".md", 1, "ok"},
        {"a.b.md", 1, "ok"},
        {"caf\u00e9 \u2014 notes.md", 1, "ok"},
        {longest, 1, "ok"},
        {"n" + longest, 1, k_bad_name},
        {"", 1, k_bad_name},
        {"notes.MD", 1, k_bad_name},
        {"notes.txt", 1, k_bad_name},
        {" notes.md", 1, k_bad_name},
        {"notes.md ", 1, k_bad_name},
        {"\u00a0notes.md", 1, k_bad_name},
        {"a/b.md", 1, k_bad_name},
        {"a:b.md", 1, k_bad_name},
        {"a\\b.md", 1, k_bad_name},
        {"a\tb.md", 1, k_bad_name},
        {"a\x7f" "b.md", 1, k_bad_name},
        {"a\u0085b.md", 1, k_bad_name},
        {"a\xff.md", 1, k_bad_name},
        {"notes.md", k_export_size_limit, "ok"},
        {"notes.md", k_export_size_limit + 1, "This text export is larger than 32 MB. Export a smaller conversation."},
        {"notes.txt", k_export_size_limit + 1, k_bad_name},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check(c.name, c.bytes), c.expected);
    }
}

TEST(TextExportCandidates, NumberedVariantsStayWithin180Bytes) {
    EXPECT_EQ(export_candidate("notes.md", 0), "notes.md");
    EXPECT_EQ(export_candidate("notes.md", 1), "notes (1).md");
    EXPECT_EQ(export_candidate("a.b.md", 1), "a.b (1).md");
    EXPECT_EQ(export_candidate("notes.md", 9999), "notes (9999).md");
    EXPECT_FALSE(export_candidate(".md", 0));
    EXPECT_FALSE(export_candidate("md", 0));

    const std::string longest = std::string(177, 'n') + ".md";
    EXPECT_EQ(export_candidate(longest, 1), std::string(173, 'n') + " (1).md");
    EXPECT_EQ(export_candidate(longest, 1)->size(), 180u);
    // A character that straddles the cut goes whole.
    const std::string accented = std::string(172, 'n') + "\u00e9\u00e9.md";
    EXPECT_EQ(export_candidate(accented, 1), std::string(172, 'n') + " (1).md");
}

TEST(WriteTextExport, NeverOverwritesAndCountsUp) {
    TempDir dir;
    const fs::path downloads = dir / "nested" / "Downloads";
    auto first = write_text_export(downloads, "notes.md", "# one\n");
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    EXPECT_EQ(first->first, "notes.md");
    EXPECT_EQ(first->second, 6u);
    auto second = write_text_export(downloads, "notes.md", "");
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->first, "notes (1).md");
    EXPECT_EQ(second->second, 0u);
    EXPECT_EQ(testing::read_file(downloads / "notes.md"), "# one\n");
    EXPECT_EQ(testing::read_file(downloads / "notes (1).md"), "");

    // A link in the name's place counts as taken, and is not followed.
    fs::create_symlink(dir / "elsewhere.md", downloads / "notes (2).md");
    auto third = write_text_export(downloads, "notes.md", "x");
    ASSERT_TRUE(third.ok());
    EXPECT_EQ(third->first, "notes (3).md");
    EXPECT_FALSE(fs::exists(dir / "elsewhere.md"));

    auto only_extension = write_text_export(downloads, ".md", "x");
    EXPECT_EQ(only_extension.error().to_string(), "Invalid export filename.");
}

TEST(WriteTextExport, AllNamesTaken) {
    TempDir dir;
    testing::write_file(dir / "n.md", "");
    for (unsigned n = 1; n <= k_export_variants; ++n) testing::write_file(dir / ("n (" + std::to_string(n) + ").md"), "");
    auto written = write_text_export(dir.path(), "n.md", "x");
    EXPECT_EQ(written.error().to_string(),
              "Too many exports have the same name in Downloads. Rename an earlier export and try again.");
}

TEST(WriteTextExport, FailuresOfTheFolderTheCreationAndTheWrite) {
    TempDir dir;
    testing::write_file(dir / "file", "");
    EXPECT_EQ(write_text_export(dir / "file" / "Downloads", "n.md", "x").error().to_string(),
              "Downloads is unavailable: Not a directory (os error 20)");

    if (::geteuid() != 0) {
        fs::create_directory(dir / "locked");
        fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_EQ(write_text_export(dir / "locked", "n.md", "x").error().to_string(),
                  "Could not save n.md in Downloads: Permission denied (os error 13)");
    }

    // A write the file size limit stops: the half-written file goes again.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    const rlimit small{4, limit.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto written = write_text_export(dir.path(), "big.md", "0123456789");
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    ASSERT_EQ(::sigaction(SIGXFSZ, &previous, nullptr), 0);
    EXPECT_EQ(written.error().to_string(), "Could not finish saving big.md: File too large (os error 27)");
    EXPECT_FALSE(fs::exists(dir / "big.md"));
}

TEST(SaveTextExport, TheCommandWritesIntoDownloads) {
    DesktopFixture desktop;
    desktop.start_web_ui();
    CommandHarness harness(desktop);
    EXPECT_EQ(harness.call("zorla_save_text_export", {{"filename", "chat.json"}, {"content", "{}"}}),
              R"(ok {"bytes":2,"filename":"chat.json","saved":true})");
    EXPECT_EQ(harness.call("zorla_save_text_export", {{"filename", "chat.json"}, {"content", "[1]"}}),
              R"(ok {"bytes":3,"filename":"chat (1).json","saved":true})");
    EXPECT_EQ(testing::read_file(desktop.downloads() / "chat (1).json"), "[1]");
    EXPECT_EQ(harness.call("zorla_save_text_export", {{"filename", "chat.txt"}, {"content", ""}}), k_bad_name);

    // From the quick-chat window, or with the web UI served over https.
    desktop.ui().add_window("quick-chat", {true, false, false, std::string(DesktopFixture::k_bridge_url) + "/"});
    EXPECT_EQ(harness.call("zorla_save_text_export", {{"filename", "a.md"}, {"content", ""}}, "quick-chat"),
              "Save exports from Zorla's main window.");
    desktop.start_web_ui("https://127.0.0.1:19821");
    EXPECT_EQ(harness.call("zorla_save_text_export", {{"filename", "a.md"}, {"content", ""}}),
              "Save exports from Zorla's main window.");
}

}  // namespace
}  // namespace zorla::desktop::core
