/*
 * Turns grants into a command access list and decides, per call, whether a page may run a command.
 * resolve takes each grant and builds its entries: one for local pages when the grant is local,
 * and one per remote URL pattern, each with the grant's window and web view label patterns. It
 * then expands every permission identifier into allowed and denied commands and files the entries
 * under each command's key. admit checks a caller: only a page's main frame with a local or remote
 * address can pass, any matching denied entry refuses, and otherwise the matching allowed entries
 * are returned. dispatch_command_call joins admission and routing and reports failures through a
 * callback.
 */
#include "desktop/manifest/command_access.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "desktop/manifest/wildcard.hpp"

namespace zorla::desktop::manifest {

namespace {

constexpr std::string_view k_plugin_key_prefix = "plugin:";

/// The commands a permission identifier grants (allowed) and refuses
/// (denied), from the manifest it names.
struct GrantedCommands {
    std::string plugin;  // empty for the shell's own commands
    std::vector<std::string> allowed;
    std::vector<std::string> denied;
};

void add_permission(const CommandPermission& permission, GrantedCommands& granted) {
    granted.allowed.insert(granted.allowed.end(), permission.commands_allowed.begin(),
                           permission.commands_allowed.end());
    granted.denied.insert(granted.denied.end(), permission.commands_denied.begin(), permission.commands_denied.end());
}

Result<GrantedCommands> resolve_permission(const PermissionManifests& manifests, std::string_view identifier) {
    std::string_view manifest_key = k_app_manifest_key;
    std::string_view name = identifier;
    GrantedCommands granted;
    // With the prefix, the identifier names a plugin's manifest: the manifest key runs up to the
    // first colon after the prefix, the permission name is what follows, and the plugin is the key
    // without the prefix. Without it, the whole identifier is a permission of the shell's own
    // manifest.
    if (identifier.starts_with(k_core_prefix)) {
        const std::size_t colon = identifier.find(':', k_core_prefix.size());
        if (colon == std::string_view::npos) {
            return Error::message("invalid permission identifier \"" + std::string(identifier) + "\"");
        }
        manifest_key = identifier.substr(0, colon);
        name = identifier.substr(colon + 1);
        granted.plugin = std::string(manifest_key.substr(k_core_prefix.size()));
    }
    const auto manifest = manifests.find(manifest_key);
    if (manifest == manifests.end()) {
        return Error::message("no permission manifest \"" + std::string(manifest_key) + "\"");
    }
    // The default set name expands to every member of the manifest's default set; one unknown
    // member fails the whole identifier.
    if (name == k_default_set) {
        if (!manifest->second.default_set) {
            return Error::message("\"" + std::string(manifest_key) + "\" has no default permission set");
        }
        for (const std::string& member : *manifest->second.default_set) {
            const auto permission = manifest->second.permissions.find(member);
            if (permission == manifest->second.permissions.end()) {
                return Error::message("the default set of \"" + std::string(manifest_key) +
                                      "\" names an unknown permission \"" + member + "\"");
            }
            // Commands are appended as they come, so a command in two members appears twice here;
            // add_entries drops the repeat.
            add_permission(permission->second, granted);
        }
        return granted;
    }
    const auto permission = manifest->second.permissions.find(name);
    if (permission == manifest->second.permissions.end()) {
        return Error::message("unknown permission \"" + std::string(identifier) + "\"");
    }
    add_permission(permission->second, granted);
    return granted;
}

std::string command_key(const std::string& plugin, const std::string& command) {
    // Shell commands keep their bare name, while plugin commands become
    // "plugin:<plugin>|<command>": plugin "fs" and command "read" give "plugin:fs|read". admit
    // looks commands up by this key, so callers must pass it in the same form.
    if (plugin.empty()) return command;
    return std::string(k_plugin_key_prefix) + plugin + "|" + command;
}

Result<std::vector<LabelPattern>> parse_labels(const std::vector<std::string>& texts) {
    std::vector<LabelPattern> patterns;
    for (const std::string& text : texts) {
        auto pattern = LabelPattern::parse(text);
        if (!pattern.ok()) return std::move(pattern).error();
        patterns.push_back(std::move(*pattern));
    }
    return patterns;
}

/// The entries one grant gives each of its commands.
Result<std::vector<GrantEntry>> grant_entries(const DesktopCapability& grant) {
    // Both label lists are parsed before any entry is made, so one bad pattern fails the whole
    // grant.
    auto windows = parse_labels(grant.windows);
    if (!windows.ok()) return std::move(windows).error();
    auto webviews = parse_labels(grant.webviews);
    if (!webviews.ok()) return std::move(webviews).error();
    std::vector<GrantEntry> entries;
    // A grant that is neither local nor lists remote URLs yields no entries, so its commands get
    // keys with empty entry lists, which admit refuses.
    if (grant.local) entries.push_back(GrantEntry{std::nullopt, *windows, *webviews});
    for (const std::string& text : grant.remote_urls) {
        auto pattern = UrlPattern::parse(text);
        if (!pattern.ok()) return std::move(pattern).error();
        entries.push_back(GrantEntry{std::move(*pattern), *windows, *webviews});
    }
    return entries;
}

void add_entries(CommandAccessList::Entries& list, std::vector<std::string>& seen, const std::string& key,
                 const std::vector<GrantEntry>& entries) {
    // A command that two permissions of one grant name gets the grant's
    // entries once.
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) return;
    // seen lives for one grant only, so a command named by two grants gets both grants' entries;
    // allowed and denied keep separate seen lists.
    seen.push_back(key);
    auto& target = list[key];
    target.insert(target.end(), entries.begin(), entries.end());
}

nlohmann::json entries_json(const std::vector<GrantEntry>& entries) {
    nlohmann::json out = nlohmann::json::array();
    for (const GrantEntry& entry : entries) {
        nlohmann::json windows = nlohmann::json::array();
        for (const LabelPattern& pattern : entry.windows) windows.push_back(pattern.text());
        nlohmann::json webviews = nlohmann::json::array();
        for (const LabelPattern& pattern : entry.webviews) webviews.push_back(pattern.text());
        out.push_back({{"origin", entry.remote ? entry.remote->text() : std::string("local")},
                       {"windows", std::move(windows)},
                       {"webviews", std::move(webviews)}});
    }
    return out;
}

}  // namespace

