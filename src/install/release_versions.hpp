#pragma once

// Versions, channels and the repository of the update check. Version
// reading is lenient on purpose: any text a release carries must order
// against the daemon's own version without failing. The strict form a
// product manifest must have is checked elsewhere (release_manifest.hpp).

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/release_feed.hpp"

namespace zorla::install {

inline constexpr std::string_view k_default_update_repository = "varnholtai/zorla";

/// A version read leniently: at least one number, and the pre-release text
/// after the first '-' (empty when none). Build metadata is dropped.
struct ParsedVersion {
    std::vector<std::uint64_t> numbers;
    std::string prerelease;

    bool operator==(const ParsedVersion&) const = default;
};

/// A code-host tag as a version text: white space trimmed at both ends,
/// then every leading lower-case 'v' removed ("vv1.2.0" gives "1.2.0";
/// 'V' stays).
std::string release_version_from_tag(std::string_view tag);

/// Trims white space, drops leading lower-case 'v's and everything from the
/// first '+', splits at the first '-' into core and pre-release, and reads
/// one number per '.'-piece of the core (its leading digits; 0 when none
/// or when they overflow 64 bits). Never fails: "" gives {0}.
ParsedVersion parse_release_version(std::string_view text);

/// One number per '.'-separated piece of a version text: the piece's
/// leading ASCII digits as an unsigned 64-bit decimal, or 0 when it has
/// none or they overflow. "1..2" gives 1, 0, 2; "3rc1" gives 3.
std::vector<std::uint64_t> collect_version_parts(std::string_view version);

/// Orders two version texts: numbers position by position (a missing one
/// is 0), then a release above any pre-release of the same numbers, then
/// pre-releases identifier by identifier ('.'-pieces; an all-digit or
/// empty one is numeric, ordered by length then bytes, and below any other;
/// others by bytes; a text that runs out first is less).
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

/// Whether a code-host release belongs to the update channel (compared
/// exactly): never a draft; `canary` takes pre-releases, `beta` takes
/// pre-releases whose tag does not contain "canary" (ASCII case ignored),
/// any other channel takes full releases.
bool release_matches_channel(const records::GithubRelease& release, std::string_view channel);

/// `VARNHOLT_ZORLA_UPDATE_REPO` as given (not trimmed) when it is set,
/// valid UTF-8 and not blank; otherwise "varnholtai/zorla". Reads the
/// environment at each call.
std::string update_repository();

}  // namespace zorla::install
