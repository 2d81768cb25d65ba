/*
 * Builds the shell's single WebKit context and serves its asset scheme from the manifest's
 * embedded assets. The context is made once, registers a handler that receives the manifest
 * pointer, and marks the scheme secure and CORS-enabled. Each request is answered from the assets
 * or with a not-found error.
 */
#include "gtk/web_context.hpp"

#include <string>

namespace zorla::desktop::gtk {

namespace {

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    const auto& manifest = *static_cast<const manifest::DesktopAppManifest*>(data);
    const manifest::PageOrigin origin = manifest::classify_page_address(webkit_uri_scheme_request_get_uri(request));
    const std::string path = webkit_uri_scheme_request_get_path(request);
    // Only addresses classified as local get content; any other origin is answered as not found
    // with the path, even when an asset of that path exists.
    auto content = origin.kind == manifest::PageOrigin::Kind::local
                       ? manifest.assets.get(path)
                       : Result<std::string>(Error::of_kind(ErrorKind::not_found, path));
    if (!content.ok()) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, content.error().to_string().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const gsize size = content->size();
    // The memory stream takes its own reference to the bytes, so both local references can be
    // dropped once the request is finished.
    GBytes* bytes = g_bytes_new(content->data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size),
                                     std::string(manifest::EmbeddedWebAssets::content_type(path)).c_str());
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace

WebKitWebContext* shell_web_context(const manifest::DesktopAppManifest& manifest) {
    // Only the first call initialises the static, so later calls ignore their manifest argument
    // and return the same context.
    static WebKitWebContext* context = [&] {
        WebKitWebContext* made = webkit_web_context_new();
        const std::string scheme(manifest::k_asset_scheme);
        webkit_web_context_register_uri_scheme(made, scheme.c_str(), serve_asset,
                                               const_cast<manifest::DesktopAppManifest*>(&manifest), nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(made);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
        return made;
    }();
    return context;
}

}  // namespace zorla::desktop::gtk
