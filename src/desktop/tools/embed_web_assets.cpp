// embed-web-assets: the build's asset packer. Writes a C++ source that
// compiles files into the program as an `EmbeddedAssetTable` (each file
// brotli-compressed, found through a perfect-hash table) and, optionally,
// raw byte arrays.
//
//   embed-web-assets <output.cpp> <table symbol>
//       [--file <table path> <source file>]...
//       [--woff2 <table path> <OpenType or TrueType font>]...
//       [--raw <symbol> <source file> <exact size>]...
//
// --woff2 packs the font into a WOFF2 file (every table kept as it is, none
// transformed) before it is compressed for the table. Every compressed file
// is decompressed again and compared before anything is written. Exits 0,
// or 1 after one line naming the failure on standard error.

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/manifest/embedded_asset_table.hpp"

namespace {

using zorla::desktop::manifest::asset_path_hash;

// Every expected error is thrown as this type. `main` prints its message as one line and exits
// with 1.
struct Failure {
    std::string message;
};

std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The file is read in binary mode, so its bytes pass through unchanged. An empty file gives an
    // empty string.
    if (!in) throw Failure{"cannot read " + path};
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string compress(const std::string& input, BrotliEncoderMode mode) {
    // The buffer is sized to brotli's worst-case bound, so the one-shot call cannot run out of
    // room. It is shrunk to the real size afterwards.
    std::string output(BrotliEncoderMaxCompressedSize(input.size()), '\0');
    std::size_t size = output.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_MAX_WINDOW_BITS, mode, input.size(),
                               reinterpret_cast<const std::uint8_t*>(input.data()), &size,
                               reinterpret_cast<std::uint8_t*>(output.data()))) {
        throw Failure{"brotli compression failed"};
    }
    output.resize(size);
    // Decoding goes into a buffer exactly as long as the input. A longer result makes the decode
    // fail, a shorter one fails the size check, and different bytes fail the comparison, so no
    // mismatched stream reaches the table.
    std::string check(input.size(), '\0');
    std::size_t check_size = check.size();
    if (BrotliDecoderDecompress(output.size(), reinterpret_cast<const std::uint8_t*>(output.data()), &check_size,
                                reinterpret_cast<std::uint8_t*>(check.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
        check_size != input.size() || check != input) {
        throw Failure{"brotli output does not decompress to its input"};
    }
    return output;
}

// ---- WOFF2 -----------------------------------------------------------------------------

std::uint32_t read_u32(const std::string& data, std::size_t offset) {
    // Values are read big-endian and bounds-checked first, so a truncated font fails instead of
    // reading past its end.
    if (offset + 4 > data.size()) throw Failure{"font is truncated"};
    return (std::uint32_t(std::uint8_t(data[offset])) << 24) | (std::uint32_t(std::uint8_t(data[offset + 1])) << 16) |
           (std::uint32_t(std::uint8_t(data[offset + 2])) << 8) | std::uint32_t(std::uint8_t(data[offset + 3]));
}

std::uint16_t read_u16(const std::string& data, std::size_t offset) {
    if (offset + 2 > data.size()) throw Failure{"font is truncated"};
    return std::uint16_t((std::uint8_t(data[offset]) << 8) | std::uint8_t(data[offset + 1]));
}

void put_u32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out += char((value >> shift) & 0xFF);
}

void put_u16(std::string& out, std::uint16_t value) {
    out += char(value >> 8);
    out += char(value & 0xFF);
}

