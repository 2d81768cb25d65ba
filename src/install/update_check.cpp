/*
 * Finds the newest allowed release for an update channel and turns the outcome into a snapshot.
 * `run_update_check` calls `check_for_updates`, which reads the update-source setting from the
 * environment. That setting picks the product release service's manifest
 * (`read_product_manifest`), the GitHub releases listing (`check_code_host`), or the service first
 * with a fallback to GitHub. Each path creates its own HTTP client and goes through `fetch`, which
 * reduces every exchange to an `Exchange` whose `end` says how far the answer got. The GitHub path
 * reuses its client to fetch the release's checksum file, decoded to UTF-8 by `decode_text_body`.
 * No state outlives a call.
 */
#include "install/update_check.hpp"

#include <algorithm>
#include <compare>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "install/release_assets.hpp"
#include "install/release_manifest.hpp"
#include "install/release_versions.hpp"
#include "platform/http_client.hpp"
#include "records/release_feed.hpp"
#include "state/layout.hpp"
#include "util/text.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"
#include "version.hpp"

namespace zorla::install {

namespace {

constexpr std::string_view k_own_version = k_product_version;
// Built by literal concatenation with the version macro, so the User-Agent is fixed at compile
// time.
constexpr const char* k_user_agent = "varnholt-zorla/" ZORLA_VERSION;
// Passed as `max_redirects` for both paths; it takes effect only where the client is told to
// follow redirects.
constexpr long k_most_redirects = 10;

// Returned without any network access when GitHub is forced as the source and the channel is
// nightly.
constexpr std::string_view k_nightly_needs_release_api =
    "Nightly updates require Zorla's release API; GitHub's moving nightly tag does not supply a versioned "
    "installer manifest.";
constexpr std::string_view k_manifest_too_large = "Zorla release metadata is too large";
constexpr std::string_view k_parse_listing = "parse GitHub releases";

std::string status_failure(long status) { return "Zorla release service returned HTTP " + std::to_string(status); }

std::string listing_status_failure(long status, std::string_view repository) {
    return "GitHub releases returned HTTP " + std::to_string(status) + " for " + std::string(repository);
}

// Used when the listing parsed but no release in it matches the channel.
std::string no_release_failure(std::string_view channel, std::string_view repository) {
    return "no " + std::string(channel) + " release published for " + std::string(repository);
}

std::string answer_limit_failure(std::size_t limit) {
    return "HTTP response body exceeds " + std::to_string(limit) + " bytes";
}

// Only 200..299 counts; a 3xx that reaches a caller is treated as a failure status.
bool is_success_status(long status) { return status >= 200 && status <= 299; }

/// "auto" when unset or not UTF-8; otherwise exactly as given.
std::string update_source() {
    const char* value = std::getenv(k_update_source_variable.data());
    if (value == nullptr) return "auto";
    std::string text(value);
    if (!util::is_valid_utf8(text)) return "auto";
    return text;
}

/// The address as a URL-parsing client sends it: characters a request line
/// cannot carry (spaces, controls, non-ASCII) percent-encoded.
Result<std::string> request_address(std::string_view address) {
    auto url = util::parse_url(address);
    if (!url) return std::move(url).error();
    return util::serialize_url(*url);
}

// ---------------------------------------------------------------------------
// One HTTP client per path and check.

/// How an exchange ended.
enum class ExchangeEnd {
    /// A whole answer: `status` and (for 2xx) `body` hold it. The body of
    /// any other status is not read.
    answered,
    /// No answer head arrived (connection failure, time-out, refused
    /// redirect); `failure` says why.
    not_sent,
    /// A 2xx head arrived but its body could not be read; `failure` says why.
    body_unread,
    /// A 2xx body would have exceeded the client's limit; reading stopped
    /// before the piece that crossed it.
    too_large,
};

// The outcome of one GET, built only by `fetch`; callers branch on `end` first and read the other
// fields by it.
struct Exchange {
    ExchangeEnd end = ExchangeEnd::not_sent;
    // Stays 0 when the request could not be sent at all.
    long status = 0;
    std::string body;
    /// The Content-Type of the final answer.
    std::optional<std::string> content_type;
    // Empty for `answered` and for `too_large`; set for the other ends.
    std::string failure;
};

/// The client settings of a path: its time-outs, redirect rule and body
/// limit; only 2xx bodies are received.
platform::HttpOptions client_options(platform::HttpRedirects redirects, std::chrono::milliseconds connect_timeout,
                                     std::chrono::milliseconds total_timeout, std::size_t body_limit) {
    // `success_only` keeps error pages from being read or counted against `body_limit`.
    platform::HttpOptions options;
    options.total_timeout = total_timeout;
    options.connect_timeout = connect_timeout;
    options.redirects = redirects;
    options.max_redirects = k_most_redirects;
    options.bodies = platform::HttpBodies::success_only;
    options.body_limit = body_limit;
    options.user_agent = std::string(k_user_agent);
    return options;
}

/// One GET of `address` (already in request form), with nothing beyond the
/// User-Agent that HTTP itself does not need. Blocks until the exchange
/// ends, at most the total time-out.
Exchange fetch(platform::HttpClient& client, const platform::HttpOptions& options, const std::string& address) {
    platform::HttpRequest request;
    request.url = address;
    // Drops the client's default Accept header, so the request carries nothing but the User-Agent
    // beyond what HTTP needs.
    request.omitted_headers = {"Accept"};
    Exchange exchange;
    auto sent = client.send(request, options);
    // A send error means no answer at all: `end` keeps its default `not_sent` and status stays 0.
    if (!sent) {
        exchange.failure = sent.error().to_string();
        return exchange;
    }
    platform::HttpResponse& response = *sent;
    if (!response.failure) {
        exchange.end = ExchangeEnd::answered;
    } else if (response.failure->kind() == ErrorKind::too_large) {
        // A body over the limit follows a whole head; a head over it ends
        // the exchange like any failure before the answer.
        if (response.head_complete) {
            exchange.end = ExchangeEnd::too_large;
        } else {
            exchange.failure = response.failure->to_string();
        }
    } else {
        // A failure after a whole 2xx head means the body was being read, hence `body_unread`; a
        // failure on a non-2xx or partial head is treated as never answered.
        const bool body_started = response.head_complete && is_success_status(response.status);
        exchange.end = body_started ? ExchangeEnd::body_unread : ExchangeEnd::not_sent;
        exchange.failure = response.failure->to_string();
    }
    // Status, body and Content-Type are copied on every non-send-error path, so a partial body or
    // a failure status stays visible to the caller.
    exchange.status = response.status;
    exchange.body = std::move(response.body);
    if (const auto type = platform::find_http_header(response.headers, "content-type")) {
        exchange.content_type = std::string(*type);
    }
    return exchange;
}

// ---------------------------------------------------------------------------
// Text of a checksum file.


constexpr char32_t k_replacement = 0xFFFD;

// Takes two bytes per unit in the given order; for example, 0x41 0x00 little-endian gives U+0041.
// A high unit followed by a low unit joins into one scalar: 0xD83D and 0xDE00 give 0x10000 + (0x3D
// << 10) + 0x200 = 0x1F600. An unpaired high or low unit becomes U+FFFD, and a high unit whose
// partner is not low leaves that partner to be read on the next pass.
std::string decode_utf16(std::string_view bytes, bool little_endian) {
    std::string out;
    const auto unit_at = [&](std::size_t at) {
        const auto first = static_cast<unsigned char>(bytes[at]);
        const auto second = static_cast<unsigned char>(bytes[at + 1]);
        return static_cast<char32_t>(little_endian ? (second << 8) | first : (first << 8) | second);
    };
    std::size_t at = 0;
    while (at + 1 < bytes.size()) {
        const char32_t unit = unit_at(at);
        at += 2;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (at + 1 < bytes.size()) {
                const char32_t low = unit_at(at);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    at += 2;
                    util::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                    continue;
                }
            }
            util::append_utf8(out, k_replacement);
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            util::append_utf8(out, k_replacement);
        } else {
            util::append_utf8(out, unit);
        }
    }
    // An odd byte count leaves one byte that cannot form a unit; it becomes one U+FFFD.
    if (at < bytes.size()) util::append_utf8(out, k_replacement);  // a lone last byte
    return out;
}