std::string asset_url(std::string_view path) {
    return std::string(k_asset_scheme) + "://" + std::string(k_asset_host) + std::string(path);
}

PageOrigin classify_page_address(std::string_view page_address) {
    PageOrigin origin;
    // An empty or unparsable address keeps the none kind, which admit always refuses.
    if (page_address.empty()) return origin;
    auto url = util::parse_url(page_address);
    if (!url.ok()) return origin;
    if (url->scheme == k_asset_scheme) {
        // An asset-scheme address is local only with exactly the asset host and no user, password
        // or port; any other asset-scheme address stays none rather than becoming remote.
        if (url->host == k_asset_host && url->username.empty() && url->password.empty() && !url->port) {
            origin.kind = PageOrigin::Kind::local;
        }
        return origin;
    }
    // An address with an opaque origin stays none; a remote one keeps its parsed URL for the
    // entries' URL patterns.
    if (util::url_origin(*url).opaque) return origin;
    origin.kind = PageOrigin::Kind::remote;
    origin.url = std::move(*url);
    return origin;
}

Result<LabelPattern> LabelPattern::parse(std::string_view text) {
    if (text.empty()) return Error::message("empty label pattern");
    // These characters are refused outright, so they never reach wildcard_match; the text is
    // otherwise stored as written.
    if (text.find_first_of("[]{}\\") != std::string_view::npos) {
        return Error::message("unsupported label pattern \"" + std::string(text) + "\"");
    }
    LabelPattern pattern;
    pattern.m_text = std::string(text);
    return pattern;
}

bool LabelPattern::matches(std::string_view label) const {
    return wildcard_match(m_text, label, QuestionMark::any_byte);
}

