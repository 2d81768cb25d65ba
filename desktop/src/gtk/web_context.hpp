#pragma once

// The one web context of the shell's web views: the shell's own pages
// served from the embedded assets under the asset scheme (to pages of that
// scheme only), which the engine treats as a secure origin.

#include <webkit2/webkit2.h>

#include "manifest/app_manifest.hpp"

namespace zorla::desktop::gtk {

/// The shared context; the first call registers the asset scheme with
/// `manifest`'s assets, which must outlive every web view. Main thread.
WebKitWebContext* shell_web_context(const manifest::DesktopAppManifest& manifest);

}  // namespace zorla::desktop::gtk
