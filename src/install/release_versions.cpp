/*
 * Reads version texts leniently for the update check and orders them. Leading 'v's and build
 * metadata are dropped, the core is split from the pre-release, and numbers are read in a way that
 * never fails. `compare_versions` parses both texts with `parse_release_version` and compares
 * numbers with missing positions as zero. It then ranks a release above a pre-release, and finally
 * walks pre-release identifiers through `compare_prereleases` and `compare_identifiers`.
 * `release_matches_channel` filters code-host releases by channel, and `update_repository` takes
 * the repository from the environment or the default.
 */
#include "install/release_versions.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zorla::install {

namespace {

// Removes every leading lower-case 'v', so "vv1" gives "1". An upper-case 'V' is left in place.
std::string_view strip_leading_v(std::string_view text) {
    while (text.starts_with('v')) text.remove_prefix(1);
    return text;
}

// An empty identifier counts as numeric, because `all_of` over nothing is true. An empty piece
// between two dots therefore orders below any word.
bool is_numeric_identifier(std::string_view identifier) {
    return std::all_of(identifier.begin(), identifier.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
    const bool a_numeric = is_numeric_identifier(a);
    const bool b_numeric = is_numeric_identifier(b);
    if (a_numeric && b_numeric) {
        // Leading zeros are kept, so "01" orders above "2" by its length.
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    // A numeric identifier orders below any identifier that has a non-digit.
    if (a_numeric) return std::strong_ordering::less;
    if (b_numeric) return std::strong_ordering::greater;
    // char_traits<char> compares as unsigned bytes, a prefix first.
    return a.compare(b) <=> 0;
}

// Walks both texts one '.'-piece at a time. "alpha.1" against "alpha.beta" ties on "alpha", then
// "1" is numeric, so the result is less. "alpha" against "alpha.1" runs out first, so it is also
// less.
std::strong_ordering compare_prereleases(std::string_view a, std::string_view b) {
    for (;;) {
        const std::size_t a_dot = a.find('.');
        const std::size_t b_dot = b.find('.');
        if (const auto order = compare_identifiers(a.substr(0, a_dot), b.substr(0, b_dot)); order != 0) return order;
        const bool a_done = a_dot == std::string_view::npos;
        const bool b_done = b_dot == std::string_view::npos;
        if (a_done || b_done) {
            if (a_done && b_done) return std::strong_ordering::equal;
            return a_done ? std::strong_ordering::less : std::strong_ordering::greater;
        }
        a.remove_prefix(a_dot + 1);
        b.remove_prefix(b_dot + 1);
    }
}

}  // namespace

// At least one value is always pushed, so "" gives {0}. A piece's digits stop at its first
// non-digit.
std::vector<std::uint64_t> collect_version_parts(std::string_view version) {
    std::vector<std::uint64_t> parts;
    for (;;) {
        const std::size_t dot = version.find('.');
        const std::string_view piece = version.substr(0, dot);
        std::uint64_t value = 0;
        for (const char c : piece) {
            if (c < '0' || c > '9') break;
            const auto digit = static_cast<std::uint64_t>(c - '0');
            // On overflow the whole piece reads as 0, not as its digits so far.
            if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                value = 0;
                break;
            }
            value = value * 10 + digit;
        }
        parts.push_back(value);
        if (dot == std::string_view::npos) break;
        version.remove_prefix(dot + 1);
    }
    return parts;
}

std::string release_version_from_tag(std::string_view tag) {
    return std::string(strip_leading_v(util::trim(tag)));
}

ParsedVersion parse_release_version(std::string_view text) {
    text = strip_leading_v(util::trim(text));
    // Build metadata is cut before the '-' is searched for, so "1.0+build-7" has no pre-release.
    text = text.substr(0, text.find('+'));
    const std::size_t dash = text.find('-');
    ParsedVersion parsed;
    if (dash != std::string_view::npos) parsed.prerelease = std::string(text.substr(dash + 1));
    parsed.numbers = collect_version_parts(text.substr(0, dash));
    return parsed;
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
    const ParsedVersion left = parse_release_version(a);
    const ParsedVersion right = parse_release_version(b);
    // Missing positions count as 0, so "1.2" and "1.2.0" compare equal.
    const std::size_t positions = std::max(left.numbers.size(), right.numbers.size());
    for (std::size_t i = 0; i < positions; ++i) {
        const std::uint64_t x = i < left.numbers.size() ? left.numbers[i] : 0;
        const std::uint64_t y = i < right.numbers.size() ? right.numbers[i] : 0;
        if (x != y) return x <=> y;
    }
    // A full release orders above every pre-release of its numbers.
    if (left.prerelease.empty() && right.prerelease.empty()) return std::strong_ordering::equal;
    if (left.prerelease.empty()) return std::strong_ordering::greater;
    if (right.prerelease.empty()) return std::strong_ordering::less;
    return compare_prereleases(left.prerelease, right.prerelease);
}

bool release_matches_channel(const records::GithubRelease& release, std::string_view channel) {
    if (release.draft) return false;
    // Canary takes every non-draft pre-release, including those that beta would also take.
    if (channel == "canary") return release.prerelease;
    if (channel == "beta") {
        return release.prerelease && util::ascii_lowercase(release.tag_name).find("canary") == std::string::npos;
    }
    // Any other channel text, including an unknown one, gets only full releases.
    return !release.prerelease;
}

std::string update_repository() {
    const char* value = std::getenv("VARNHOLT_ZORLA_UPDATE_REPO");
    // A blank value falls back to the default. A non-blank value is returned untrimmed.
    if (value != nullptr && util::is_valid_utf8(value) && !util::is_blank(value)) return value;
    return std::string(k_default_update_repository);
}

}  // namespace zorla::install
