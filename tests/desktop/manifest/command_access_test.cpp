/*
 * Checks the command access list that the shell builds from its grants and permission manifests.
 * The main test works out by hand which grant admits which command, window and page, then compares
 * that with admit() over every combination. Other tests cover entry counts and order, webview
 * patterns, denials, frame kind, failures while resolving, the dispatch bridge and the JSON dump.
 * Helpers resolve lists from the built-in permission manifests. The shell's own list is resolved
 * once and shared by all tests.
 */
#include "desktop/manifest/command_access.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace zorla::desktop::manifest {
namespace {

// A failed resolve is recorded as a test failure, and an empty list is returned so the calling
// test keeps running instead of dereferencing an error.
CommandAccessList resolved(std::span<const DesktopCapability> grants) {
    auto list = CommandAccessList::resolve(build_permission_manifests(), grants);
    EXPECT_TRUE(list.ok()) << list.error().to_string();
    return list.ok() ? std::move(*list) : CommandAccessList();
}

const CommandAccessList& shell_list() {
    // A function-local static, so the shell grants are resolved once for the whole test binary.
    static const CommandAccessList list = resolved(desktop_capabilities());
    return list;
}

std::set<std::string> keys_of(const CommandAccessList& list) {
    std::set<std::string> keys;
    for (const auto& [key, entries] : list.allowed()) keys.insert(key);
    return keys;
}

/// The commands one grant gives, as the list resolves that grant alone.
std::set<std::string> commands_of(const DesktopCapability& grant) {
    // A one-element span over the single grant, so the result is that grant's commands alone, with
    // no other grant mixed in.
    return keys_of(resolved(std::span<const DesktopCapability>(&grant, 1)));
}

// The same label is used as both window and webview label, and the call comes from the main frame,
// which is the only frame kind admitted in the tests below.
CommandCaller caller(std::string_view window, std::string_view address) {
    return CommandCaller{window, window, FrameKind::main, address};
}

/// A page a call can come from, and the remote patterns that match it,
/// written out by hand (the shell's own page matches none).
struct Page {
    // Full address the call comes from, handed to admit() as written.
    std::string address;
    // True for pages served from the shell's own embedded assets, which a grant covers through its
    // local flag.
    bool local;
    // Remote URL patterns, as written in grants, that this address should satisfy; the oracle
    // below intersects these with each grant's remote_urls.
    std::set<std::string> patterns;
};

const std::vector<Page>& pages() {
    // The list covers the shell's own asset pages with a path, query and fragment; loopback pages
    // with and without a trailing slash or port; and https, IPv6, nearby addresses and look-alike
    // hosts. It also has addresses with no usable origin, including asset addresses on another
    // host or port.
    static const std::vector<Page> list = {
        {asset_url("/index.html"), true, {}},
        {asset_url("/assets/deeper/page.html?x#y"), true, {}},
        {"http://127.0.0.1:19821/", false, {"http://127.0.0.1:19821/*", "http://127.0.0.1:19821", "http://127.0.0.1:*/*"}},
        {"http://127.0.0.1:19821", false, {"http://127.0.0.1:19821/*", "http://127.0.0.1:19821", "http://127.0.0.1:*/*"}},
        {"http://127.0.0.1:19821/chat?x=1#y", false,
         {"http://127.0.0.1:19821/*", "http://127.0.0.1:19821", "http://127.0.0.1:*/*"}},
        {"http://localhost:19821/mission-control", false, {"http://localhost:19821/*", "http://localhost:*/*"}},
        {"http://127.0.0.1:19830/", false, {"http://127.0.0.1:*/*"}},
        {"http://localhost:19830/", false, {"http://localhost:*/*"}},
        {"http://localhost/", false, {"http://localhost:*/*"}},
        {"http://127.0.0.1:80/", false, {"http://127.0.0.1:*/*"}},
        {"https://127.0.0.1:19821/", false, {}},
        {"https://localhost/", false, {}},
        {"http://[::1]:19821/", false, {}},
        {"http://127.0.0.2:19821/", false, {}},
        {"http://example.com/", false, {}},
        {"http://example.com:19821/", false, {}},
        {"http://127.0.0.1.example.com:19821/", false, {}},
        // No origin: refused everywhere, as is an asset address on another host.
        {"about:blank", false, {}},
        {"data:text/html,<p>hi</p>", false, {}},
        {"file:///home/user/index.html", false, {}},
        {"zorla://open/chat", false, {}},
        {"zorla-asset://elsewhere/index.html", false, {}},
        {"zorla-asset://localhost:1/index.html", false, {}},
        {"", false, {}},
        {"not a url", false, {}},
    };
    return list;
}

/// Whether the grants, read directly, admit a call: a grant naming the
/// window, covering the page, and granting the command.
bool granted(const std::vector<DesktopCapability>& grants, const std::vector<std::set<std::string>>& commands,
             const std::string& command, const std::string& window, const Page& page) {
    // The reference answer: any one grant that names the window, covers the page and grants the
    // command admits the call. Denials are not modelled, which holds only while the shell list has
    // none; a later test checks that it has none.
    for (std::size_t i = 0; i < grants.size(); ++i) {
        const DesktopCapability& grant = grants[i];
        // Window labels are compared by equality, so this models the shell's grants only while
        // their window lists hold plain labels. "Main", "main " and "" therefore must not match
        // "main".
        if (std::find(grant.windows.begin(), grant.windows.end(), window) == grant.windows.end()) continue;
        const bool covers_page =
            page.local ? grant.local
                       : std::any_of(grant.remote_urls.begin(), grant.remote_urls.end(),
                                     [&](const std::string& pattern) { return page.patterns.count(pattern) > 0; });
        // commands[i] lines up with grants[i], because the caller filled it in grant order.
        if (covers_page && commands[i].count(command) > 0) return true;
    }
    return false;
}

TEST(CommandAccess, AdmitsExactlyWhatTheGrantsGive) {
    const std::vector<DesktopCapability> grants = desktop_capabilities();
    std::vector<std::set<std::string>> commands;
    // Each grant's commands come from resolving it alone, so the oracle uses the resolver's
    // expansion of permission sets, not a copy written by hand.
    for (const DesktopCapability& grant : grants) commands.push_back(commands_of(grant));

    // Every command any manifest defines, granted or not, and names that
    // differ from a granted one only slightly.
    std::set<std::string> names = keys_of(shell_list());
    for (const auto& [key, manifest] : build_permission_manifests()) {
        for (const auto& [identifier, permission] : manifest.permissions) {
            for (const std::string& command : permission.commands_allowed) {
                if (key == k_app_manifest_key) {
                    names.insert(command);
                } else {
                    // App-manifest commands keep their bare names. A plugin command becomes
                    // "plugin:<name>|<command>", with the core prefix stripped, so a key of
                    // k_core_prefix followed by "window" yields "plugin:window|…".
                    const std::string plugin = key.starts_with(k_core_prefix) ? key.substr(k_core_prefix.size()) : key;
                    names.insert("plugin:" + plugin + "|" + command);
                }
            }
        }
    }
    // Near misses of granted names: a trailing space, other letter case, the core prefix left in,
    // an empty command name, and an extra '|'.
    names.insert({"zorla_quit_for_update ", "ZORLA_QUIT_FOR_UPDATE", "plugin:core:window|minimize",
                  "plugin:window|", "", "plugin:window|minimize|"});

    // Window labels that differ from real ones only by case, a trailing space or being empty; all
    // must fail like an unknown window.
    const std::vector<std::string> windows = {"main", "quick-chat", "settings", "Main", "main ", ""};
    std::size_t admitted = 0;
    for (const std::string& command : names) {
        for (const std::string& window : windows) {
            for (const Page& page : pages()) {
                const Admission admission = shell_list().admit(command, caller(window, page.address));
                const bool expected = granted(grants, commands, command, window, page);
                // ASSERT stops at the first disagreement, so one mistake doesn't flood the log
                // across thousands of combinations.
                ASSERT_EQ(admission.allowed(), expected)
                    << command << " from " << page.address << " in window \"" << window << "\"";
                if (expected) {
                    ++admitted;
                    // An admitted call carries no refusal text, and every refusal uses the same
                    // wording whatever the reason.
                    EXPECT_TRUE(admission.refusal.empty());
                } else {
                    EXPECT_EQ(admission.refusal, "Command " + command + " not allowed by ACL");
                }
            }
        }
    }
    // Guards against a pass in which both sides refuse everything.
    EXPECT_GT(admitted, 0u);
}

TEST(CommandAccess, EveryGrantedCommandComesFromOneOfTheGrants) {
    const std::vector<DesktopCapability> grants = desktop_capabilities();
    std::set<std::string> union_of_grants;
    std::size_t entries = 0;
    std::size_t window_patterns = 0;
    std::size_t remote_patterns = 0;
    for (const DesktopCapability& grant : grants) {
        const std::set<std::string> commands = commands_of(grant);
        EXPECT_FALSE(commands.empty()) << grant.identifier;
        union_of_grants.insert(commands.begin(), commands.end());
        // Each command a grant gives becomes one entry per origin: one for local if set, plus one
        // per remote pattern. For example, a local grant with two remote patterns, three commands
        // and two windows adds 3×3 = 9 entries, 18 window patterns and 6 remote entries.
        const std::size_t origins = (grant.local ? 1 : 0) + grant.remote_urls.size();
        entries += commands.size() * origins;
        window_patterns += commands.size() * origins * grant.windows.size();
        remote_patterns += commands.size() * grant.remote_urls.size();
    }
    EXPECT_EQ(keys_of(shell_list()), union_of_grants);

    std::size_t listed_entries = 0;
    std::size_t listed_windows = 0;
    std::size_t listed_remote = 0;
    for (const auto& [key, list] : shell_list().allowed()) {
        listed_entries += list.size();
        for (const GrantEntry& entry : list) {
            listed_windows += entry.windows.size();
            listed_remote += entry.remote ? 1 : 0;
            // The shell's grants name windows only, so no entry carries a webview pattern.
            EXPECT_TRUE(entry.webviews.empty()) << key;
        }
    }
    EXPECT_EQ(listed_entries, entries);
    EXPECT_EQ(listed_windows, window_patterns);
    EXPECT_EQ(listed_remote, remote_patterns);
    EXPECT_TRUE(shell_list().denied().empty());

    // Every one of the shell's commands is granted; none of its deny-
    // permissions is.
    for (const std::string_view command : shell_command_names()) {
        EXPECT_TRUE(shell_list().allowed().contains(command)) << command;
    }
}

TEST(CommandAccess, ACommandOfTwoGrantsKeepsTheEarlierGrantsEntriesFirst) {
    const auto& entries = shell_list().allowed().at("plugin:window|is_maximized");
    std::vector<std::string> origins;
    // Local entries print as "local" and remote ones as their pattern text, so the order of
    // origins can be compared as strings.
    for (const GrantEntry& entry : entries) origins.push_back(entry.remote ? entry.remote->text() : "local");
    // The earlier grant's local entry and its three remote patterns come first, followed by the
    // later grant's local entry. Their window lists (two labels, then one) tell the two local
    // entries apart.
    EXPECT_EQ(origins, (std::vector<std::string>{"local", "http://127.0.0.1:19821/*", "http://localhost:19821/*",
                                                 "http://127.0.0.1:19821", "local"}));
    EXPECT_EQ(entries.front().windows.size(), 2u);
    EXPECT_EQ(entries.back().windows.size(), 1u);

    // Both local entries admit the shell's own page in main: the call goes
    // on with both, as it would with one.
    const Admission admission = shell_list().admit("plugin:window|is_maximized", caller("main", asset_url("/index.html")));
    ASSERT_TRUE(admission.allowed());
    // admit() returns every entry that matches, not only the first, so both local entries reach
    // the handler.
    EXPECT_EQ(admission.entries.size(), 2u);
}

TEST(CommandAccess, ThePartsExamplesHold) {
    struct Example {
        const char* command;
        const char* window;
        const char* address;
        bool allowed;
    };
    const std::string own = asset_url("/index.html");
    // Hand-checked cases for single grants. For example, quick-chat may drag its window but not
    // confirm computer use from either origin, and plugin:app|version is admitted only from the
    // shell's own page.
    const Example examples[] = {
        {"zorla_save_text_export", "main", "http://127.0.0.1:19821/", true},
        {"plugin:event|listen", "main", "http://127.0.0.1:19821/", false},
        {"plugin:window|start_dragging", "quick-chat", "http://127.0.0.1:19821/", true},
        {"zorla_notification_test", "quick-chat", "http://127.0.0.1:19821/", true},
        {"zorla_confirm_computer_use", "quick-chat", "http://127.0.0.1:19821/", false},
        {"zorla_confirm_computer_use", "quick-chat", own.c_str(), false},
        {"zorla_titlebar_double_click", "main", "http://localhost:19830/", true},
        {"plugin:window|start_dragging", "main", "http://localhost:19830/", false},
        {"plugin:app|version", "main", "http://localhost:19830/", false},
        {"plugin:app|version", "main", own.c_str(), true},
        {"zorla_refresh_quick_chat", "quick-chat", "http://127.0.0.1:19821/", false},
        {"zorla_refresh_quick_chat", "main", "http://127.0.0.1:19821/", true},
        {"zorla_save_text_export", "quick-chat", own.c_str(), false},
        {"plugin:window|set_title", "main", own.c_str(), false},
        {"plugin:window|close", "main", own.c_str(), false},
        {"plugin:app|app_hide", "main", own.c_str(), false},
        {"plugin:deep-link|get_current", "main", own.c_str(), false},
        {"plugin:opener|open_url", "main", own.c_str(), false},
        // Granted though not routed: the access list admits them; the
        // router declines them afterwards.
        {"zorla_system_reset_status", "main", "http://127.0.0.1:19821/", true},
        {"zorla_restart_after_system_reset", "main", own.c_str(), true},
    };
    for (const Example& example : examples) {
        const Admission admission = shell_list().admit(example.command, caller(example.window, example.address));
        EXPECT_EQ(admission.allowed(), example.allowed)
            << example.command << " in " << example.window << " from " << example.address;
    }
}

TEST(CommandAccess, OnlyTheTopLevelPageSpeaksForItsOrigin) {
    const std::string own = asset_url("/index.html");
    for (const char* address : {own.c_str(), "http://127.0.0.1:19821/"}) {
        CommandCaller call = caller("main", address);
        ASSERT_TRUE(shell_list().admit("zorla_notification_test", call).allowed()) << address;
        // Same window, same address and same command; only the frame kind changes, and a sub-frame
        // is refused with the usual refusal text.
        call.frame = FrameKind::sub;
        const Admission admission = shell_list().admit("zorla_notification_test", call);
        EXPECT_FALSE(admission.allowed()) << address;
        EXPECT_EQ(admission.refusal, "Command zorla_notification_test not allowed by ACL");
    }
}

TEST(CommandAccess, WebViewPatternsAdmitByTheWebViewsLabel) {
    const std::vector<DesktopCapability> grants = {
        {"panel", {}, {"panel-*"}, false, {"http://localhost:*/*"}, {"allow-zorla-notification-test"}},
    };
    const CommandAccessList list = resolved(grants);
    // The second caller field is the webview label: "panel-left" matches even though the window is
    // "main".
    EXPECT_TRUE(list.admit("zorla_notification_test", {"main", "panel-left", FrameKind::main, "http://localhost:5/"})
                    .allowed());
    // With the labels swapped, the window label matching "panel-*" does not count and the webview
    // "main" doesn't match, so the call is refused.
    EXPECT_FALSE(list.admit("zorla_notification_test", {"panel-left", "main", FrameKind::main, "http://localhost:5/"})
                     .allowed());
    // The grant's local flag is false, so the shell's own page is refused even from the matching
    // webview.
    EXPECT_FALSE(list.admit("zorla_notification_test", {"main", "panel-left", FrameKind::main, asset_url("/index.html")})
                     .allowed());
}

TEST(CommandAccess, ADeniedCommandIsRefusedWhereverItsDenialReaches) {
    const std::vector<DesktopCapability> grants = {
        {"all", {"*"}, {}, true, {"http://localhost:*/*"}, {"allow-zorla-quit-for-update"}},
        {"not-here", {"quick-?hat"}, {}, false, {"http://localhost:*/*"}, {"deny-zorla-quit-for-update"}},
    };
    const CommandAccessList list = resolved(grants);
    // Only one command is denied, whatever the number of grants that mention it.
    EXPECT_EQ(list.denied().size(), 1u);
    EXPECT_TRUE(list.admit("zorla_quit_for_update", caller("main", "http://localhost/")).allowed());
    // The denial does not reach the shell's local page, so the allow grant still admits the call
    // there.
    EXPECT_TRUE(list.admit("zorla_quit_for_update", caller("quick-chat", asset_url("/index.html"))).allowed());
    const Admission refused = list.admit("zorla_quit_for_update", caller("quick-chat", "http://localhost/"));
    EXPECT_FALSE(refused.allowed());
    EXPECT_EQ(refused.refusal, "Command zorla_quit_for_update not allowed by ACL");
}

TEST(CommandAccess, ResolvingFailsOnGrantsThatCannotMeanWhatTheySay) {
    struct Broken {
        DesktopCapability grant;
        const char* message;
    };
    // Each message starts with the grant's identifier. A bare permission name is looked up in the
    // app's own manifest, which has no default set. Two-part identifiers such as "core:window" are
    // refused as malformed. A ':' in a URL path, bracket classes in labels and empty labels are
    // refused.
    const Broken cases[] = {
        {{"g", {"main"}, {}, true, {}, {"allow-zorla-fly"}}, "grant \"g\": unknown permission \"allow-zorla-fly\""},
        {{"g", {"main"}, {}, true, {}, {"core:window:allow-fly"}},
         "grant \"g\": unknown permission \"core:window:allow-fly\""},
        {{"g", {"main"}, {}, true, {}, {"core:sky:default"}}, "grant \"g\": no permission manifest \"core:sky\""},
        {{"g", {"main"}, {}, true, {}, {"core:window"}}, "grant \"g\": invalid permission identifier \"core:window\""},
        {{"g", {"main"}, {}, true, {}, {"default"}}, "grant \"g\": \"__app-acl__\" has no default permission set"},
        {{"g", {"main"}, {}, true, {"http://localhost:*/:id"}, {"allow-zorla-notification-test"}},
         "grant \"g\": invalid URL pattern \"http://localhost:*/:id\": unsupported character ':' in the path"},
        {{"g", {"main", "[ab]"}, {}, true, {}, {"allow-zorla-notification-test"}},
         "grant \"g\": unsupported label pattern \"[ab]\""},
        {{"g", {""}, {}, true, {}, {"allow-zorla-notification-test"}}, "grant \"g\": empty label pattern"},
    };
    for (const Broken& c : cases) {
        const std::vector<DesktopCapability> grants = {c.grant};
        auto list = CommandAccessList::resolve(build_permission_manifests(), grants);
        // ASSERT so error() is never read from a list that resolved.
        ASSERT_FALSE(list.ok()) << c.message;
        EXPECT_EQ(list.error().to_string(), c.message);
    }
}

TEST(CommandAccess, TheBridgeReachesNoHandlerForARefusedCall) {
    std::vector<std::string> routed;
    std::vector<std::string> rejected;
    // The route receives the command and the entries that admitted it. Its return value says
    // whether a handler exists for the command.
    const CommandRoute route = [&](std::string_view command, std::span<const GrantEntry* const> admitted) {
        EXPECT_FALSE(admitted.empty());
        routed.emplace_back(command);
        // Pretends no handler exists for this one command, so the unknown_command path can be
        // tested.
        return command != "zorla_system_reset_status";
    };
    const auto reject = [&](std::string text) { rejected.push_back(std::move(text)); };

    EXPECT_EQ(dispatch_command_call(shell_list(), "zorla_set_attention_badge", caller("quick-chat", "http://127.0.0.1:19821/"),
                                    route, reject),
              DispatchOutcome::refused);
    EXPECT_TRUE(routed.empty());
    // A refused call is reported through reject and never reaches the route.
    EXPECT_EQ(rejected, std::vector<std::string>{"Command zorla_set_attention_badge not allowed by ACL"});

    EXPECT_EQ(dispatch_command_call(shell_list(), "zorla_set_attention_badge", caller("main", "http://127.0.0.1:19821/"),
                                    route, reject),
              DispatchOutcome::routed);
    EXPECT_EQ(dispatch_command_call(shell_list(), "zorla_system_reset_status", caller("main", "http://127.0.0.1:19821/"),
                                    route, reject),
              DispatchOutcome::unknown_command);
    // The route is called for the admitted command that has no handler; the "not found" rejection
    // comes after the route declines it.
    EXPECT_EQ(routed, (std::vector<std::string>{"zorla_set_attention_badge", "zorla_system_reset_status"}));
    // The not-found text starts with a lowercase "command", unlike the capitalised ACL refusal.
    EXPECT_EQ(rejected.back(), "command zorla_system_reset_status not found");
}

TEST(CommandAccess, ListsItselfAsJson) {
    const nlohmann::json json = shell_list().to_json();
    ASSERT_EQ(json.at("allowed").size(), shell_list().allowed().size());
    EXPECT_TRUE(json.at("denied").empty());
    // Entries are listed in grant order: the local entry first, then each remote pattern, each
    // with its window labels and an empty webview list.
    EXPECT_EQ(json.at("allowed").at("zorla_notification_test"),
              nlohmann::json::parse(R"([
                {"origin": "local", "windows": ["main", "quick-chat"], "webviews": []},
                {"origin": "http://127.0.0.1:*/*", "windows": ["main", "quick-chat"], "webviews": []},
                {"origin": "http://localhost:*/*", "windows": ["main", "quick-chat"], "webviews": []}])"));
}

}  // namespace
}  // namespace zorla::desktop::manifest
