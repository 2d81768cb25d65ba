#pragma once

// What the window tests do with a real web view: run with a home of their
// own, run the main loop until something holds, and run a script in a page
// and take its result.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "desktop/gui/main_loop.hpp"
#include "support/temp_dir.hpp"

namespace zorla::testing {

/// The main of a test program that builds a shell of its own: the shell's
/// home, state directory and Downloads are a temporary folder of the
/// program's (signed out until a test signs in), GTK is initialised, then
/// the tests run.
inline int run_shell_tests(int argc, char** argv) {
    static TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    setenv("VARNHOLT_ZORLA_HOME", (home.path() / "state").c_str(), 1);
    setenv("XDG_DOWNLOAD_DIR", (home.path() / "Downloads").c_str(), 1);
    setenv("VARNHOLT_USER_CONFIG_PATH", (home.path() / "agent-cli" / "config.json").c_str(), 1);
    gtk_init(&argc, &argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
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
    EXPECT_TRUE(run_main_loop_until([&] { return pending.done; })) << body;
    return pending.text;
}

}  // namespace zorla::testing
