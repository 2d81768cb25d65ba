// tray-host-probe: the desktop's tray host and window manager as far as a
// benchmark of the tray program needs them (bench/tray_idle.sh), on the
// display and session bus it runs on. It owns the status notifier watcher
// and prints "ready"; then it takes one command per line on standard input
// and answers each with one line on standard output:
//   click <label>          clicks the entry labelled <label> of the menu of
//                          the item that registered: "clicked"
//   shown <pid> <title>    waits until process <pid> shows a window titled
//                          <title>: "shown"
//   close <pid> <title>    asks that window to close, as a window manager
//                          does when its close button is pressed, and waits
//                          until it is gone: "closed"
// A command that fails answers "error: <why>". It ends at the end of its
// input with 0; 1 when the watcher's name cannot be owned. A test tool, not
// installed.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <iostream>
#include <mutex>
#include <optional>
#include <queue>
#include <sstream>
#include <string>
#include <thread>

#include "desktop/gui/tray_host.hpp"

namespace {

using zorla::testing::run_main_loop_until;

/// The lines of standard input, read on a thread of their own so that the
/// bus is served while the caller waits between commands.
class InputLines {
public:
    InputLines() {
        std::thread([this] {
            for (std::string line; std::getline(std::cin, line);) {
                std::lock_guard lock(m_mutex);
                m_lines.push(line);
            }
            std::lock_guard lock(m_mutex);
            m_ended = true;
        }).detach();
    }

    /// The next line, none at the end of the input.
    std::optional<std::string> next() {
        std::optional<std::string> line;
        bool ended = false;
        run_main_loop_until(
            [&] {
                std::lock_guard lock(m_mutex);
                if (!m_lines.empty()) {
                    line = m_lines.front();
                    m_lines.pop();
                }
                ended = m_ended && !line;
                return line || ended;
            },
            std::chrono::hours(24));
        return line;
    }

private:
    std::mutex m_mutex;
    std::queue<std::string> m_lines;
    bool m_ended = false;
};

/// The top-level windows of the display, by process and title.
class Windows {
public:
    Windows() : m_display(XOpenDisplay(nullptr)) {
        // A window may go between listing and reading it (BadWindow): the
        // read then finds nothing, instead of Xlib ending the process.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~Windows() {
        if (m_display != nullptr) XCloseDisplay(m_display);
    }
    Windows(const Windows&) = delete;
    Windows& operator=(const Windows&) = delete;

    bool ready() const { return m_display != nullptr; }

    /// The mapped top-level window of process `pid` titled `title`.
    std::optional<Window> find(unsigned long pid, const std::string& title) {
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(m_display, DefaultRootWindow(m_display), &root, &parent, &children, &count) == 0) {
            return std::nullopt;
        }
        std::optional<Window> found;
        for (unsigned int i = 0; i < count && !found; ++i) {
            XWindowAttributes attributes{};
            if (XGetWindowAttributes(m_display, children[i], &attributes) == 0 ||
                attributes.map_state != IsViewable) {
                continue;
            }
            if (property(children[i], "_NET_WM_PID", XA_CARDINAL) != std::to_string(pid)) continue;
            if (property(children[i], "_NET_WM_NAME", atom("UTF8_STRING")) == title) found = children[i];
        }
        if (children != nullptr) XFree(children);
        return found;
    }

    /// The close request of a window manager's close button.
    void ask_to_close(Window window) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = atom("WM_PROTOCOLS");
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(atom("WM_DELETE_WINDOW"));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(m_display, window, False, NoEventMask, &event);
        XFlush(m_display);
    }

private:
    Atom atom(const char* name) { return XInternAtom(m_display, name, False); }

    /// A text property, or a cardinal one as its decimal number.
    std::string property(Window window, const char* name, Atom type) {
        Atom actual = 0;
        int format = 0;
        unsigned long items = 0;
        unsigned long left = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(m_display, window, atom(name), 0, 1024, False, type, &actual, &format, &items, &left,
                               &data) != Success ||
            data == nullptr) {
            return {};
        }
        if (actual != type) {
            XFree(data);
            return {};
        }
        std::string text;
        if (type == XA_CARDINAL && format == 32 && items > 0) {
            text = std::to_string(*reinterpret_cast<unsigned long*>(data));
        } else if (format == 8) {
            text.assign(reinterpret_cast<const char*>(data), items);
        }
        XFree(data);
        return text;
    }

    Display* m_display;
};

std::string run_command(const std::string& line, zorla::testing::TrayHost& host, Windows& windows) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "click") {
        std::string label;
        std::getline(words >> std::ws, label);
        if (!host.wait_for_item()) return "error: no tray item registered";
        const std::string path = host.menu_path();
        // The program replaces its menu on its status polls: a click
        // between the read and the replacement reaches no entry.
        for (int attempt = 0; attempt < 10; ++attempt) {
            const auto menu = host.menu(path);
            const zorla::testing::ExportedEntry* entry = zorla::testing::find_label(menu, label);
            if (entry != nullptr && host.click(path, entry->number)) return "clicked";
        }
        return "error: no entry " + label + (host.last_error().empty() ? "" : ": " + host.last_error());
    }
    if (command == "shown" || command == "close") {
        unsigned long pid = 0;
        std::string title;
        words >> pid;
        std::getline(words >> std::ws, title);
        if (!windows.ready()) return "error: no display";
        std::optional<Window> window;
        if (!run_main_loop_until([&] { return (window = windows.find(pid, title)).has_value(); })) {
            return "error: no window " + title;
        }
        if (command == "shown") return "shown";
        windows.ask_to_close(*window);
        if (!run_main_loop_until([&] { return !windows.find(pid, title); })) return "error: " + title + " stays open";
        return "closed";
    }
    return "error: unknown command " + command;
}

}  // namespace

int main() {
    zorla::testing::TrayHost host;
    if (!host.ready()) {
        std::cerr << "tray-host-probe: the status notifier watcher's name cannot be owned\n";
        return 1;
    }
    Windows windows;
    std::cout << "ready" << std::endl;
    InputLines input;
    while (const std::optional<std::string> line = input.next()) {
        std::cout << run_command(*line, host, windows) << std::endl;
    }
    return 0;
}
