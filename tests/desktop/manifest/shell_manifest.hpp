#pragma once

// The shell's description as its main builds it (on the 8 MiB thread),
// built once per test program.

#include <gtest/gtest.h>

#include "desktop/manifest/app_manifest.hpp"

namespace zorla::testing {

inline const desktop::manifest::DesktopAppManifest& shell_manifest() {
    namespace manifest = desktop::manifest;
    static const manifest::DesktopAppManifest built = [] {
        auto result = manifest::build_desktop_app_manifest_at_start(manifest::EmbeddedWebAssets::loading());
        EXPECT_TRUE(result.ok()) << result.error().to_string();
        return std::move(*result);
    }();
    return built;
}

}  // namespace zorla::testing
