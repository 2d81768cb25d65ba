/*
 * Hands release-listing and release-manifest text to the generic JSON record reader and writer,
 * which use the field tables declared with each record. Each reader returns the reader's result
 * unchanged, and each writer appends to the caller's string in the style it is given.
 */
#include "records/release_feed.hpp"

namespace zorla::records {

Result<std::vector<GithubRelease>> parse_github_releases(std::string_view text) {
    // Reading as a vector requires the top-level value to be an array of releases.
    return json::read_document<std::vector<GithubRelease>>(text);
}

Result<Feed> parse_release_feed(std::string_view text) {
    return json::read_document<Feed>(text);
}

Result<GithubRelease> deserialize_github_release(std::string_view document) {
    return json::read_document<GithubRelease>(document);
}

Result<GithubAsset> deserialize_github_asset(std::string_view document) {
    return json::read_document<GithubAsset>(document);
}

// Makes the same call as parse_release_feed, so both accept exactly the same documents.
Result<Feed> deserialize_release_feed(std::string_view document) {
    return json::read_document<Feed>(document);
}

Result<Asset> deserialize_release_asset(std::string_view document) {
    return json::read_document<Asset>(document);
}

// The text is appended to out, so the caller clears it first if only this record is wanted.
void serialize_github_release(const GithubRelease& release, std::string& out, json::Style style) {
    json::write_document(out, release, style);
}

void serialize_github_asset(const GithubAsset& asset, std::string& out, json::Style style) {
    json::write_document(out, asset, style);
}

void serialize_release_feed(const Feed& feed, std::string& out, json::Style style) {
    json::write_document(out, feed, style);
}

void serialize_release_asset(const Asset& asset, std::string& out, json::Style style) {
    json::write_document(out, asset, style);
}

}  // namespace zorla::records
