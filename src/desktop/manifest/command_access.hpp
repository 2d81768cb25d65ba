#pragma once

// The access list that decides which page may call which command of the
// shell. It is resolved once at start from the grants and the permission
// manifests (permissions.hpp) and never changes; the command bridge asks it
// about every call before any handler runs, and a call it does not admit
// fails in the page with "Command <command> not allowed by ACL".
//
// Command keys: a plug-in command is "plugin:<plug-in>|<command>" (the
// plug-in name without "core:"), one of the shell's own is its bare name.

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "desktop/manifest/permissions.hpp"
#include "desktop/manifest/url_pattern.hpp"
#include "util/error.hpp"
#include "util/url.hpp"

namespace zorla::desktop::manifest {

/// The scheme and host under which the shell serves its embedded front end
/// to its own web views: "zorla-asset://localhost/index.html". Pages there
/// are the shell's own (local) pages. (The `zorla` scheme is the deep-link
/// scheme and is never served.)
inline constexpr std::string_view k_asset_scheme = "zorla-asset";
inline constexpr std::string_view k_asset_host = "localhost";

/// The address of an embedded file ("/index.html") under the asset scheme.
std::string asset_url(std::string_view path);

/// Whether a call comes from the top-level page of its web view or from a
/// frame inside it.
enum class FrameKind { main, sub };

/// Who calls a command, as the web engine reports it. None of it may come
/// from text the page supplies: the labels are those the shell gave the
/// window and the web view, and `page_address` is the engine's current
/// address of the calling page.
struct CommandCaller {
    std::string_view window_label;
    std::string_view webview_label;
    FrameKind frame = FrameKind::main;
    std::string_view page_address;
};

/// How the access list sees a calling page: one of the shell's own pages, a
/// page with a (scheme, host, port) origin, or one without such an origin
/// (an unreadable address, "about:blank", "data:", a file), which is
/// admitted nowhere.
struct PageOrigin {
    enum class Kind { local, remote, none };
    Kind kind = Kind::none;
    /// The parsed address; set for `remote`.
    std::optional<util::Url> url;
};

PageOrigin classify_page_address(std::string_view page_address);

/// A window or web-view label pattern: "*" stands for any run of
/// characters and "?" for one; anything else for itself.
class LabelPattern {
public:
    /// Fails for an empty pattern and for the glob syntax this list does not
    /// support ("[", "]", "{", "}", "\\").
    static Result<LabelPattern> parse(std::string_view text);
    bool matches(std::string_view label) const;
    const std::string& text() const { return m_text; }

private:
    std::string m_text;
};

/// One way a command is granted: to the pages of one origin (the shell's own
/// pages when `remote` is absent) in the windows (or web views) matching
/// the patterns. No entry carries a scope.
struct GrantEntry {
    std::optional<UrlPattern> remote;
    std::vector<LabelPattern> windows;
    std::vector<LabelPattern> webviews;

    bool admits(const PageOrigin& origin, const CommandCaller& caller) const;
};

/// The outcome of one access test: the entries that admit the call (they go
/// with it to the handler), or the refusal text.
struct Admission {
    std::vector<const GrantEntry*> entries;
    std::string refusal;

    bool allowed() const { return !entries.empty(); }
};

/// "Command " + command + " not allowed by ACL".
std::string refusal_text(std::string_view command);

class CommandAccessList {
public:
    using Entries = std::map<std::string, std::vector<GrantEntry>, std::less<>>;

    /// Resolves the grants against the manifests: each granted permission
    /// (or default set) gives each of its commands one entry per origin of
    /// the grant, the shell's own pages first, then the remote patterns in
    /// order, each with the grant's window and web-view patterns. Every
    /// pattern is parsed here, once. Fails, naming the grant, for a
    /// permission or set that no manifest defines, and for a pattern that
    /// does not parse.
    static Result<CommandAccessList> resolve(const PermissionManifests& manifests,
                                            std::span<const DesktopCapability> grants);

    /// The access test of one call. Refused: a call from a frame inside the
    /// page, a page without an origin, a command on the denied list for the
    /// caller, a command not in the list, and one no entry of which admits
    /// the calling page's origin and window (or web view). Never changes
    /// anything; safe to call from any thread.
    Admission admit(std::string_view command, const CommandCaller& caller) const;

    const Entries& allowed() const { return m_allowed; }
    /// Always empty for the shell's grants, which name no deny- permission.
    const Entries& denied() const { return m_denied; }

    /// The list as JSON: {"allowed": {key: [entry, ...]}, "denied": {...}},
    /// each entry {"origin": "local" or the remote pattern text, "windows":
    /// [...], "webviews": [...]}.
    nlohmann::json to_json() const;

private:
    Entries m_allowed;
    Entries m_denied;
};

/// What the command bridge does with a call: the access test first; then,
/// only for an admitted call, `route` with the admitting entries. A refused
/// call is answered through `reject` with the refusal text and reaches no
/// handler; a call that `route` declines (returns false) is answered with
/// "command <command> not found".
enum class DispatchOutcome { refused, routed, unknown_command };
using CommandRoute = std::function<bool(std::string_view command, std::span<const GrantEntry* const> admitted)>;
DispatchOutcome dispatch_command_call(const CommandAccessList& access, std::string_view command,
                                      const CommandCaller& caller, const CommandRoute& route,
                                      const std::function<void(std::string)>& reject);

}  // namespace zorla::desktop::manifest
