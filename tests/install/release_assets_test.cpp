/*
 * These tests cover choosing release installers. File names are classified into platform,
 * architecture and kind. A download address counts only if it exactly equals the official GitHub
 * release address. A release is narrowed to official, classified, non-empty assets, and the best
 * one for a platform is then picked. The helpers build GitHub asset records, official download
 * addresses and ReleaseAssets filled in from the classifier. That way each stage gets input shaped
 * like the stage before it produces.
 */
#include "install/release_assets.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zorla::install {
namespace {

// This is 64 lower-case hexadecimal digits, the form the selection tests accept. Cutting one digit
// makes it refused.
const std::string k_digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct ClassifyCase {
    std::string name;
    std::optional<InstallerClass> expected;
};

// Matching ignores letter case. An .msi without the varnholt-zorla prefix is not classified, while
// .deb, .zip and .AppImage names without it are. A bare .exe needs the -setup suffix. A name
// lacking a platform or architecture, or ending in .rpm or .txt, gives no class. A name with both
// macos and windows is classified as macos.
TEST(ClassifyInstallerName, ReadsPlatformArchitectureAndKindFromTheName) {
    const std::vector<ClassifyCase> cases = {
        {"Varnholt-Zorla-1.2.0-Windows-x64-Setup.exe", InstallerClass{"windows", "x86_64", "installer"}},
        {"VARNHOLT-ZORLA-2.0.0-WINDOWS-X64-SETUP.EXE", InstallerClass{"windows", "x86_64", "installer"}},
        {"varnholt-zorla-1.2.0-windows-x64.msi", InstallerClass{"windows", "x86_64", "msi"}},
        {"tool-windows-x64.msi", std::nullopt},
        {"varnholt-zorla-1.2.0-linux-arm64.tar.gz", InstallerClass{"linux", "aarch64", "portable"}},
        {"varnholt-zorla-1.2.0-macos-windows-x64.dmg", InstallerClass{"macos", "x86_64", "dmg"}},
        {"varnholt-zorla-2.0.0-windows-arm64-setup.exe", InstallerClass{"windows", "aarch64", "installer"}},
        {"zorla-darwin-aarch64.dmg", InstallerClass{"macos", "aarch64", "dmg"}},
        {"zorla_amd64.deb", InstallerClass{"linux", "x86_64", "deb"}},
        {"Zorla-x86_64.AppImage", InstallerClass{"linux", "x86_64", "appimage"}},
        {"zorla-windows-x64.zip", InstallerClass{"windows", "x86_64", "portable"}},
        // "arm64" outranks "x64" wherever the two stand.
        {"zorla-linux-x64-arm64.deb", InstallerClass{"linux", "aarch64", "deb"}},
        {"notes.txt", std::nullopt},
        {"varnholt-zorla-2.0.0-windows-x64.exe", std::nullopt},
        {"zorla-linux.deb", std::nullopt},
        {"zorla-x64.rpm", std::nullopt},
        {"x64", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_installer_name(c.name), c.expected) << c.name;
    }
}

// Expects linux and x86_64, so this test only passes when built for that platform.
TEST(RunningPlatform, IsTheLinuxX8664Build) {
    EXPECT_EQ(running_platform().platform, "linux");
    EXPECT_EQ(running_platform().arch, "x86_64");
}

// The default size of 100 is nonzero, so assets pass the empty-file rule unless 0 is given.
records::GithubAsset github_asset(std::string name, std::string url, std::uint64_t size = 100) {
    return {std::move(name), std::move(url), size};
}

std::string download(std::string_view repository, std::string_view tag, std::string_view name) {
    return "https://github.com/" + std::string(repository) + "/releases/download/" + std::string(tag) + "/" +
           std::string(name);
}

// Any difference in the address is refused. This includes a changed repository case, a tag without
// its v, another file name, an appended query, or http instead of https.
TEST(IsOfficialAssetUrl, ComparesTheWholeAddressByteForByte) {
    const std::string name = "varnholt-zorla-2.0.0-linux-x64.deb";
    EXPECT_TRUE(is_official_asset_url("me/fork", "v2.0.0", github_asset(name, download("me/fork", "v2.0.0", name))));
    EXPECT_FALSE(is_official_asset_url("me/fork", "v2.0.0", github_asset(name, download("me/Fork", "v2.0.0", name))));
    EXPECT_FALSE(is_official_asset_url("me/fork", "v2.0.0", github_asset(name, download("me/fork", "2.0.0", name))));
    EXPECT_FALSE(is_official_asset_url("me/fork", "v2.0.0", github_asset(name, download("me/fork", "v2.0.0", "x.deb"))));
    EXPECT_FALSE(
        is_official_asset_url("me/fork", "v2.0.0", github_asset(name, download("me/fork", "v2.0.0", name) + "?x")));
    EXPECT_FALSE(is_official_asset_url(
        "me/fork", "v2.0.0",
        github_asset(name, "http://github.com/me/fork/releases/download/v2.0.0/" + name)));
}

TEST(SelectReleaseAssets, CollectsOfficialClassifiedInstallersOfEveryPlatform) {
    const std::string repo = "varnholtai/zorla";
    const std::string tag = "v2.0.0";
    records::GithubRelease release;
    release.tag_name = tag;
    const std::string deb = "varnholt-zorla-2.0.0-linux-x64.deb";
    const std::string msi = "varnholt-zorla-2.0.0-windows-x64.msi";
    const std::string dmg = "varnholt-zorla-2.0.0-macos-arm64.dmg";
    // Only the last three entries survive. checksums.txt has no installer class, the first deb has
    // size 0, and the next two msi entries point at another repository or another tag. The dmg
    // with no listed digest is kept.
    release.assets = {
        github_asset("checksums.txt", download(repo, tag, "checksums.txt")),
        github_asset(deb, download(repo, tag, deb), 0),                  // empty file
        github_asset(msi, download("other/zorla", tag, msi)),            // another repository
        github_asset(msi, download(repo, "v1.9.0", msi)),                // another tag
        github_asset(dmg, download(repo, tag, dmg)),                     // no digest listed
        github_asset(deb, download(repo, tag, deb)),
        github_asset(msi, download(repo, tag, msi)),
    };
    // Digests are looked up by the asset's file name. A name missing from the map gives an empty
    // sha256 rather than dropping the asset.
    const ChecksumMap checksums = {{deb, k_digest}, {msi, k_digest}, {"checksums.txt", k_digest}};

    // The kept assets appear in their input order, which puts the dmg before the deb and msi. The
    // dmg's digest is empty.
    const std::vector<ReleaseAsset> expected = {
        {"macos", "aarch64", download(repo, tag, dmg), "", "dmg", dmg},
        {"linux", "x86_64", download(repo, tag, deb), k_digest, "deb", deb},
        {"windows", "x86_64", download(repo, tag, msi), k_digest, "msi", msi},
    };
    EXPECT_EQ(select_release_assets(release, repo, checksums), expected);
    // Under another repository name none of the addresses is official, so nothing is kept.
    EXPECT_TRUE(select_release_assets(release, "me/fork", checksums).empty());

    // The address is compared byte for byte: one that differs only in
    // letter case is not the official one.
    std::string shouting = download(repo, tag, deb);
    shouting.replace(0, 18, "HTTPS://GITHUB.COM");
    const std::vector<records::GithubAsset> cased = {github_asset(deb, shouting)};
    EXPECT_TRUE(collect_official_release_assets(cased, repo, tag, checksums).empty());
    // Given the repository and tag directly, the collector keeps the same three assets as the
    // whole-release selection.
    EXPECT_EQ(collect_official_release_assets(release.assets, repo, tag, checksums), expected);
}

ReleaseAsset classified(const std::string& name, std::string sha256 = k_digest) {
    const auto found = classify_installer_name(name);
    EXPECT_TRUE(found.has_value()) << name;
    return {std::string(found->platform), std::string(found->arch), "https://d/" + name, std::move(sha256),
            std::string(found->kind), name};
}

struct SelectCase {
    std::string label;
    Platform platform;
    std::vector<ReleaseAsset> assets;
    std::optional<std::string> chosen;
};

// On Windows a setup.exe outranks an msi, and on Linux a deb outranks an AppImage. Among equal
// ranks the first listed wins, and portable archives are never offered. An asset is also skipped
// when its architecture differs or its name lacks the exact "varnholt-zorla-<version>-" prefix.
// The same happens when its digest is not 64 hexadecimal digits in either case, or its kind or
// architecture disagrees with what its name classifies to.
TEST(SelectReleaseAsset, OffersTheBestInstallerForThePlatform) {
    const Platform windows{"windows", "x86_64"};
    const Platform linux{"linux", "x86_64"};
    const Platform mac_arm{"macos", "aarch64"};
    const std::string setup = "varnholt-zorla-2.0.0-windows-x64-setup.exe";
    const std::string msi = "varnholt-zorla-2.0.0-windows-x64.msi";
    const std::string deb = "varnholt-zorla-2.0.0-linux-x64.deb";
    const std::string appimage = "varnholt-zorla-2.0.0-linux-x64.AppImage";
    const std::string tarball = "varnholt-zorla-2.0.0-linux-x64.tar.gz";

    // Changing the kind or architecture after classifying leaves the asset disagreeing with its
    // own name, which the selection refuses.
    ReleaseAsset relabelled = classified(msi);
    relabelled.kind = "installer";
    ReleaseAsset wrong_arch = classified(deb);
    wrong_arch.arch = "aarch64";

    const std::vector<SelectCase> cases = {
        {"setup wins over an earlier msi", windows, {classified(msi), classified(setup)}, setup},
        {"msi when there is no setup", windows, {classified(deb), classified(msi)}, msi},
        {"first of equal rank", windows,
         {classified(msi), classified("Varnholt-Zorla-2.0.0-Windows-x64.MSI")}, msi},
        {"arm64 never on x86_64", windows, {classified("varnholt-zorla-2.0.0-windows-arm64-setup.exe")},
         std::nullopt},
        {"other version prefix", windows, {classified("varnholt-zorla-2.0.1-windows-x64-setup.exe")}, std::nullopt},
        {"prefix needs the dash after the version", windows,
         {classified("varnholt-zorla-2.0.0.1-windows-x64-setup.exe")}, std::nullopt},
        {"no digest", windows, {classified(setup, "")}, std::nullopt},
        {"63-digit digest", windows, {classified(setup, k_digest.substr(1))}, std::nullopt},
        {"upper-case digest", windows,
         {classified(setup, "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF")}, setup},
        {"kind disagrees with the name", windows, {relabelled}, std::nullopt},
        {"deb over appimage on linux", linux, {classified(appimage), classified(deb)}, deb},
        {"appimage on linux", linux, {classified(tarball), classified(appimage)}, appimage},
        {"portable never offered", linux, {classified(tarball)}, std::nullopt},
        {"architecture disagrees with the name", linux, {wrong_arch}, std::nullopt},
        {"dmg on arm macs", mac_arm, {classified("varnholt-zorla-2.0.0-macos-arm64.dmg")},
         "varnholt-zorla-2.0.0-macos-arm64.dmg"},
        {"nothing", windows, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh release with version 2.0.0, so the expected name prefix is
        // "varnholt-zorla-2.0.0-".
        UpdateRelease release;
        release.version = "2.0.0";
        release.assets = c.assets;
        const auto chosen = select_release_asset(release, c.platform);
        EXPECT_EQ(chosen ? std::optional<std::string>(chosen->name) : std::nullopt, c.chosen) << c.label;
    }
}

TEST(SelectReleaseAsset, ComparesTheVersionWithoutCaseAndCopiesTheAsset) {
    UpdateRelease release;
    // The upper-case "RC.1" in the version still matches "rc.1" in the file name, so the prefix is
    // compared without case.
    release.version = "2.0.0-RC.1";
    release.assets = {classified("varnholt-zorla-2.0.0-rc.1-linux-x64.deb")};
    EXPECT_EQ(select_release_asset(release, Platform{"linux", "x86_64"}), release.assets.front());
    // Without a platform argument the pick matches the linux x86_64 one, in line with the
    // running-platform test above.
    EXPECT_EQ(select_release_asset(release), release.assets.front());
}

}  // namespace
}  // namespace zorla::install
