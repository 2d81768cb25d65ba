#pragma once

// The shell's embedded front end as the web view asks for it: a read-only
// table from path ("/index.html") to file, compiled into the program
// brotli-compressed and decompressed on every request; nothing is read
// from disk and no decompressed copy is kept. Safe to read from any thread.

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/manifest/embedded_asset_table.hpp"
#include "util/error.hpp"

namespace zorla::desktop::manifest {

class EmbeddedWebAssets {
public:
    explicit EmbeddedWebAssets(const EmbeddedAssetTable& table) : m_table(&table) {}

    /// The loading page and its pictures and typeface.
    static EmbeddedWebAssets loading() { return EmbeddedWebAssets(k_loading_assets); }

    /// The start-up hook of the asset interface: nothing to do.
    void setup() const {}

    /// The decompressed file at exactly `path` (case-sensitive, with its
    /// leading "/"). Failures: `ErrorKind::not_found` with "no embedded
    /// file <path>" when the table has no such path; "corrupt embedded file
    /// <path>" when its bytes do not decompress to its recorded size.
    Result<std::string> get(std::string_view path) const;

    /// Whether the table holds `path`.
    bool contains(std::string_view path) const { return find(path) != nullptr; }

    /// Every (path, stored bytes) pair, each path once, in byte order.
    std::vector<std::pair<std::string_view, std::span<const unsigned char>>> iter() const;

    /// The content-security hashes of a page: always none.
    std::vector<std::string> csp_hashes(std::string_view html_path) const;

    /// The media type a file is served with, from its extension
    /// ("application/octet-stream" for one not known).
    static std::string_view content_type(std::string_view path);

private:
    const EmbeddedAsset* find(std::string_view path) const;

    const EmbeddedAssetTable* m_table;
};

}  // namespace zorla::desktop::manifest