// The 7-bit groups are written most significant first, with the 0x80 continuation bit on every
// byte but the last. For example, 300 gives 0x82 0x2C. A 32-bit value needs five bytes at most.
void put_base128(std::string& out, std::uint32_t value) {
    char bytes[5];
    int count = 0;
    do {
        bytes[count++] = char(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    for (int i = count - 1; i >= 0; --i) out += char(bytes[i] | (i > 0 ? 0x80 : 0));
}

// A WOFF2 file holding the font's tables unchanged: every directory entry
// carries its tag in full and the null transform, and the tables follow one
// another without padding in one brotli stream.
std::string pack_woff2(const std::string& sfnt) {
    const std::uint32_t flavor = read_u32(sfnt, 0);
    // The first four bytes must be one of the two accepted flavour values. The flavour is then
    // copied unchanged into the WOFF2 header.
    if (flavor != 0x00010000u && flavor != 0x4F54544Fu) throw Failure{"not a TrueType or OpenType font"};
    const std::uint16_t table_count = read_u16(sfnt, 4);
    struct Table {
        std::uint32_t tag;
        std::uint32_t offset;
        std::uint32_t length;
    };
    std::vector<Table> tables;
    for (std::uint16_t i = 0; i < table_count; ++i) {
        // Table records follow the 12-byte offset table at 16 bytes each. The tag is at +0, the
        // offset at +8 and the length at +12; the checksum at +4 is not read.
        const std::size_t record = 12 + 16u * i;
        const Table table{read_u32(sfnt, record), read_u32(sfnt, record + 8), read_u32(sfnt, record + 12)};
        if (table.tag == 0x676C7966u || table.tag == 0x6C6F6361u) {
            throw Failure{"glyf and loca tables would need the WOFF2 transform flags; use a CFF-based font"};
        }
        // The sum is taken in `size_t`, so a large offset plus length cannot wrap around 32 bits
        // and pass the check.
        if (std::size_t(table.offset) + table.length > sfnt.size()) throw Failure{"font table out of bounds"};
        tables.push_back(table);
    }
    // The directory and the stream are both written in this sorted order, so each entry's length
    // marks off its own bytes in the decompressed stream.
    std::sort(tables.begin(), tables.end(), [](const Table& a, const Table& b) { return a.tag < b.tag; });

    std::string stream;
    // This is the size of the rebuilt font: header and records, plus each table padded to 4 bytes.
    // A table of length 5 counts as 8.
    std::uint32_t sfnt_size = 12 + 16u * table_count;
    std::string directory;
    for (const Table& table : tables) {
        stream.append(sfnt, table.offset, table.length);
        sfnt_size += (table.length + 3u) & ~3u;
        directory += char(0x3F);  // arbitrary tag follows; transform version 0 (null for these tables)
        put_u32(directory, table.tag);
        put_base128(directory, table.length);
    }
    const std::string compressed = compress(stream, BROTLI_MODE_FONT);

    std::string header;
    put_u32(header, 0x774F4632u);  // "wOF2"
    put_u32(header, flavor);
    // The 48 bytes are the fixed header fields written around this line. The total is padded to 4
    // bytes, just as the file itself is at the end.
    const std::uint32_t unpadded = 48 + std::uint32_t(directory.size()) + std::uint32_t(compressed.size());
    put_u32(header, (unpadded + 3u) & ~3u);
    put_u16(header, table_count);
    put_u16(header, 0);
    put_u32(header, sfnt_size);
    put_u32(header, std::uint32_t(compressed.size()));
    put_u16(header, 1);  // version of the font: 1.0
    put_u16(header, 0);
    for (int i = 0; i < 5; ++i) put_u32(header, 0);  // no metadata, no private data
    std::string woff2 = header + directory + compressed;
    // Zero bytes pad the file to the length already stored in the header.
    woff2.resize((woff2.size() + 3u) & ~std::size_t(3));
    return woff2;
}

// ---- output ------------------------------------------------------------------------------

struct Asset {
    // `path` is the lookup key. `stored` holds the brotli bytes, and `size` is the length before
    // compression, which for a `--woff2` asset is the length of the packed WOFF2 file.
    std::string path;
    std::string stored;
    std::size_t size = 0;
};

struct Raw {
    std::string symbol;
    std::string bytes;
};

void write_bytes(std::ostream& out, const std::string& bytes) {
    // Each byte is written in decimal with a comma after it, 24 bytes to a line. The trailing
    // comma is legal in a C++ initializer.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out << unsigned(std::uint8_t(bytes[i])) << ',';
        if (i % 24 == 23) out << '\n';
    }
    out << '\n';
}

std::uint32_t find_seed(const std::vector<Asset>& assets, std::size_t slot_count) {
    // Seeds are tried in order, each with a fresh `taken` set, and the first seed under which no
    // two paths share a slot is returned. The mask works as a modulo only because `slot_count` is
    // a power of two.
    for (std::uint32_t seed = 0; seed < 1000000; ++seed) {
        std::vector<bool> taken(slot_count, false);
        bool clash = false;
        for (const Asset& asset : assets) {
            const std::size_t slot = asset_path_hash(asset.path, seed) & (slot_count - 1);
            clash = taken[slot];
            if (clash) break;
            taken[slot] = true;
        }
        if (!clash) return seed;
    }
    throw Failure{"no perfect hash seed found"};
}

std::string generate(const std::string& table_symbol, std::vector<Asset> assets, const std::vector<Raw>& raws) {
    // Sorting a copy makes the output independent of argument order and puts duplicate paths next
    // to each other for the check below.
    std::sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.path < b.path; });
    for (std::size_t i = 1; i < assets.size(); ++i) {
        if (assets[i].path == assets[i - 1].path) throw Failure{"path given twice: " + assets[i].path};
    }
    // This finds the smallest power of two at least twice the asset count: 3 assets give 8 slots.
    // With no assets there is 1 slot, and seed 0 is accepted.
    std::size_t slot_count = 1;
    while (slot_count < 2 * assets.size()) slot_count *= 2;
    const std::uint32_t seed = find_seed(assets, slot_count);
    // The value -1 marks an empty slot. Every other value indexes the sorted `k_entries`.
    std::vector<int> slots(slot_count, -1);
    for (std::size_t i = 0; i < assets.size(); ++i) {
        slots[asset_path_hash(assets[i].path, seed) & (slot_count - 1)] = int(i);
    }

    std::ostringstream out;
    out << "// Written by the build's asset packer (src/desktop/tools/embed_web_assets.cpp).\n"
        << "#include \"desktop/manifest/embedded_asset_table.hpp\"\n\n"
        << "namespace zorla::desktop::manifest {\n\nnamespace {\n\n";
    for (std::size_t i = 0; i < assets.size(); ++i) {
        // Arrays are numbered by sorted index, so `k_stored_<i>`, `k_entries` and `k_slots` all
        // refer to the same order.
        out << "// " << assets[i].path << "\nconst unsigned char k_stored_" << i << "[] = {\n";
        write_bytes(out, assets[i].stored);
        out << "};\n\n";
    }
    out << "const EmbeddedAsset k_entries[] = {\n";
    for (std::size_t i = 0; i < assets.size(); ++i) {
        out << "    {\"" << assets[i].path << "\", k_stored_" << i << ", " << assets[i].stored.size() << ", "
            << assets[i].size << "},\n";
    }
    out << "};\n\nconst std::int16_t k_slots[] = {";
    for (std::size_t i = 0; i < slots.size(); ++i) out << (i ? ", " : "") << slots[i];
    // The emitted seed must be the one used above, because lookups rehash paths with it to find
    // their slots.
    out << "};\n\n}  // namespace\n\n"
        << "const EmbeddedAssetTable " << table_symbol << "{k_entries, " << assets.size() << ", k_slots, "
        << slot_count << ", " << seed << "u};\n\n";
    for (const Raw& raw : raws) {
        out << "const unsigned char " << raw.symbol << "[" << raw.bytes.size() << "] = {\n";
        write_bytes(out, raw.bytes);
        out << "};\n\n";
    }
    out << "}  // namespace zorla::desktop::manifest\n";
    return out.str();
}