// Each byte becomes one character, so the reserve is a lower bound on the UTF-8 size; only bytes
// 0x80..0x9F go through the table.
std::string decode_windows_1252(std::string_view bytes) {
    // 0x80..0x9F; the rest of the range is Latin-1 itself.
    static constexpr char16_t k_high[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
    };
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        util::append_utf8(out, byte >= 0x80 && byte <= 0x9F ? k_high[byte - 0x80] : byte);
    }
    return out;
}

enum class Charset { utf8, utf16le, utf16be, windows_1252 };

// Strips only spaces and tabs, the whitespace allowed around Content-Type parameters.
std::string_view trim_ascii(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

/// The charset parameter of a Content-Type value, lower-cased and unquoted.
std::optional<std::string> charset_parameter(std::string_view content_type) {
    // Skips the media type before the first ';'. Each pass cuts off one parameter and looks for
    // the next ';' before testing it, so `continue` still moves forward. For example, `text/plain;
    // Charset="UTF-16"` yields `utf-16`. Without a ';' or a charset parameter the result is none.
    std::size_t semicolon = content_type.find(';');
    while (semicolon != std::string_view::npos) {
        content_type.remove_prefix(semicolon + 1);
        semicolon = content_type.find(';');
        const std::string_view parameter = trim_ascii(content_type.substr(0, semicolon));
        const std::size_t equals = parameter.find('=');
        if (equals == std::string_view::npos) continue;
        if (util::ascii_lowercase(trim_ascii(parameter.substr(0, equals))) != "charset") continue;
        std::string_view value = trim_ascii(parameter.substr(equals + 1));
        // Removes one pair of surrounding quotes only; an inner escaped quote is left as it is.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return util::ascii_lowercase(trim_ascii(value));
    }
    return std::nullopt;
}

/// The encoding a charset label names, by the labels browsers accept;
/// UTF-8 for any label not known here.
Charset charset_of_label(std::string_view label) {
    // Labels are matched exactly against the already lower-cased text. A bare `utf-16` counts as
    // little-endian, and ASCII and Latin-1 labels decode as windows-1252.
    static constexpr std::string_view k_utf16le[] = {"utf-16le", "utf-16", "unicode", "unicode-1-1", "ucs-2",
                                                     "iso-10646-ucs-2", "csunicode", "unicodefeff"};
    static constexpr std::string_view k_utf16be[] = {"utf-16be", "unicodefffe"};
    static constexpr std::string_view k_latin[] = {
        "iso-8859-1", "iso8859-1",  "iso88591",  "iso_8859-1", "iso_8859-1:1987", "latin1",
        "l1",         "cp819",      "ibm819",    "csisolatin1", "iso-ir-100",     "us-ascii",
        "ascii",      "ansi_x3.4-1968", "windows-1252", "cp1252", "x-cp1252"};
    const auto in = [&](const auto& labels) {
        return std::find(std::begin(labels), std::end(labels), label) != std::end(labels);
    };
    if (in(k_utf16le)) return Charset::utf16le;
    if (in(k_utf16be)) return Charset::utf16be;
    if (in(k_latin)) return Charset::windows_1252;
    return Charset::utf8;
}

/// The first `count` characters (Unicode scalar values) of UTF-8 text.
std::string first_characters(std::string_view text, std::size_t count) {
    // Counts only bytes that are not UTF-8 continuation bytes (10xxxxxx), so a multi-byte
    // character is never split. For example, "aé b" with count 2 stops at the space and returns
    // "aé". Text shorter than `count` is returned whole.
    std::size_t seen = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const bool starts_character = (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
        if (!starts_character) continue;
        if (seen == count) return std::string(text.substr(0, at));
        ++seen;
    }
    return std::string(text);
}

// ---------------------------------------------------------------------------
// The two paths.

std::string manifest_address(std::string_view origin, std::string_view channel) {
    // The origin is appended as given, so a trailing '/' on it yields a doubled '/' in the path.
    std::string address(origin);
    address.append("/v1/releases/").append(channel).append("/manifest");
    return address;
}

Result<UpdateRelease> read_product_manifest(std::string_view channel, const std::string& address,
                                            const UpdateCheckTimeouts& timeouts) {
    // A fresh client per check; nothing is kept between checks.
    auto client = platform::HttpClient::create();
    if (!client) return std::move(client).error();
    // An address no request can carry is a request that cannot be sent.
    const auto target = request_address(address);
    // An address that cannot be parsed is reported as the service being unavailable, the same as a
    // failed connection, so `auto` mode can still fall back.
    if (!target) return unavailable_error();
    const Exchange exchange =
        fetch(*client,
              client_options(platform::HttpRedirects::report, timeouts.product_connect, timeouts.product_total,
                             k_manifest_limit),
              *target);
    if (exchange.end == ExchangeEnd::not_sent) return unavailable_error();
    const long status = exchange.status;
    // Not found, rate limiting and server errors count as temporary unavailability; any other
    // non-2xx status is a hard failure with its number. Status is checked before `too_large` and
    // `body_unread`, since both can only follow a 2xx head.
    if (status == 404 || status == 429 || (status >= 500 && status <= 599)) return unavailable_error();
    if (!is_success_status(status)) return Error::message(status_failure(status));
    // An oversized manifest is a hard failure, not unavailability, so `auto` does not fall back to
    // GitHub for it.
    if (exchange.end == ExchangeEnd::too_large) return Error::message(std::string(k_manifest_too_large));
    if (exchange.end == ExchangeEnd::body_unread) return unavailable_error();
    return validate_release_feed(exchange.body, channel);
}

/// The digests of a release's `checksums.txt`; empty when it has none or
/// it cannot be had.
ChecksumMap read_release_checksums(platform::HttpClient& client, const platform::HttpOptions& options,
                                   const records::GithubRelease& release, std::string_view repository) {
    // The asset name is matched case-insensitively, and only an asset whose URL passes
    // `is_official_asset_url` for this repository and tag is fetched.
    const auto listed = std::find_if(release.assets.begin(), release.assets.end(), [&](const auto& asset) {
        return util::ascii_lowercase(asset.name) == "checksums.txt" &&
               is_official_asset_url(repository, release.tag_name, asset);
    });
    if (listed == release.assets.end()) return {};
    const auto target = request_address(listed->browser_download_url);
    if (!target) return {};
    const Exchange exchange = fetch(client, options, *target);
    // Every failure here yields an empty map rather than an error, so a missing or unreachable
    // checksum file never fails the update check itself.
    if (exchange.end != ExchangeEnd::answered) return {};
    if (exchange.status >= 400 && exchange.status <= 599) return {};
    return parse_checksums(decode_text_body(exchange.body, exchange.content_type));
}

// Every failure is wrapped with the source `github:<repository>` and the listing address without
// its query, which end up in the snapshot.
UpdateCheckOutcome check_code_host(std::string_view channel, const UpdateCheckTimeouts& timeouts) {
    const std::string repository = update_repository();
    std::string source = "github:" + repository;
    std::string listing = code_host_api_origin() + "/repos/" + repository + "/releases";
    const auto failed = [&](Error error) { return DiscoveryError{source, listing, std::move(error)}; };

    auto client = platform::HttpClient::create();
    if (!client) return failed(std::move(client).error());
    const platform::HttpOptions options = client_options(platform::HttpRedirects::follow, timeouts.code_host_connect,
                                                         timeouts.code_host_total, k_code_host_answer_limit);
    // Only the first 30 releases of the listing are requested, so a channel whose newest release
    // is further down is reported as having none.
    const std::string queried = listing + "?per_page=30";
    const auto target = request_address(queried);
    if (!target) return failed(Error(target.error()).context("fetch " + queried));
    const Exchange exchange = fetch(*client, options, *target);
    switch (exchange.end) {
        case ExchangeEnd::not_sent:
            return failed(Error::message(exchange.failure).context("fetch " + queried));
        case ExchangeEnd::answered:
        case ExchangeEnd::too_large:
        case ExchangeEnd::body_unread:
            break;
    }
    // The status is tested before `too_large` and `body_unread`, so a non-2xx answer always
    // reports its HTTP code.
    if (!is_success_status(exchange.status)) {
        return failed(Error::message(listing_status_failure(exchange.status, repository)));
    }
    if (exchange.end == ExchangeEnd::too_large) {
        return failed(Error::message(answer_limit_failure(k_code_host_answer_limit)).context(std::string(k_parse_listing)));
    }
    if (exchange.end == ExchangeEnd::body_unread) {
        return failed(Error::message(exchange.failure).context(std::string(k_parse_listing)));
    }
    auto releases = records::parse_github_releases(exchange.body);
    if (!releases) return failed(std::move(releases).error().context(std::string(k_parse_listing)));

    // The listing's order decides, not the versions: the first release of
    // the channel is the one offered.
    const auto chosen = std::find_if(releases->begin(), releases->end(),
                                     [&](const auto& release) { return release_matches_channel(release, channel); });
    if (chosen == releases->end()) return failed(Error::message(no_release_failure(channel, repository)));

    // Uses the same client and options as the listing (following redirects, same limit and
    // time-outs).
    const ChecksumMap checksums = read_release_checksums(*client, options, *chosen, repository);
    UpdateRelease release;
    // The version comes from the tag name alone, not from the release title.
    release.version = release_version_from_tag(chosen->tag_name);
    release.release_url = chosen->html_url;
    // Release notes are cut to `k_release_notes_limit` characters without splitting a UTF-8
    // character; a release without a body gives empty notes.
    release.notes = first_characters(chosen->body.value_or(""), k_release_notes_limit);
    release.assets = select_release_assets(*chosen, repository, checksums);
    release.source = std::move(source);
    release.manifest_url = std::move(listing);
    return release;
}

}  // namespace

