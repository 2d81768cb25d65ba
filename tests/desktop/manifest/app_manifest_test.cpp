/*
 * Checks the shell's built-in desktop manifest against the values the shell ships with: bundle
 * settings, package details, bundle icons, the plugin table, the unpacked window icon, the
 * embedded front end and the command access list. Every test reads one shared manifest from the
 * test support code. The last test runs the semantic-version parser over a table of accepted and
 * rejected strings, so the package version check and the parser's grammar are covered side by
 * side.
 */
#include "desktop/manifest/app_manifest.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/manifest/shell_manifest.hpp"
#include "support/temp_dir.hpp"
#include "version.hpp"

namespace zorla::desktop::manifest {
namespace {

// Every test reads the same manifest object from the test support code rather than building its
// own.
const DesktopAppManifest& manifest() { return testing::shell_manifest(); }

TEST(DesktopAppManifest, SaysWhoTheShellIs) {
    const DesktopBundleSettings& config = manifest().config;
    EXPECT_EQ(config.product_name, "Varnholt Zorla");
    EXPECT_EQ(config.version, ZORLA_VERSION);
    EXPECT_EQ(config.identifier, "com.varnholt.zorla");
    EXPECT_EQ(config.frontend_dist, "loading");
    EXPECT_FALSE(config.dev_url);
    // No window: an application started without its setup hook shows none.
    EXPECT_TRUE(config.windows.empty());
    EXPECT_FALSE(config.tray_icon);
    EXPECT_FALSE(config.content_security_policy);
    EXPECT_FALSE(config.dev_content_security_policy);
    EXPECT_TRUE(config.inline_capabilities.empty());
    EXPECT_FALSE(config.file_access_protocol);
    EXPECT_FALSE(config.isolation);

    const DesktopPackageInfo& package = manifest().package_info;
    EXPECT_EQ(package.name, "Varnholt Zorla");
    // The package version must compare equal as a parsed SemanticVersion, so its pre-release and
    // build parts have to be empty, not merely absent from the printed text.
    EXPECT_EQ(package.version, (SemanticVersion{0, 1, 26, "", ""}));
    EXPECT_TRUE(package.authors.empty());
    EXPECT_EQ(package.description, "Varnholt Zorla desktop shell (WebKitGTK 2)");
    EXPECT_EQ(package.package_name, "varnholt-zorla-desktop");
}

TEST(DesktopAppManifest, DescribesItsPackage) {
    const DesktopBundleSettings& config = manifest().config;
    EXPECT_EQ(config.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                             "icons/128x128@2x.png", "icons/icon.icns",
                                                             "icons/icon.ico"}));
    // Icons are read from the source tree, so this test catches a listed icon that is missing or
    // empty on disk as well as a wrong list.
    const std::filesystem::path resources = std::filesystem::path(ZORLA_SOURCE_DIR) / "src" / "desktop" / "resources";
    for (const std::string& icon : config.bundle_icons) {
        EXPECT_FALSE(testing::read_file(resources / icon).empty()) << icon;
    }
    EXPECT_EQ(config.external_bin, (std::vector<std::string>{"binaries/node", "binaries/varnholt-zorla-daemon",
                                                             "binaries/varnholt-zorla-analytics", "binaries/zorla"}));
    EXPECT_TRUE(config.resources.empty());
    EXPECT_FALSE(config.publisher);
    EXPECT_EQ(config.macos_minimum_system_version, "10.13");
    const DiskImageSettings& image = config.macos_disk_image;
    // Packing the six disk-image numbers into one vector makes a single failure report show all of
    // them together.
    EXPECT_EQ(std::vector<std::uint32_t>({image.window_width, image.window_height, image.app_x, image.app_y,
                                          image.applications_folder_x, image.applications_folder_y}),
              std::vector<std::uint32_t>({660, 400, 180, 170, 480, 170}));
    EXPECT_EQ(config.ios_minimum_system_version, "14.0");
    EXPECT_EQ(config.android_min_sdk, 24u);
    EXPECT_EQ(config.rpm_release, "1");
}

TEST(DesktopAppManifest, TheDeepLinkExtensionServesOneScheme) {
    const nlohmann::json& plugins = manifest().config.plugins;
    // ASSERT rather than EXPECT, so that at() on the next line never looks up a key in a table of
    // the wrong size.
    ASSERT_EQ(plugins.size(), 1u);
    EXPECT_EQ(plugins.at("deep-link"), nlohmann::json::parse(R"({"desktop": {"schemes": ["zorla"]}})"));
}

TEST(DesktopAppManifest, CarriesTheWindowIconTheFrontEndAndTheAccessList) {
    // The same picture as the bundle's 32 x 32 icon, unpacked.
    EXPECT_EQ(manifest().default_window_icon.size(), 32u * 32u * 4u);
    const std::string raw =
        testing::read_file(std::filesystem::path(ZORLA_SOURCE_DIR) / "src" / "desktop" / "resources" / "icons" / "32x32.rgba");
    // The file is read into a std::string of char while the icon holds unsigned bytes, so each
    // char is cast before comparing. The four-iterator std::equal also fails when the lengths
    // differ.
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), manifest().default_window_icon.begin(),
                           manifest().default_window_icon.end(),
                           [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; }));

    EXPECT_TRUE(manifest().assets.contains("/index.html"));
    EXPECT_TRUE(manifest().permission_manifests.contains(k_app_manifest_key));
    // The caller's fields are window label, webview label, frame kind and page address. A remote
    // page in quick-chat must be admitted for this command.
    EXPECT_TRUE(manifest().access.admit("zorla_notification_test",
                                        {"quick-chat", "quick-chat", FrameKind::main, "http://localhost:19821/"})
                    .allowed());
}

TEST(SemanticVersion, ParsesTheGrammarAndNothingElse) {
    struct Case {
        const char* text;
        bool ok;
        SemanticVersion version;
    };
    // Leading zeros are refused in the numeric parts and in a numeric pre-release identifier
    // ("01"), but not in an alphanumeric one ("0a"). Empty identifiers, a dangling '-' or '+', a
    // trailing space and a first number too large to hold are all refused.
    const Case cases[] = {
        {"0.1.25", true, {0, 1, 25, "", ""}},
        {"1.2.3-rc.1+build.5", true, {1, 2, 3, "rc.1", "build.5"}},
        {"1.2.3+001", true, {1, 2, 3, "", "001"}},
        {"1.2.3-0a.x-y", true, {1, 2, 3, "0a.x-y", ""}},
        {"1.2", false, {}},
        {"1.2.3.4", false, {}},
        {"v1.2.3", false, {}},
        {"01.2.3", false, {}},
        {"1.2.3-01", false, {}},
        {"1.2.3-", false, {}},
        {"1.2.3-a..b", false, {}},
        {"1.2.3+", false, {}},
        {"1.2.-3", false, {}},
        {"1.2.3 ", false, {}},
        {"99999999999999999999.0.0", false, {}},
    };
    for (const Case& c : cases) {
        auto version = SemanticVersion::parse(c.text);
        // ASSERT stops the test at the first case that parses when it shouldn't, or fails when it
        // should parse, before *version or error() is read from the wrong side.
        ASSERT_EQ(version.ok(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(*version, c.version) << c.text;
        } else {
            // The error quotes the whole input text, not only the part that failed.
            EXPECT_EQ(version.error().to_string(), "invalid semantic version \"" + std::string(c.text) + "\"");
        }
    }
}

}  // namespace
}  // namespace zorla::desktop::manifest
