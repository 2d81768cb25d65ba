/*
 * Tests the rule that picks the user configuration file and the reader that pulls sign-in
 * credentials from it. Each case sets all four variables the rule reads through an Environment,
 * then calls user_config_path or read_user_config_credentials and compares the result. The path
 * cases check the order of the variables: a trimmed explicit path, then VARNHOLT_HOME, then
 * USERPROFILE, then HOME, then a relative fallback. The credential cases write JSON to one
 * temporary file named by the explicit variable and check token, e-mail and name, including
 * damaged files, missing files, folders and symbolic links.
 */
#include "state/user_config.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace zorla::state {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

/// Sets the four variables the path rule reads (absent when nullopt), so no
/// test depends on, or reaches, the real home.
struct Environment {
    ScopedEnv path;
    ScopedEnv varnholt_home;
    ScopedEnv profile;
    ScopedEnv home;
    Environment(std::optional<std::string> config_path, std::optional<std::string> varnholt,
                std::optional<std::string> user_profile, std::optional<std::string> user_home)
        : path("VARNHOLT_USER_CONFIG_PATH", config_path),
          varnholt_home("VARNHOLT_HOME", varnholt),
          profile("USERPROFILE", user_profile),
          home("HOME", user_home) {}
};

TEST(UserConfigPath, FirstUsableVariableWins) {
    struct Case {
        const char* name;
        std::optional<std::string> config_path, varnholt, profile, home;
        std::string expected;
    };
    // A blank or unusable value falls through to the next variable. For example, the explicit path
    // "   " trims to empty, so VARNHOLT_HOME "/vh" gives "/vh/config.json". Only VARNHOLT_HOME is
    // joined directly with config.json, while USERPROFILE and HOME get ".varnholt/config.json".
    const Case cases[] = {
        {"explicit path, trimmed", "  /cfg/agent.json \t", "/vh", "/up", "/home", "/cfg/agent.json"},
        {"blank explicit path is skipped", "   ", "/vh", "/up", "/home", "/vh/config.json"},
        {"VARNHOLT_HOME trimmed", std::nullopt, " /vh ", "/up", "/home", "/vh/config.json"},
        {"blank VARNHOLT_HOME is skipped, USERPROFILE before HOME", std::nullopt, " ", "/up", "/home",
         "/up/.varnholt/config.json"},
        {"HOME last", std::nullopt, std::nullopt, "", " /home ", "/home/.varnholt/config.json"},
        {"not UTF-8 is not set", "/bad\xFF", std::nullopt, std::nullopt, "/home", "/home/.varnholt/config.json"},
        {"nothing: relative", std::nullopt, std::nullopt, std::nullopt, "  ", ".varnholt/config.json"},
    };
    for (const auto& c : cases) {
        // The Environment lives only for one iteration, and each construction sets all four
        // variables, so no case sees values left by the one before.
        const Environment environment(c.config_path, c.varnholt, c.profile, c.home);
        // The comparison is on the string form, so the expected texts must match separators and
        // trimming exactly.
        EXPECT_EQ(user_config_path().string(), c.expected) << c.name;
    }
}

// An Expected built with {} has all three fields nullopt, which is the signed-out result.
struct Expected {
    std::optional<std::string> token, email, name;
};

// The label is streamed into each check so a failure names its case.
void expect_credentials(const UserConfigCredentials& got, const Expected& expected, const std::string& label) {
    EXPECT_EQ(got.token, expected.token) << label;
    EXPECT_EQ(got.email, expected.email) << label;
    EXPECT_EQ(got.name, expected.name) << label;
}

