/*
 * Serves files from a compiled asset table: `find` picks the one slot a path can occupy and
 * confirms the path stored there, `get` decompresses that entry with brotli into a buffer of its
 * recorded size, `iter` lists the still-compressed bytes, and `content_type` names a media type
 * from the extension alone.
 */
#include "desktop/manifest/embedded_web_assets.hpp"

#include <brotli/decode.h>

namespace zorla::desktop::manifest {

const EmbeddedAsset* EmbeddedWebAssets::find(std::string_view path) const {
    const std::size_t slot = asset_path_hash(path, m_table->seed) & (m_table->slot_count - 1);
    const std::int16_t index = m_table->slots[slot];
    if (index < 0) return nullptr;
    const EmbeddedAsset& entry = m_table->entries[index];
    // A path outside the table can hash to a slot that another path occupies, so the stored path
    // is compared exactly (case-sensitive) before the entry is returned.
    return entry.path == path ? &entry : nullptr;
}

Result<std::string> EmbeddedWebAssets::get(std::string_view path) const {
    const EmbeddedAsset* entry = find(path);
    if (entry == nullptr) return Error::of_kind(ErrorKind::not_found, "no embedded file " + std::string(path));
    // The buffer is sized to the recorded decompressed size up front; the decoder writes into it
    // and reports through `decoded_size` how many bytes it produced, which must equal that size.
    std::string content(entry->size, '\0');
    std::size_t decoded_size = content.size();
    const BrotliDecoderResult result =
        BrotliDecoderDecompress(entry->stored_size, entry->stored, &decoded_size,
                                reinterpret_cast<std::uint8_t*>(content.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != entry->size) {
        return Error::message("corrupt embedded file " + std::string(path));
    }
    return content;
}

std::vector<std::pair<std::string_view, std::span<const unsigned char>>> EmbeddedWebAssets::iter() const {
    std::vector<std::pair<std::string_view, std::span<const unsigned char>>> entries;
    entries.reserve(m_table->count);
    for (std::size_t i = 0; i < m_table->count; ++i) {
        const EmbeddedAsset& entry = m_table->entries[i];
        // The spans are the stored, still-compressed bytes, not the file content.
        entries.emplace_back(entry.path, std::span<const unsigned char>(entry.stored, entry.stored_size));
    }
    return entries;
}

std::vector<std::string> EmbeddedWebAssets::csp_hashes(std::string_view) const { return {}; }

std::string_view EmbeddedWebAssets::content_type(std::string_view path) {
    struct Type {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr Type k_types[] = {
        {".html", "text/html; charset=utf-8"}, {".png", "image/png"},   {".webp", "image/webp"},
        {".woff2", "font/woff2"},              {".svg", "image/svg+xml"}, {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
    };
    for (const Type& type : k_types) {
        // The first listed extension that ends the path wins; the test is case-sensitive, so
        // "/logo.PNG" gets "application/octet-stream".
        if (path.ends_with(type.extension)) return type.type;
    }
    return "application/octet-stream";
}

}  // namespace zorla::desktop::manifest
