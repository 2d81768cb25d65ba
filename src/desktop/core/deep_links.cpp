/*
 * Turns template links of the shell's scheme into web UI routes and opens them. `deep_link_route`
 * is the only parser. It checks the length, refuses fragments, matches one of two fixed prefixes,
 * then checks each key=value pair against the shape for its key before it builds the route.
 * `route_first_deep_link` opens the first link that yields a route and then stops. The deep-link
 * event feeds it URLs after parsing and reserialising each one, and a second launch feeds it its
 * raw arguments.
 */
#include "desktop/core/deep_links.hpp"

#include <algorithm>
#include <array>

#include "desktop/core/navigation.hpp"
#include "json/record.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace zorla::desktop::core {

namespace {

constexpr std::size_t k_longest_link = 512;

// Applies `accept` to every byte, and an empty text passes, so each caller that needs content
// checks the size itself.
bool all_of(std::string_view text, bool (*accept)(char)) { return std::all_of(text.begin(), text.end(), accept); }

bool is_lower_alphanumeric(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// The enumerators index both the `values` array and `k_names`, so `key_count` must stay last and
// the names in `key_of` must keep this order.
enum Key : std::size_t { id, version, sha256, attribution, key_count };

// Shape check for one key. For version, "0070" passes because it is four digits with a non-zero
// among them, "000" fails the non-zero test and "" fails the empty test.
bool value_fits(Key key, std::string_view value) {
    switch (key) {
    case id: return value.size() == 12 && all_of(value, is_lower_alphanumeric);
    case version:
        // Requiring a non-zero digit means `find_first_not_of('0')` cannot return npos when
        // `deep_link_route` later strips the leading zeros.
        return !value.empty() && value.size() <= 7 && all_of(value, is_digit) &&
               value.find_first_not_of('0') != std::string_view::npos;
    case sha256: return value.size() == 64 && all_of(value, is_lower_hex);
    case attribution: return value.size() == 20 && all_of(value, is_lower_alphanumeric);
    case key_count: break;
    }
    return false;
}

// Exact, case-sensitive match, so "ID" or "id " gives nothing and the whole link is refused.
std::optional<Key> key_of(std::string_view name) {
    static constexpr std::array<std::string_view, key_count> k_names = {"id", "version", "sha256", "attribution"};
    for (std::size_t i = 0; i < k_names.size(); ++i) {
        if (k_names[i] == name) return static_cast<Key>(i);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> deep_link_route(std::string_view link) {
    const std::string_view text = util::trim(link);
    // The limit is checked after trimming, so white space around the link does not count toward
    // it.
    if (text.size() > k_longest_link) return std::nullopt;
    if (text.find('#') != std::string_view::npos) return std::nullopt;
    constexpr std::string_view k_agent_prefix = "zorla://app/v1/agent-template?";
    constexpr std::string_view k_team_prefix = "zorla://app/v1/team-template?";
    std::string_view kind;
    std::string_view query;
    // Both prefixes end in "?", so a link that has no query at all does not match either one.
    if (text.starts_with(k_agent_prefix)) {
        kind = "agents";
        query = text.substr(k_agent_prefix.size());
    } else if (text.starts_with(k_team_prefix)) {
        kind = "teams";
        query = text.substr(k_team_prefix.size());
    } else {
        return std::nullopt;
    }
    // One slot per key. A filled slot means the key has already been seen, and that is how a
    // repeated key is refused.
    std::array<std::optional<std::string_view>, key_count> values;
    // Walks the pairs from left to right. Any bad pair (no '=', an unknown key, a bad value or a
    // repeat) rejects the whole link instead of being skipped. An empty query, "&&" or a trailing
    // "&" gives an empty pair with no '=', so each of these fails too.
    for (;;) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos) return std::nullopt;
        const auto key = key_of(pair.substr(0, equals));
        if (!key) return std::nullopt;
        // The value is everything after the first '='. "id=a=b" gives "a=b", which no shape
        // accepts.
        const std::string_view value = pair.substr(equals + 1);
        if (!value_fits(*key, value) || values[*key]) return std::nullopt;
        values[*key] = value;
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    // Only the id is required. The other keys only add query parameters.
    if (!values[id]) return std::nullopt;
    std::string route = "/marketplace/";
    route += kind;
    route += '/';
    route += *values[id];
    // The separator starts as '?' and the lambda switches it to '&' after the first append. So
    // "id=abc123def456&sha256=…" becomes "/marketplace/agents/abc123def456?sha256=…", and an id
    // alone gives no query.
    char separator = '?';
    const auto append = [&](std::string_view name, std::string_view value) {
        route += separator;
        route += name;
        route += '=';
        route += value;
        separator = '&';
    };
    // The leading zeros are dropped, so "version=0070" is routed as "version=70".
    if (values[version]) append("version", values[version]->substr(values[version]->find_first_not_of('0')));
    if (values[sha256]) append("sha256", *values[sha256]);
    if (values[attribution]) append("attribution", *values[attribution]);
    return route;
}

// Links that give no route are skipped silently, and an empty list opens nothing.
void route_first_deep_link(Shell& shell, const std::vector<std::string>& links) {
    for (const std::string& link : links) {
        if (auto route = deep_link_route(link)) {
            open_route_in_main_window(shell, std::move(*route));
            return;
        }
    }
}

void on_deep_link_event(Shell& shell, std::string_view payload) {
    auto texts = json::read_document<std::vector<std::string>>(payload);
    if (!texts.ok()) return;
    std::vector<std::string> links;
    links.reserve(texts->size());
    for (const std::string& text : *texts) {
        auto url = util::parse_url(text);
        // A single element that does not parse as a URL drops the whole event, not only that
        // element.
        if (!url.ok()) return;
        // `deep_link_route` sees the serialiser's form of the URL, so the prefix match applies to
        // that text rather than to the payload text.
        links.push_back(util::serialize_url(*url));
    }
    route_first_deep_link(shell, links);
}

void on_second_instance(const ShellRef& shell, const std::vector<std::string>& arguments,
                        std::string_view /*working_folder*/) {
    // `arguments[0]` is the program path, so this case is exactly one user argument.
    if (arguments.size() == 2) {
        auto url = util::parse_url(arguments[1]);
        if (url.ok() && url->scheme == k_deep_link_scheme) {
            // The extension announces the link as an event, which arrives
            // after this callback like any other event.
            std::vector<std::string> announced{util::serialize_url(*url)};
            // The lambda captures the `ShellRef` and the link by value, so the posted task has
            // both when it runs later on the main thread.
            best_effort(shell->ui().post_to_main_thread(
                [shell, announced = std::move(announced)] { route_first_deep_link(*shell, announced); }));
        }
    }
    // Every argument is tried, including the program path at index 0, which cannot match either
    // prefix.
    route_first_deep_link(*shell, arguments);
    // The main window is brought forward whether or not any argument gave a route.
    show_main_window(*shell);
}

}  // namespace zorla::desktop::core
