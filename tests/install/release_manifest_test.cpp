/*
 * These tests cover reading the update service origin, from text or from the
 * VARNHOLT_ZORLA_API_URL variable, and validating a release feed manifest into an UpdateRelease.
 * `valid_manifest` builds a manifest that passes every rule. Each feed case edits a fresh copy and
 * expects either "ok" or the message of the first rule that fails. The manifest is serialised with
 * `dump` before validation, so the parser's own errors are checked as well.
 */
#include "install/release_manifest.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "support/scoped_env.hpp"

namespace zorla::install {
namespace {

const std::string k_digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Shared message for an address that parses but is not a bare https origin or a local http one.
const std::string k_origin_error = "Zorla API must be an HTTPS origin or local development server";

struct OriginCase {
    std::string address;
    std::string expected;  // the origin, or "error: " and the message
};

// Folds a result into one comparable string, so an error gets the "error: " prefix.
std::string outcome(const Result<std::string>& result) {
    return result.ok() ? *result : "error: " + result.error().to_string();
}

TEST(ApiOriginFromText, AcceptsHttpsOrLocalHttpOriginsOnly) {
    const std::vector<OriginCase> cases = {
        {"https://api.example.com", "https://api.example.com"},
        {"https://api.example.com/", "https://api.example.com"},
        {"HTTPS://API.Example.com:443/", "https://api.example.com"},
        {"https://api.example.com:8443", "https://api.example.com:8443"},
        {"http://localhost:8787", "http://localhost:8787"},
        {"http://127.0.0.1:8787/", "http://127.0.0.1:8787"},
        {"http://[::1]:8787", "http://[::1]:8787"},
        {"http://api.example.com", "error: " + k_origin_error},
        {"http://localhost.example.com", "error: " + k_origin_error},
        {"ftp://localhost", "error: " + k_origin_error},
        {"https://user@api.example.com", "error: " + k_origin_error},
        {"https://:secret@api.example.com", "error: " + k_origin_error},
        {"https://api.example.com/v1", "error: " + k_origin_error},
        {"https://api.example.com//", "error: " + k_origin_error},
        {"https://api.example.com/?", "error: " + k_origin_error},
        {"https://api.example.com?x=1", "error: " + k_origin_error},
        {"https://api.example.com#top", "error: " + k_origin_error},
        {"not a url", "error: Invalid Zorla API origin: relative URL without a base"},
        {"https://", "error: Invalid Zorla API origin: empty host"},
        {"http://localhost:99999", "error: Invalid Zorla API origin: invalid port number"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(api_origin_from_text(c.address)), c.expected) << c.address;
}

TEST(CheckApiOrigin, ReadsTheVariableOrFallsBackToTheBuiltInOrigin) {
    {
        // Each block restores the variable when its ScopedEnv goes out of scope, so the cases do
        // not leak into each other.
        testing::ScopedEnv env("VARNHOLT_ZORLA_API_URL", std::nullopt);
        EXPECT_EQ(outcome(check_api_origin()), std::string(k_release_api_origin));
    }
    {
        // A value that is not valid UTF-8 is treated like an unset variable and the built-in
        // origin is used.
        testing::ScopedEnv env("VARNHOLT_ZORLA_API_URL", "\xff");
        EXPECT_EQ(outcome(check_api_origin()), std::string(k_release_api_origin));
    }
    {
        testing::ScopedEnv env("VARNHOLT_ZORLA_API_URL", "http://localhost:8787");
        EXPECT_EQ(outcome(check_api_origin()), "http://localhost:8787");
    }
    {
        // An empty value is not a fallback: it is parsed and refused like any other text.
        testing::ScopedEnv env("VARNHOLT_ZORLA_API_URL", "");
        EXPECT_EQ(outcome(check_api_origin()), "error: Invalid Zorla API origin: relative URL without a base");
    }
}

const std::string k_release_page = "https://github.com/varnholtai/zorla/releases/tag/";
const std::string k_download = "https://github.com/varnholtai/zorla/releases/download/";

// The address is built from the tag as well as the name, so the default tag v1.4.0 matches the
// valid manifest's version. bytes is 1024, inside the accepted size range.
json::Value manifest_asset(const std::string& os, const std::string& arch, const std::string& name,
                           const std::string& tag = "v1.4.0") {
    return {{"os", os},  {"arch", arch}, {"name", name}, {"url", k_download + tag + "/" + name},
            {"sha256", k_digest}, {"bytes", 1024}};
}

// A manifest that passes every check, with one installer per platform.
json::Value valid_manifest() {
    // Assets use the manifest words "x64" and "arm64", which validation turns into x86_64 and
    // aarch64 in the result.
    return {
        {"schemaVersion", 1},
        {"channel", "stable"},
        {"version", "1.4.0"},
        {"releaseUrl", k_release_page + "v1.4.0"},
        {"releasedAt", "2026-01-01T00:00:00Z"},
        {"notes", "Fixes"},
        {"assets", json::Value::array({
                       manifest_asset("windows", "x64", "varnholt-zorla-1.4.0-windows-x64-setup.exe"),
                       manifest_asset("macos", "arm64", "varnholt-zorla-1.4.0-macos-arm64.dmg"),
                       manifest_asset("linux", "x64", "varnholt-zorla-1.4.0-linux-x64.AppImage"),
                   })},
    };
}

TEST(ValidateReleaseFeed, GivesTheReleaseOfAValidManifest) {
    json::Value manifest = valid_manifest();
    // An upper-case digest is accepted and comes back lower-cased in the result.
    manifest["assets"][0]["sha256"] = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
    // Fields the manifest format does not know are ignored rather than refused.
    manifest["unknown"] = {{"ignored", true}};
    auto release = validate_release_feed(manifest.dump(), "stable");
    ASSERT_TRUE(release.ok()) << release.error().to_string();

    UpdateRelease expected;
    expected.version = "1.4.0";
    expected.release_url = k_release_page + "v1.4.0";
    expected.notes = "Fixes";
    // Only version, address, notes and assets are set. Each asset's kind comes from its name, such
    // as setup.exe as installer and AppImage as appimage.
    expected.assets = {
        {"windows", "x86_64", k_download + "v1.4.0/varnholt-zorla-1.4.0-windows-x64-setup.exe", k_digest,
         "installer", "varnholt-zorla-1.4.0-windows-x64-setup.exe"},
        {"macos", "aarch64", k_download + "v1.4.0/varnholt-zorla-1.4.0-macos-arm64.dmg", k_digest, "dmg",
         "varnholt-zorla-1.4.0-macos-arm64.dmg"},
        {"linux", "x86_64", k_download + "v1.4.0/varnholt-zorla-1.4.0-linux-x64.AppImage", k_digest, "appimage",
         "varnholt-zorla-1.4.0-linux-x64.AppImage"},
    };
    EXPECT_EQ(*release, expected);
}

TEST(ValidateReleaseFeed, ReportsTheJsonErrorUnderItsOwnMessage) {
    json::Value manifest = valid_manifest();
    manifest.erase("assets");
    const std::string body = manifest.dump();
    auto release = validate_release_feed(body, "stable");
    ASSERT_FALSE(release.ok());
    // The dumped body is one line, and the missing field is noticed at its end, so the column
    // equals the body length.
    EXPECT_EQ(release.error().to_string(), "Invalid Zorla release metadata: missing field `assets` at line 1 column " +
                                               std::to_string(body.size()));

    // Text after a complete manifest is refused, and the outermost context of that error is the
    // metadata message.
    auto trailing = validate_release_feed(valid_manifest().dump() + " {}", "stable");
    ASSERT_FALSE(trailing.ok());
    EXPECT_EQ(trailing.error().contexts().back(), "Invalid Zorla release metadata");
}

struct FeedCase {
    std::string label;
    std::function<void(json::Value&)> change;
    std::string expected;  // "ok" or the message
};

std::string validation_outcome(const json::Value& manifest, std::string_view channel = "stable") {
    auto release = validate_release_feed(manifest.dump(), channel);
    return release.ok() ? "ok" : release.error().to_string();
}

TEST(ValidateReleaseFeed, ChecksInOrderAndStopsAtTheFirstFailure) {
    // These are the messages in the order validation checks them: version and channel, installer
    // list, release page, then for each installer its class, platform, size and digest, and
    // address.
    const std::string version = "Invalid Zorla release version or channel";
    const std::string list = "Invalid Zorla installer list";
    const std::string notes = "Zorla release notes must come from the official repository";
    const std::string unknown = "Unknown Zorla installer";
    const std::string platform = "Zorla installer does not match its platform";
    const std::string checksum = "Zorla installer checksum is missing";
    const std::string official = "Zorla installer must come from the official release";

    // Moves the whole manifest to another version text, every address and
    // name along with it, so that only the version rule decides.
    const auto with_version = [](std::string text) {
        // Every name and address follows the new version, so only the version format can fail.
        return [text](json::Value& m) {
            m["version"] = text;
            m["releaseUrl"] = k_release_page + text;
            m["assets"] = json::Value::array(
                {manifest_asset("linux", "x64", "varnholt-zorla-" + text + "-linux-x64.deb", text)});
        };
    };
    const auto first_asset = [](const char* key, json::Value value) {
        // Replaces one field of the first installer, which is the Windows setup.exe.
        return [key, value](json::Value& m) { m["assets"][0][key] = value; };
    };

    const std::vector<FeedCase> cases = {
        {"valid", [](json::Value&) {}, "ok"},
        {"schema 2", [](json::Value& m) { m["schemaVersion"] = 2; }, version},
        {"channel case", [](json::Value& m) { m["channel"] = "Stable"; }, version},
        {"two numbers", with_version("1.4"), version},
        {"four numbers", with_version("1.4.0.1"), version},
        {"leading v", with_version("v1.4.0"), version},
        {"build metadata", with_version("1.4.0+build"), version},
        {"non-ASCII prerelease", with_version("1.4.0-\xce\xb2"), version},
        {"empty piece", with_version("1..4"), version},
        {"number over 64 bits", with_version("18446744073709551616.0.0"), version},
        {"prerelease", with_version("1.4.0-rc.1"), "ok"},
        {"leading zero", with_version("01.4.0"), "ok"},
        {"version checked before the list", [](json::Value& m) {
             // With both the version and the list bad, the version message wins, which shows the
             // order of checks.
             m["version"] = "1.4";
             m["assets"] = json::Value::array();
         }, version},
        {"no installers", [](json::Value& m) { m["assets"] = json::Value::array(); }, list},
        {"13 installers", [](json::Value& m) {
             m["assets"] = json::Value::array();
             // Twelve installers are allowed and thirteen are too many. An empty list is refused.
             for (int i = 0; i < 13; ++i) m["assets"].push_back(valid_manifest()["assets"][0]);
         }, list},
        {"12 installers", [](json::Value& m) {
             m["assets"] = json::Value::array();
             for (int i = 0; i < 12; ++i) m["assets"].push_back(valid_manifest()["assets"][0]);
         }, "ok"},
        {"page of the bare tag", [](json::Value& m) { m["releaseUrl"] = k_release_page + "1.4.0"; }, "ok"},
        {"page of another repository", [](json::Value& m) {
             m["releaseUrl"] = "https://github.com/someone/zorla/releases/tag/v1.4.0";
         }, notes},
        {"page of another version", [](json::Value& m) { m["releaseUrl"] = k_release_page + "v1.4.1"; }, notes},
        {"unknown installer", first_asset("name", "notes.txt"), unknown},
        {"portable installer", [](json::Value& m) {
             // A portable zip has a class but is not an accepted installer, so it fails the
             // platform rule rather than the unknown one.
             m["assets"][0] = manifest_asset("windows", "x64", "varnholt-zorla-1.4.0-windows-x64.zip");
         }, platform},
        {"arch as classified word", first_asset("arch", "x86_64"), platform},
        {"os disagrees", first_asset("os", "linux"), platform},
        {"name of another version", [](json::Value& m) {
             // The name prefix must carry this version and is compared case-sensitively here,
             // unlike in the single-asset selection.
             m["assets"][0] = manifest_asset("windows", "x64", "varnholt-zorla-1.4.1-windows-x64-setup.exe");
         }, platform},
        {"name prefix in capitals", [](json::Value& m) {
             m["assets"][0] = manifest_asset("windows", "x64", "Varnholt-Zorla-1.4.0-windows-x64-setup.exe");
         }, platform},
        {"zero bytes", first_asset("bytes", 0), checksum},
        {"2 GiB bytes", first_asset("bytes", 2147483648ULL), "ok"},
        {"one byte over 2 GiB", first_asset("bytes", 2147483649ULL), checksum},
        {"63-digit digest", first_asset("sha256", k_digest.substr(1)), checksum},
        {"digest not hexadecimal", first_asset("sha256", "g" + k_digest.substr(1)), checksum},
        {"download of the bare tag", first_asset("url", k_download + "1.4.0/varnholt-zorla-1.4.0-windows-x64-setup.exe"),
         "ok"},
        {"download of another tag", first_asset("url", k_download + "v1.4.1/varnholt-zorla-1.4.0-windows-x64-setup.exe"),
         official},
        {"download from a fork", first_asset("url",
             "https://github.com/me/zorla/releases/download/v1.4.0/varnholt-zorla-1.4.0-windows-x64-setup.exe"),
         official},
        {"first bad installer ends the check", [](json::Value& m) {
             // Installers are checked one at a time through every rule. The second one's bad
             // digest is reported even though the third has an unknown name, which the rule order
             // alone would report first.
             m["assets"][1]["sha256"] = "";
             m["assets"][2]["name"] = "notes.txt";
         }, checksum},
    };
    for (const auto& c : cases) {
        json::Value manifest = valid_manifest();
        c.change(manifest);
        EXPECT_EQ(validation_outcome(manifest), c.expected) << c.label;
    }
    // A valid manifest whose channel is "stable" is refused when "beta" is asked for.
    EXPECT_EQ(validation_outcome(valid_manifest(), "beta"), version);
}

}  // namespace
}  // namespace zorla::install
