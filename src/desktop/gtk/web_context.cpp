/*
 * Serves the shell's own pages to its web views. A single web context is made lazily and registers
 * the asset scheme with a handler. Each view made here records its host, and the handler asks that
 * host for the page at the requested address. The scheme is marked secure and CORS-enabled in the
 * context's security manager.
 */
#include "desktop/gtk/web_context.hpp"

#include <string>

namespace zorla::desktop::gtk {

namespace {

constexpr const char* k_view_host = "zorla-web-view-host";

// Answers a scheme request from the host of the requesting view; a view with no host, or a page
// the host refuses, gets a not-found error.
void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    const std::string path = webkit_uri_scheme_request_get_path(request);
    WebViewHost* host = shell_web_view_host(webkit_uri_scheme_request_get_web_view(request));
    const std::optional<OwnPage> page =
        host != nullptr ? host->own_page(webkit_uri_scheme_request_get_uri(request), path) : std::nullopt;
    if (!page) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const gsize size = page->content.size();
    // The page's bytes are copied into GBytes, so the stream does not depend on `page`, which ends
    // when this function returns.
    GBytes* bytes = g_bytes_new(page->content.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), page->content_type.c_str());
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

WebKitWebContext* shell_web_context() {
    // A function-local static: it is made on the first call and shared by every later view.
    static WebKitWebContext* context = [] {
        WebKitWebContext* made = webkit_web_context_new();
        const std::string scheme(manifest::k_asset_scheme);
        webkit_web_context_register_uri_scheme(made, scheme.c_str(), serve_asset, nullptr, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(made);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
        return made;
    }();
    return context;
}

}  // namespace

WebKitWebView* new_shell_web_view(WebKitUserContentManager* content, WebViewHost& host) {
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell_web_context(), "user-content-manager", content, nullptr));
    // Stored as a plain pointer with no destroy notify, so `host` must outlive the view.
    g_object_set_data(G_OBJECT(view), k_view_host, &host);
    return view;
}

WebViewHost* shell_web_view_host(WebKitWebView* view) {
    return view != nullptr ? static_cast<WebViewHost*>(g_object_get_data(G_OBJECT(view), k_view_host)) : nullptr;
}

}  // namespace zorla::desktop::gtk
