#include "desktop/manifest/permissions.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace zorla::desktop::manifest {
namespace {

TEST(ApplicationPermissionManifest, AllowsAndDeniesEachCommandOnItsOwn) {
    const PermissionManifest manifest = build_application_permission_manifest();
    EXPECT_FALSE(manifest.default_set);
    ASSERT_EQ(manifest.permissions.size(), 2 * shell_command_names().size());

    for (const std::string_view command : shell_command_names()) {
        std::string kebab(command);
        std::replace(kebab.begin(), kebab.end(), '_', '-');
        const CommandPermission& allow = manifest.permissions.at("allow-" + kebab);
        EXPECT_EQ(allow.identifier, "allow-" + kebab);
        EXPECT_EQ(allow.commands_allowed, std::vector<std::string>{std::string(command)});
        EXPECT_TRUE(allow.commands_denied.empty());
        const CommandPermission& deny = manifest.permissions.at("deny-" + kebab);
        EXPECT_TRUE(deny.commands_allowed.empty());
        EXPECT_EQ(deny.commands_denied, std::vector<std::string>{std::string(command)});
    }
    // Byte order of identifiers: every allow- before every deny-.
    const auto first_deny = std::find_if(manifest.permissions.begin(), manifest.permissions.end(),
                                         [](const auto& entry) { return entry.first.starts_with("deny-"); });
    EXPECT_EQ(std::distance(manifest.permissions.begin(), first_deny),
              static_cast<std::ptrdiff_t>(shell_command_names().size()));
}

TEST(ApplicationPermissionManifest, NamesTheCommandsTheRouterAnswers) {
    const auto names = shell_command_names();
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
    for (const std::string_view name : names) {
        EXPECT_TRUE(name.starts_with("zorla_")) << name;
        EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string_view::npos) << name;
    }
}

TEST(PermissionManifests, EveryDefaultSetNamesPermissionsOfItsOwnManifest) {
    const PermissionManifests manifests = build_permission_manifests();
    EXPECT_TRUE(manifests.contains(k_app_manifest_key));
    for (const auto& [key, manifest] : manifests) {
        if (key == k_app_manifest_key) continue;
        ASSERT_TRUE(manifest.default_set) << key;
        for (const std::string& member : *manifest.default_set) {
            EXPECT_TRUE(manifest.permissions.contains(member)) << key << " " << member;
        }
        // Each plug-in command has its allow- and deny- permission.
        for (const auto& [identifier, permission] : manifest.permissions) {
            for (const std::string& command : permission.commands_allowed) {
                EXPECT_TRUE(manifest.permissions.contains(deny_permission_of(command))) << key << " " << command;
            }
        }
    }
}

}  // namespace
}  // namespace zorla::desktop::manifest