bool GrantEntry::admits(const PageOrigin& origin, const CommandCaller& caller) const {
    switch (origin.kind) {
    case PageOrigin::Kind::none:
        return false;
    case PageOrigin::Kind::local:
        // A local page passes only entries with no remote pattern, and a remote page only entries
        // whose pattern matches its URL.
        if (remote) return false;
        break;
    case PageOrigin::Kind::remote:
        if (!remote || !remote->matches(*origin.url)) return false;
        break;
    }
    const auto matches = [](const std::vector<LabelPattern>& patterns, std::string_view label) {
        return std::any_of(patterns.begin(), patterns.end(),
                           [&](const LabelPattern& pattern) { return pattern.matches(label); });
    };
    // Either label list may admit the caller; an entry with both lists empty admits no one.
    return matches(windows, caller.window_label) || matches(webviews, caller.webview_label);
}

std::string refusal_text(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
}

Result<CommandAccessList> CommandAccessList::resolve(const PermissionManifests& manifests,
                                                     std::span<const DesktopCapability> grants) {
    CommandAccessList list;
    for (const DesktopCapability& grant : grants) {
        const std::string context = "grant \"" + grant.identifier + "\"";
        auto entries = grant_entries(grant);
        if (!entries.ok()) return std::move(entries).context(context).error();
        std::vector<std::string> seen_allowed;
        std::vector<std::string> seen_denied;
        for (const std::string& identifier : grant.permissions) {
            auto granted = resolve_permission(manifests, identifier);
            if (!granted.ok()) return std::move(granted).context(context).error();
            for (const std::string& command : granted->allowed) {
                add_entries(list.m_allowed, seen_allowed, command_key(granted->plugin, command), *entries);
            }
            for (const std::string& command : granted->denied) {
                add_entries(list.m_denied, seen_denied, command_key(granted->plugin, command), *entries);
            }
        }
    }
    return list;
}

Admission CommandAccessList::admit(std::string_view command, const CommandCaller& caller) const {
    Admission admission;
    const auto refuse = [&] {
        admission.entries.clear();
        admission.refusal = refusal_text(command);
        return admission;
    };
    // A frame inside the page may come from anywhere; only the page itself
    // speaks for its origin.
    if (caller.frame != FrameKind::main) return refuse();
    const PageOrigin origin = classify_page_address(caller.page_address);
    if (origin.kind == PageOrigin::Kind::none) return refuse();

    // Denials come first: one matching denied entry refuses the call even when an allowed entry
    // also matches the same caller.
    if (const auto denied = m_denied.find(command); denied != m_denied.end()) {
        for (const GrantEntry& entry : denied->second) {
            if (entry.admits(origin, caller)) return refuse();
        }
    }
    const auto allowed = m_allowed.find(command);
    if (allowed == m_allowed.end()) return refuse();
    // Every admitting entry is kept, not just the first; they point into m_allowed, so they stay
    // valid only while this list is alive and unchanged.
    for (const GrantEntry& entry : allowed->second) {
        if (entry.admits(origin, caller)) admission.entries.push_back(&entry);
    }
    if (admission.entries.empty()) return refuse();
    return admission;
}

nlohmann::json CommandAccessList::to_json() const {
    nlohmann::json allowed = nlohmann::json::object();
    for (const auto& [key, entries] : m_allowed) allowed[key] = entries_json(entries);
    nlohmann::json denied = nlohmann::json::object();
    for (const auto& [key, entries] : m_denied) denied[key] = entries_json(entries);
    return {{"allowed", std::move(allowed)}, {"denied", std::move(denied)}};
}

DispatchOutcome dispatch_command_call(const CommandAccessList& access, std::string_view command,
                                      const CommandCaller& caller, const CommandRoute& route,
                                      const std::function<void(std::string)>& reject) {
    const Admission admission = access.admit(command, caller);
    // A refused call reaches reject with the access list's text and is never routed.
    if (!admission.allowed()) {
        reject(admission.refusal);
        return DispatchOutcome::refused;
    }
    // Routing receives the admitting entries; a false return is reported as an unknown command.
    // reject is called at most once per call, and not at all when the call is routed.
    if (!route(command, admission.entries)) {
        reject("command " + std::string(command) + " not found");
        return DispatchOutcome::unknown_command;
    }
    return DispatchOutcome::routed;
}

}  // namespace zorla::desktop::manifest
