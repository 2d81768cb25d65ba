// The start as the user sees it on a display (Xvfb): the window's pane
// shows the embedded loading page from the window's first paint until the
// web UI answers, even when the local services answer at once. What the
// screen shows is read back from the display itself.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "desktop/core/environment.hpp"
#include "desktop/gui/web_view_calls.hpp"
#include "desktop/manifest/shell_manifest.hpp"
#include "desktop/support/fake_neighbours.hpp"
#include "desktop/gtk/desktop_app.hpp"
#include "support/fake_http_server.hpp"

namespace zorla::desktop::gtk {
namespace {

struct Rgb {
    int red = 0;
    int green = 0;
    int blue = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

/// The pixels of the screen in a square of `side` around (`x`, `y`).
std::vector<Rgb> screen_square(int x, int y, int side) {
    std::vector<Rgb> pixels;
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x - side / 2, y - side / 2, side, side);
    if (shot == nullptr) return pixels;
    const int stride = gdk_pixbuf_get_rowstride(shot);
    const int channels = gdk_pixbuf_get_n_channels(shot);
    const guchar* data = gdk_pixbuf_get_pixels(shot);
    for (int row = 0; row < side; ++row) {
        for (int column = 0; column < side; ++column) {
            const guchar* p = data + row * stride + column * channels;
            pixels.push_back({p[0], p[1], p[2]});
        }
    }
    g_object_unref(shot);
    return pixels;
}

bool dark(const Rgb& pixel) { return pixel.red < 64 && pixel.green < 64 && pixel.blue < 64; }

TEST(LoadingPage, IsOnScreenFromTheFirstPaintUntilTheWebUiAnswers) {
    // The web UI: a green page, told apart from the loading page at once.
    std::atomic<int> shown_before_web_ui{-1};
    std::atomic<core::Shell*> shell{nullptr};
    ::zorla::testing::FakeHttpServer web_ui{[&](const ::zorla::testing::SeenRequest&) {
        core::Shell* seen = shell.load();
        if (seen != nullptr && shown_before_web_ui.load() < 0) {
            shown_before_web_ui.store(seen->loading_page_shown.load() ? 1 : 0);
        }
        return ::zorla::testing::answer(200, "<!doctype html><body style='margin:0;background:#00c000'></body>",
                                        "Content-Type: text/html\r\n");
    }};
    // The services answer at once.
    auto services = std::make_shared<::zorla::testing::FakeDesktopServices>();
    services->set_bootstrap_outcome(std::optional<std::string>(web_ui.origin() + "/"));
    DesktopNeighbours neighbours = program_neighbours();
    neighbours.services = services;
    auto app = DesktopApp::setup(::zorla::testing::shell_manifest(), std::move(neighbours), {}, std::nullopt);
    ASSERT_TRUE(app.ok()) << app.error().to_string();
    shell.store((*app)->shell().get());
    GtkWindow* window = (*app)->port().window(core::k_main_window);
    ASSERT_NE(window, nullptr);

    // The window's own colour, which a pane without its page would show.
    GdkRGBA background{};
    ASSERT_TRUE(gtk_style_context_lookup_color(gtk_widget_get_style_context(GTK_WIDGET(window)), "theme_bg_color",
                                               &background));
    const Rgb grey{static_cast<int>(background.red * 255 + 0.5), static_cast<int>(background.green * 255 + 0.5),
                   static_cast<int>(background.blue * 255 + 0.5)};
    const Rgb green{0x00, 0xc0, 0x00};

    bool painted = false;
    bool saw_grey = false;
    bool saw_loading_page = false;
    bool loading_page_first = false;
    ASSERT_TRUE(::zorla::testing::run_main_loop_until([&] {
        GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
        if (native == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(window))) return false;
        int x = 0;
        int y = 0;
        gdk_window_get_origin(native, &x, &y);
        // The centre of the window, where the loading page has its mark.
        const std::vector<Rgb> square =
            screen_square(x + gtk_widget_get_allocated_width(GTK_WIDGET(window)) / 2,
                          y + gtk_widget_get_allocated_height(GTK_WIDGET(window)) / 2 - 50, 120);
        if (square.empty()) return false;
        const Rgb centre = square[square.size() / 2 + 60];
        // Black is the display before the toolkit first drew the window.
        painted = painted || !(centre == Rgb{});
        if (!painted) return false;
        saw_grey = saw_grey || centre == grey;
        for (const Rgb& pixel : square) saw_loading_page = saw_loading_page || dark(pixel);
        if (centre == green) {
            loading_page_first = saw_loading_page;
            return true;
        }
        return false;
    })) << "the web UI never showed";
    EXPECT_TRUE(loading_page_first) << "the web UI replaced the loading page before it was on screen";
    EXPECT_FALSE(saw_grey) << "the pane showed the window's grey";
    EXPECT_EQ(shown_before_web_ui.load(), 1);
}

}  // namespace
}  // namespace zorla::desktop::gtk

int main(int argc, char** argv) { return zorla::testing::run_shell_tests(argc, argv); }
