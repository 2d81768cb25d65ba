#pragma once

// The two checks before a release of the product's release API is
// offered: the API origin is HTTPS (or a local development server), and
// the manifest describes an official release whose every installer is
// known, fits its platform, carries a checksum and is downloaded from the
// official repository. Each failure is one error with a fixed message.

#include <string>
#include <string_view>

#include "install/update_records.hpp"
#include "state/config.hpp"
#include "util/error.hpp"

namespace zorla::install {

/// The release API origin used when `VARNHOLT_ZORLA_API_URL` gives none.
inline constexpr std::string_view k_release_api_origin = state::k_default_api_base_url;

/// The repository official releases come from, whatever repository the
/// code-host listing is configured to read.
inline constexpr std::string_view k_official_repository = "varnholtai/zorla";

// The failure texts of the two checks.
inline constexpr std::string_view k_invalid_api_origin = "Invalid Zorla API origin";
inline constexpr std::string_view k_api_origin_not_https =
    "Zorla API must be an HTTPS origin or local development server";
inline constexpr std::string_view k_invalid_release_metadata = "Invalid Zorla release metadata";
inline constexpr std::string_view k_invalid_version_or_channel = "Invalid Zorla release version or channel";
inline constexpr std::string_view k_invalid_installer_list = "Invalid Zorla installer list";
inline constexpr std::string_view k_notes_not_official = "Zorla release notes must come from the official repository";
inline constexpr std::string_view k_unknown_installer = "Unknown Zorla installer";
inline constexpr std::string_view k_installer_platform_mismatch = "Zorla installer does not match its platform";
inline constexpr std::string_view k_installer_checksum_missing = "Zorla installer checksum is missing";
inline constexpr std::string_view k_installer_not_official = "Zorla installer must come from the official release";

/// The origin ("<scheme>://<host>[:<port>]", default port left out) of an
/// API address: an https URL, or http on "localhost", "127.0.0.1" or
/// "[::1]", without user information, query or fragment and with no path
/// but "/". Errors: "Invalid Zorla API origin" over the URL parser's error,
/// or "Zorla API must be an HTTPS origin or local development server".
Result<std::string> api_origin_from_text(std::string_view address);

/// `api_origin_from_text` of `VARNHOLT_ZORLA_API_URL` when it is set and
/// valid UTF-8 (taken as given), else of the built-in release API origin.
/// Reads the environment at each call.
Result<std::string> check_api_origin();

/// Reads the manifest `body` and checks it, in order, against the channel
/// asked for; the first failure is the error, with one of the messages
/// above ("Invalid Zorla release metadata" over the JSON error). The
/// release has `version`, `releaseUrl` and `notes` of the manifest and its
/// installers in manifest order (digests lower-cased); `source` and
/// `manifest_url` are left empty.
Result<UpdateRelease> validate_release_feed(std::string_view body, std::string_view channel);

}  // namespace zorla::install