TEST(ReadUserConfigCredentials, ToleratesEveryDamage) {
    struct Case {
        const char* name;
        std::string content;
        Expected expected;
    };
    // Damage to the document as a whole clears all three fields: bad JSON, trailing bytes, a
    // non-object root, or a missing or non-object auth. A bad field only loses that field. For
    // example, a numeric token still keeps auth.email. The e-mail comes from user.email, falling
    // back to auth.email when it is blank after trimming. The name comes only from user, so "X"
    // under auth is ignored.
    const Case cases[] = {
        {"full sign-in",
         R"({"auth":{"token":"tok","user":{"email":"a@example.test","name":"Ada"},"refreshToken":"r"},"x":1})",
         {"tok", "a@example.test", "Ada"}},
        {"values trimmed, Unicode white space too",
         R"({"auth":{"token":"\u00a0 tok\u3000","user":{"email":" a@example.test ","name":"\tAda\n"}}})",
         {"tok", "a@example.test", "Ada"}},
        {"not JSON", "{\"auth\":", {}},
        {"empty file", "", {}},
        {"trailing bytes after the document", R"({"auth":{"token":"tok"}} x)", {}},
        {"not UTF-8", "{\"auth\":{\"token\":\"t\xFFk\"}}", {}},
        {"root is an array", R"([{"auth":{"token":"tok"}}])", {}},
        {"no auth", R"({"token":"tok"})", {}},
        {"auth not an object", R"({"auth":"tok"})", {}},
        {"token a number", R"({"auth":{"token":12,"email":"a@example.test"}})",
         {std::nullopt, "a@example.test", std::nullopt}},
        {"token of spaces", R"({"auth":{"token":"   "}})", {}},
        {"token null", R"({"auth":{"token":null}})", {}},
        {"blank user e-mail falls back to auth.email, trimmed",
         R"({"auth":{"token":"tok","user":{"email":"  ","name":"Ada"},"email":" b@example.test "}})",
         {"tok", "b@example.test", "Ada"}},
        {"user e-mail wins over auth.email",
         R"({"auth":{"user":{"email":"a@example.test"},"email":"b@example.test"}})",
         {std::nullopt, "a@example.test", std::nullopt}},
        {"no user: no name, e-mail from auth.email", R"({"auth":{"token":"tok","email":"b@example.test","name":"X"}})",
         {"tok", "b@example.test", std::nullopt}},
        {"user not an object", R"({"auth":{"token":"tok","user":"Ada","email":"b@example.test"}})",
         {"tok", "b@example.test", std::nullopt}},
        {"name a number", R"({"auth":{"user":{"email":"a@example.test","name":7}}})",
         {std::nullopt, "a@example.test", std::nullopt}},
    };
    TempDir dir;
    const auto path = dir / "config.json";
    // Only the explicit variable is set, so a case with an unreadable file cannot fall back to
    // some other file.
    const Environment environment(path.string(), std::nullopt, std::nullopt, std::nullopt);
    for (const auto& c : cases) {
        // Every case writes its content to the same path before reading it.
        write_file(path, c.content);
        expect_credentials(read_user_config_credentials(), c.expected, c.name);
    }
}

TEST(ReadUserConfigCredentials, MissingFileOrFolderReadsAsSignedOut) {
    TempDir dir;
    {
        const Environment environment((dir / "missing.json").string(), std::nullopt, std::nullopt, std::nullopt);
        expect_credentials(read_user_config_credentials(), {}, "missing file");
    }
    // The folder is created after the first block, so the missing-file case finds nothing at
    // either name.
    std::filesystem::create_directories(dir / "folder.json");
    {
        const Environment environment((dir / "folder.json").string(), std::nullopt, std::nullopt, std::nullopt);
        expect_credentials(read_user_config_credentials(), {}, "a folder");
    }
}

TEST(ReadUserConfigCredentials, FollowsTheHomeRulesAndLinks) {
    TempDir dir;
    // A linked configuration (as dotfile managers make them) is read.
    write_file(dir / "real" / "config.json", R"({"auth":{"token":"linked"}})");
    std::filesystem::create_directories(dir / "profile" / ".varnholt");
    // The profile's config.json is a symbolic link to real/config.json, and HOME holds a separate
    // file whose token is "home".
    std::filesystem::create_symlink(dir / "real" / "config.json", dir / "profile" / ".varnholt" / "config.json");
    write_file(dir / "home" / ".varnholt" / "config.json", R"({"auth":{"token":"home"}})");

    const Environment environment(std::nullopt, std::nullopt, (dir / "profile").string(), (dir / "home").string());
    // Getting "linked" proves two things at once: USERPROFILE is chosen before HOME, and the link
    // is followed.
    EXPECT_EQ(read_user_config_credentials().token, std::optional<std::string>("linked"));
}

}  // namespace
}  // namespace zorla::state
