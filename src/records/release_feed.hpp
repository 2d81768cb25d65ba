#pragma once

// The two release sources of the update check, as read: the code-hosting
// service's release listing (its own snake_case names) and the product's
// release manifest (camelCase). The readers check only the JSON shape —
// known keys, presence, JSON types and integer ranges; every check on the
// values (version form, channel, official addresses, checksums) belongs to
// the update check. Unknown keys are skipped in all four records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"

namespace zorla::records {

/// One file of a listed release.
struct GithubAsset {
    std::string name;
    std::string browser_download_url;
    std::uint64_t size = 0;
};

/// One element of the release listing. `draft` and `prerelease` are
/// required: a missing one is an error, not false. `published_at` and
/// `body` are absent when missing or null; `body` is kept whole.
struct GithubRelease {
    std::string tag_name;
    std::string html_url;
    bool draft = false;
    bool prerelease = false;
    std::optional<std::string> published_at;
    std::optional<std::string> body;
    std::vector<GithubAsset> assets;
};

/// One installer of the release manifest. Every field is required.
struct Asset {
    std::string os;
    std::string arch;
    std::string name;
    std::string url;
    std::string sha256;
    std::uint64_t bytes = 0;
};

/// The product's release manifest. Every field is required and none may
/// be null, `notes` included.
struct Feed {
    std::uint32_t schema_version = 0;
    std::string channel;
    std::string version;
    std::string release_url;
    std::string released_at;
    std::string notes;
    std::vector<Asset> assets;
};

/// Reads the answer text of the release listing: one JSON array of
/// releases (empty allowed), in listing order, then only whitespace. The
/// first fault fails the whole listing.
Result<std::vector<GithubRelease>> parse_github_releases(std::string_view text);

/// Reads the answer text of the release manifest: one `Feed`, then only
/// whitespace.
Result<Feed> parse_release_feed(std::string_view text);

// Whole-document readers of one record (object or sequence form).
Result<GithubRelease> deserialize_github_release(std::string_view document);
Result<GithubAsset> deserialize_github_asset(std::string_view document);
Result<Feed> deserialize_release_feed(std::string_view document);
Result<Asset> deserialize_release_asset(std::string_view document);

// Writers, in field order with absent optional fields as null. The system
// never sends these records; the writers exist so that a read value can be
// shown or compared as text.
void serialize_github_release(const GithubRelease& release, std::string& out, json::Style style);
void serialize_github_asset(const GithubAsset& asset, std::string& out, json::Style style);
void serialize_release_feed(const Feed& feed, std::string& out, json::Style style);
void serialize_release_asset(const Asset& asset, std::string& out, json::Style style);

}  // namespace zorla::records

namespace zorla::json {

template <>
struct RecordInfo<records::GithubAsset> {
    using R = records::GithubAsset;
    static constexpr std::string_view name = "GithubAsset";
    static constexpr auto fields = std::tuple{
        required("name", &R::name),
        required("browser_download_url", &R::browser_download_url),
        required("size", &R::size),
    };
};

template <>
struct RecordInfo<records::GithubRelease> {
    using R = records::GithubRelease;
    static constexpr std::string_view name = "GithubRelease";
    static constexpr auto fields = std::tuple{
        required("tag_name", &R::tag_name),
        required("html_url", &R::html_url),
        required("draft", &R::draft),
        required("prerelease", &R::prerelease),
        optional("published_at", &R::published_at),
        optional("body", &R::body),
        required("assets", &R::assets),
    };
};

template <>
struct RecordInfo<records::Asset> {
    using R = records::Asset;
    static constexpr std::string_view name = "Asset";
    static constexpr auto fields = std::tuple{
        required("os", &R::os),
        required("arch", &R::arch),
        required("name", &R::name),
        required("url", &R::url),
        required("sha256", &R::sha256),
        required("bytes", &R::bytes),
    };
};

template <>
struct RecordInfo<records::Feed> {
    using R = records::Feed;
    static constexpr std::string_view name = "Feed";
    static constexpr auto fields = std::tuple{
        required("schemaVersion", &R::schema_version),
        required("channel", &R::channel),
        required("version", &R::version),
        required("releaseUrl", &R::release_url),
        required("releasedAt", &R::released_at),
        required("notes", &R::notes),
        required("assets", &R::assets),
    };
};

}  // namespace zorla::json
