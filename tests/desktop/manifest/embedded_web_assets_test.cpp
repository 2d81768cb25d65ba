/*
 * Checks the table of brotli-compressed web assets built into the shell. It compares every file of
 * the loading folder, plus one typeface, with the files on disk. It also checks that lookup
 * matches a path only exactly as written, and that a hand-built table reports bytes that fail to
 * decompress apart from missing paths. The picture and font tests parse PNG, WebP lossless, WOFF2
 * and OpenType headers directly, using big- and little-endian readers. The font test decompresses
 * the WOFF2 stream itself and matches each table to the source font.
 */
#include "desktop/manifest/embedded_web_assets.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "support/temp_dir.hpp"

namespace zorla::desktop::manifest {
namespace {

namespace fs = std::filesystem;

const fs::path k_resources = fs::path(ZORLA_SOURCE_DIR) / "src" / "desktop" / "resources";
// Embedded next to the loading folder's files though it is not one of them, so the listing test
// adds it to the expected set by hand.
constexpr std::string_view k_font_path = "/assets/VarnholtSans-Variable.woff2";

std::uint32_t be32(const std::string& bytes, std::size_t at) {
    // Reads four bytes most-significant first; at() throws on short input instead of reading past
    // the end.
    return (std::uint32_t(std::uint8_t(bytes.at(at))) << 24) | (std::uint32_t(std::uint8_t(bytes.at(at + 1))) << 16) |
           (std::uint32_t(std::uint8_t(bytes.at(at + 2))) << 8) | std::uint32_t(std::uint8_t(bytes.at(at + 3)));
}

std::uint32_t le32(const std::string& bytes, std::size_t at) {
    // Reads four bytes least-significant first, as RIFF and VP8L headers store them.
    return std::uint32_t(std::uint8_t(bytes.at(at))) | (std::uint32_t(std::uint8_t(bytes.at(at + 1))) << 8) |
           (std::uint32_t(std::uint8_t(bytes.at(at + 2))) << 16) | (std::uint32_t(std::uint8_t(bytes.at(at + 3))) << 24);
}

std::string asset(std::string_view path) {
    // Returns the decompressed content, or an empty string after recording a failure, so the
    // callers can go on comparing.
    auto content = EmbeddedWebAssets::loading().get(path);
    EXPECT_TRUE(content.ok()) << path << ": " << content.error().to_string();
    return content.ok() ? *content : std::string();
}

/// The files of the folder "loading", keyed as the table keys them.
std::map<std::string, fs::path> loading_folder_files() {
    std::map<std::string, fs::path> files;
    const fs::path root = k_resources / "loading";
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // Keys are "/" plus the path relative to the folder with forward slashes, so
        // loading/assets/mark-dark.png becomes "/assets/mark-dark.png".
        if (entry.is_regular_file()) files["/" + entry.path().lexically_relative(root).generic_string()] = entry.path();
    }
    return files;
}

TEST(EmbeddedWebAssets, HoldsTheLoadingFolderAndItsTypeface) {
    const EmbeddedWebAssets assets = EmbeddedWebAssets::loading();
    std::set<std::string> expected;
    for (const auto& [path, file] : loading_folder_files()) {
        expected.insert(path);
        EXPECT_EQ(asset(path), testing::read_file(file)) << path;
    }
    expected.insert(std::string(k_font_path));

    std::set<std::string> listed;
    for (const auto& [path, stored] : assets.iter()) {
        // insert() reports false for a path already seen, which catches a duplicate in the
        // listing.
        EXPECT_TRUE(listed.insert(std::string(path)).second) << "listed twice: " << path;
        EXPECT_FALSE(stored.empty());
        // Listing gives the stored (compressed) bytes; looking up gives them
        // decompressed.
        std::string decoded(asset(path).size(), '\0');
        std::size_t size = decoded.size();
        ASSERT_EQ(BrotliDecoderDecompress(stored.size(), stored.data(), &size,
                                          reinterpret_cast<std::uint8_t*>(decoded.data())),
                  BROTLI_DECODER_RESULT_SUCCESS)
            << path;
        EXPECT_EQ(decoded, asset(path)) << path;
    }
    EXPECT_EQ(listed, expected);
    // Named files that must be present however the folder changes.
    for (const char* path : {"/index.html", "/assets/bird-eveninggrosbeak.webp", "/assets/bird-kiwi.webp",
                             "/assets/bird-silvergull.webp", "/assets/mark-dark.png", "/assets/mark-light.png",
                             "/assets/VarnholtSans-Variable.woff2"}) {
        EXPECT_TRUE(listed.contains(path)) << path;
    }
}

TEST(EmbeddedWebAssets, FindsAPathOnlyAsWritten) {
    const EmbeddedWebAssets assets = EmbeddedWebAssets::loading();
    const std::string page = asset("/index.html");
    EXPECT_NE(page.find("<title>Varnholt Zorla</title>"), std::string::npos);
    // The page text holds a UTF-8 ellipsis, so the bytes must come back unchanged.
    EXPECT_NE(page.find("Starting Zorla…"), std::string::npos);
    EXPECT_TRUE(assets.csp_hashes("/index.html").empty());

    // No normalising is done: case, a missing or extra slash, dot segments and a wrong extension
    // all miss, as do the empty path and "/".
    for (const char* missing : {"index.html", "/INDEX.html", "/Index.html", "/index.html/", "/index.htm", "", "/",
                                "/assets/", "assets/mark-dark.png", "/assets/mark-dark.PNG", "//index.html",
                                "/./index.html", "/assets/../index.html"}) {
        auto content = assets.get(missing);
        ASSERT_FALSE(content.ok()) << missing;
        EXPECT_EQ(content.error().kind(), ErrorKind::not_found);
        // The error message quotes the requested path as given, even when it is empty.
        EXPECT_EQ(content.error().to_string(), "no embedded file " + std::string(missing));
        EXPECT_FALSE(assets.contains(missing));
    }
}

TEST(EmbeddedWebAssets, PicturesAreWhatTheirNamesSay) {
    for (const char* path : {"/assets/mark-dark.png", "/assets/mark-light.png"}) {
        const std::string png = asset(path);
        // 24 bytes reach the end of the IHDR width and height, which start at offsets 16 and 20.
        ASSERT_GE(png.size(), 24u) << path;
        EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << path;
        EXPECT_EQ(png.substr(12, 4), "IHDR");
        EXPECT_EQ(be32(png, 16), 128u);
        EXPECT_EQ(be32(png, 20), 128u);
    }
    for (const char* path : {"/assets/bird-eveninggrosbeak.webp", "/assets/bird-kiwi.webp",
                             "/assets/bird-silvergull.webp"}) {
        const std::string webp = asset(path);
        ASSERT_GE(webp.size(), 25u) << path;
        EXPECT_EQ(webp.substr(0, 4), "RIFF");
        // The RIFF size field counts the bytes after the first eight.
        EXPECT_EQ(le32(webp, 4), webp.size() - 8);
        EXPECT_EQ(webp.substr(8, 8), "WEBPVP8L");
        // Byte 20 is the VP8L signature byte. The next 32 bits pack width minus one in 14 bits,
        // height minus one in 14 bits and a three-bit version at bit 29, so 256 × 256 reads as 255
        // in each field.
        EXPECT_EQ(static_cast<unsigned char>(webp[20]), 0x2Fu);
        const std::uint32_t bits = le32(webp, 21);
        EXPECT_EQ((bits & 0x3FFF) + 1, 256u) << path;
        EXPECT_EQ(((bits >> 14) & 0x3FFF) + 1, 256u) << path;
        EXPECT_EQ(bits >> 29, 0u) << "version of " << path;
    }
}

TEST(EmbeddedWebAssets, TheTypefaceIsItsFontInAWoff2File) {
    const std::string woff2 = asset(k_font_path);
    const std::string font = testing::read_file(k_resources / "fonts" / "Cantarell-Regular.otf");
    // The WOFF2 header is 48 bytes, and the table directory begins right after it.
    ASSERT_GE(woff2.size(), 48u);
    EXPECT_EQ(woff2.substr(0, 4), "wOF2");
    // The WOFF2 flavour field must equal the first four bytes of the source font, its sfnt
    // version.
    EXPECT_EQ(be32(woff2, 4), be32(font, 0));  // the font's flavour
    EXPECT_EQ(be32(woff2, 8), woff2.size());
    // The table count is a big-endian 16-bit field, at offset 12 in WOFF2 and at offset 4 in the
    // OpenType font.
    const std::size_t table_count = (std::uint8_t(woff2[12]) << 8) | std::uint8_t(woff2[13]);
    ASSERT_EQ(table_count, std::size_t((std::uint8_t(font[4]) << 8) | std::uint8_t(font[5])));

    // The font's tables by tag.
    std::map<std::uint32_t, std::string> tables;
    // The rebuilt font size is the 12-byte header plus a 16-byte record per table, plus each table
    // padded to four bytes; a 13-byte table adds (13+3) & ~3 = 16.
    std::uint32_t sfnt_size = 12 + 16 * std::uint32_t(table_count);
    for (std::size_t i = 0; i < table_count; ++i) {
        const std::size_t record = 12 + 16 * i;
        // Each record holds the tag, checksum, offset and length; the table bytes are cut from the
        // font by offset and length.
        tables[be32(font, record)] = font.substr(be32(font, record + 8), be32(font, record + 12));
        sfnt_size += (be32(font, record + 12) + 3) & ~3u;
    }
    EXPECT_EQ(be32(woff2, 16), sfnt_size);

    // The directory: each entry an explicit tag, no transform, its length.
    std::size_t at = 48;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> directory;
    for (std::size_t i = 0; i < table_count; ++i) {
        ASSERT_EQ(std::uint8_t(woff2.at(at)), 0x3Fu);
        const std::uint32_t tag = be32(woff2, at + 1);
        at += 5;
        std::uint32_t length = 0;
        std::uint8_t byte = 0;
        // Lengths are variable-length base-128: seven bits per byte, high bit set on all but the
        // last, so 0x81 0x00 gives (1 << 7) | 0 = 128.
        do {
            byte = std::uint8_t(woff2.at(at++));
            length = (length << 7) | (byte & 0x7F);
        } while (byte & 0x80);
        directory.emplace_back(tag, length);
    }
    // The compressed stream starts right after the directory; its size comes from the header field
    // at offset 20.
    const std::uint32_t compressed_size = be32(woff2, 20);
    // The padded sfnt size bounds the unpadded tables that the stream holds. stream_size is
    // updated to the bytes actually decoded.
    std::string stream(sfnt_size, '\0');
    std::size_t stream_size = stream.size();
    ASSERT_EQ(BrotliDecoderDecompress(compressed_size, reinterpret_cast<const std::uint8_t*>(woff2.data() + at),
                                      &stream_size, reinterpret_cast<std::uint8_t*>(stream.data())),
              BROTLI_DECODER_RESULT_SUCCESS);
    std::size_t offset = 0;
    // The decoded tables sit end to end in directory order with no padding, which the final offset
    // check confirms.
    for (const auto& [tag, length] : directory) {
        ASSERT_TRUE(tables.contains(tag));
        EXPECT_EQ(stream.substr(offset, length), tables[tag]) << "table " << tag;
        offset += length;
    }
    EXPECT_EQ(offset, stream_size);
    // Pairs sort by tag first, so this checks that the directory lists tables in ascending tag
    // order.
    EXPECT_TRUE(std::is_sorted(directory.begin(), directory.end()));
}

TEST(EmbeddedWebAssets, ACorruptFileIsReportedNotServed) {
    static const unsigned char garbage[] = {0xFF, 0xFF, 0xFF, 0xFF};
    // A single entry whose stored bytes fail to decompress.
    static const EmbeddedAsset entries[] = {{"/x", garbage, sizeof garbage, 10}};
    const std::uint32_t seed = 7;
    std::int16_t slots[4] = {-1, -1, -1, -1};
    // With four slots, the hash is masked with & 3 to pick a slot; -1 marks an empty slot and 0
    // points at the entry.
    slots[asset_path_hash("/x", seed) & 3] = 0;
    const EmbeddedAssetTable table{entries, 1, slots, 4, seed};
    const EmbeddedWebAssets assets(table);

    auto content = assets.get("/x");
    ASSERT_FALSE(content.ok());
    // A bad file reports a message error, not not_found, so callers can tell damage apart from a
    // missing path.
    EXPECT_EQ(content.error().kind(), ErrorKind::message);
    EXPECT_EQ(content.error().to_string(), "corrupt embedded file /x");
    // A path whose slot is taken by another path is still not found.
    for (const char* other : {"/y", "/z", "/xx", "x"}) {
        EXPECT_EQ(assets.get(other).error().kind(), ErrorKind::not_found) << other;
    }
}

TEST(EmbeddedWebAssets, ServesEachFileWithItsMediaType) {
    // The media type is chosen by file extension, with application/octet-stream for one it does
    // not know.
    EXPECT_EQ(EmbeddedWebAssets::content_type("/index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(EmbeddedWebAssets::content_type("/assets/mark-dark.png"), "image/png");
    EXPECT_EQ(EmbeddedWebAssets::content_type("/assets/bird-kiwi.webp"), "image/webp");
    EXPECT_EQ(EmbeddedWebAssets::content_type(k_font_path), "font/woff2");
    EXPECT_EQ(EmbeddedWebAssets::content_type("/assets/unknown.bin"), "application/octet-stream");
}

}  // namespace
}  // namespace zorla::desktop::manifest