int run(int argc, char** argv) {
    if (argc < 3) throw Failure{"usage: embed-web-assets <output.cpp> <table symbol> [--file|--woff2|--raw ...]..."};
    const std::string output = argv[1];
    const std::string table_symbol = argv[2];
    std::vector<Asset> assets;
    std::vector<Raw> raws;
    for (int i = 3; i < argc;) {
        const std::string_view option = argv[i];
        // Each option takes a fixed number of arguments, and the index checks make sure they all
        // exist. A short option falls through to the "unexpected argument" error.
        if ((option == "--file" || option == "--woff2") && i + 2 < argc) {
            const std::string path = argv[i + 1];
            // A path must start with '/' and may contain no quote or backslash, because it is
            // pasted verbatim into a string literal of the generated source.
            if (path.empty() || path[0] != '/' || path.find_first_of("\"\\") != std::string::npos) {
                throw Failure{"invalid table path " + path};
            }
            std::string content = read_whole(argv[i + 2]);
            if (option == "--woff2") content = pack_woff2(content);
            // Pages ending in ".html" use text mode and everything else uses generic mode. A font
            // is brotli-compressed a second time here, after `pack_woff2` has already compressed
            // its tables.
            const BrotliEncoderMode mode = path.ends_with(".html") ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC;
            assets.push_back(Asset{path, compress(content, mode), content.size()});
            i += 3;
        } else if (option == "--raw" && i + 3 < argc) {
            Raw raw{argv[i + 1], read_whole(argv[i + 2])};
            // A size that is not a number makes `std::stoul` throw. `main` reports that through
            // its `std::exception` handler.
            if (raw.bytes.size() != std::stoul(argv[i + 3])) {
                throw Failure{std::string(argv[i + 2]) + " is not " + argv[i + 3] + " bytes long"};
            }
            raws.push_back(std::move(raw));
            i += 4;
        } else {
            throw Failure{"unexpected argument " + std::string(option)};
        }
    }
    const std::string source = generate(table_symbol, std::move(assets), raws);
    // The source goes to a sibling temporary file that is then renamed, so an existing output is
    // replaced only after a complete write. The inner scope closes the stream before the rename.
    const std::string temporary = output + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << source;
        if (!out.flush()) throw Failure{"cannot write " + temporary};
    }
    if (std::rename(temporary.c_str(), output.c_str()) != 0) throw Failure{"cannot replace " + output};
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const Failure& failure) {
        std::cerr << "embed-web-assets: " << failure.message << '\n';
    } catch (const std::exception& failure) {
        std::cerr << "embed-web-assets: " << failure.what() << '\n';
    }
    return 1;
}