std::string code_host_api_origin() {
    // A set, non-empty variable replaces the built-in origin; an empty one is ignored.
    const char* value = std::getenv("VARNHOLT_ZORLA_CODE_HOST_API_ORIGIN");
    if (value != nullptr && *value != '\0') return value;
    return std::string(k_code_host_api_origin);
}

std::string decode_text_body(std::string_view body, std::optional<std::string_view> content_type) {
    // A leading byte-order mark decides the decoding and is stripped, ahead of any charset label
    // in the Content-Type. Without a mark, the label picks the decoding, and no label or an
    // unknown label falls back to lossy UTF-8.
    if (body.starts_with("\xEF\xBB\xBF")) return util::utf8_lossy(body.substr(3));
    if (body.starts_with("\xFF\xFE")) return decode_utf16(body.substr(2), true);
    if (body.starts_with("\xFE\xFF")) return decode_utf16(body.substr(2), false);
    const auto label = content_type ? charset_parameter(*content_type) : std::nullopt;
    switch (label ? charset_of_label(*label) : Charset::utf8) {
        case Charset::utf16le:
            return decode_utf16(body, true);
        case Charset::utf16be:
            return decode_utf16(body, false);
        case Charset::windows_1252:
            return decode_windows_1252(body);
        case Charset::utf8:
            break;
    }
    return util::utf8_lossy(body);
}

