#pragma once

// What the window tests do with a real web view: run the main loop until
// something holds, and run a script in a page and take its result.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace zorla::testing {

/// Runs the main loop until `done` holds or 30 seconds have passed.
inline bool run_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        g_main_context_iteration(nullptr, FALSE);
        if (!g_main_context_pending(nullptr)) g_usleep(1000);
    }
    return true;
}

/// Runs `body` (an async function body) in the page of `view`, in the
/// page's own world, with `arguments`, and gives its result as text.
inline std::string call_in_page(WebKitWebView* view, const char* body, GVariant* arguments = nullptr) {
    struct Pending {
        bool done = false;
        std::string text;
    } pending;
    webkit_web_view_call_async_javascript_function(
        view, body, -1, arguments, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* waiting = static_cast<Pending*>(data);
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value == nullptr) {
                waiting->text = std::string("script failed: ") + error->message;
                g_error_free(error);
            } else {
                char* text = jsc_value_to_string(value);
                waiting->text = text;
                g_free(text);
                g_object_unref(value);
            }
            waiting->done = true;
        },
        &pending);
    EXPECT_TRUE(run_until([&] { return pending.done; })) << body;
    return pending.text;
}

}  // namespace zorla::testing