// The empty braces select the default time-outs of `UpdateCheckTimeouts`.
UpdateCheckOutcome check_for_updates(std::string_view channel) { return check_for_updates(channel, {}); }

UpdateCheckOutcome check_for_updates(std::string_view channel, const UpdateCheckTimeouts& timeouts) {
    const std::string source = update_source();
    // Forcing GitHub skips the release service entirely, and the nightly channel then fails at
    // once as a configuration error.
    if (source == "github") {
        if (channel == "nightly") {
            return DiscoveryError{"configuration", "", Error::message(std::string(k_nightly_needs_release_api))};
        }
        return check_code_host(channel, timeouts);
    }

    const auto origin = check_api_origin();
    const std::string address = origin ? manifest_address(*origin, channel) : std::string();
    // An origin that cannot be determined is carried on as the product result's error, with an
    // empty manifest address.
    auto product = origin ? read_product_manifest(channel, address, timeouts) : Result<UpdateRelease>(origin.error());
    if (product) {
        UpdateRelease release = std::move(product).value();
        release.source = "zorla-api";
        release.manifest_url = address;
        return release;
    }
    // Only `auto` falls back, only for non-nightly channels, and only when the service was
    // unavailable. Any other source text behaves as service-only, and a hard failure from the
    // service is reported rather than hidden by a fallback.
    if (source == "auto" && channel != "nightly" && is_unavailable(product.error())) {
        return check_code_host(channel, timeouts);
    }
    return DiscoveryError{"zorla-api", address, std::move(product).error()};
}

UpdateSnapshot make_update_snapshot(std::string checked_at, const state::ZorlaConfig& config,
                                    std::string_view device_id, const UpdateCheckOutcome& outcome) {
    UpdateSnapshot snapshot;
    snapshot.checked_at = std::move(checked_at);
    snapshot.channel = config.update_channel;
    snapshot.client_type = "zorla";
    snapshot.surface = "zorla-daemon";
    snapshot.device_id = std::string(device_id);
    snapshot.current_version = std::string(k_own_version);

    // The outcome holds either a release or a `DiscoveryError`; `std::get` below relies on that.
    if (const auto* release = std::get_if<UpdateRelease>(&outcome)) {
        snapshot.success = true;
        snapshot.latest_allowed_version = release->version;
        // Newer is newer, whether or not an installer fits this computer.
        snapshot.update_available = compare_versions(release->version, k_own_version) == std::strong_ordering::greater;
        snapshot.manifest_url = release->manifest_url;
        snapshot.source = release->source;
        snapshot.release_url = release->release_url;
        snapshot.notes = release->notes;
        // The download fields stay empty when no asset fits, while `update_available` can still be
        // true.
        if (const auto installer = select_release_asset(*release)) {
            snapshot.download_url = installer->url;
            snapshot.download_name = installer->name;
            snapshot.download_sha256 = installer->sha256;
        }
        return snapshot;
    }
    const auto& failure = std::get<DiscoveryError>(outcome);
    snapshot.error = failure.message();
    snapshot.source = failure.source;
    snapshot.manifest_url = failure.manifest_url;
    return snapshot;
}

UpdateSnapshot run_update_check(const state::ZorlaConfig& config, std::string_view device_id) {
    // The timestamp is taken before the network check, so it records when the check started.
    std::string checked_at = state::now_unix_ms_text();
    const UpdateCheckOutcome outcome = check_for_updates(config.update_channel);
    return make_update_snapshot(std::move(checked_at), config, device_id, outcome);
}

}  // namespace zorla::install
