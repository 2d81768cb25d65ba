/*
 * Implements the helpers declared beside the update records: the unavailable error and its test,
 * the digest check, the `checksums.txt` reader and the snapshot's JSON reading and writing.
 * Writing a snapshot serialises it as pretty JSON, creates the folder of `update.json`, then swaps
 * the whole file in through the atomic writer.
 */
#include "install/update_records.hpp"

#include <filesystem>
#include <system_error>

#include "platform/atomic_file.hpp"
#include "util/text.hpp"

namespace zorla::install {

namespace fs = std::filesystem;

Error unavailable_error() {
    return Error::of_kind(ErrorKind::unavailable, std::string(k_unavailable_message));
}

bool is_unavailable(const Error& error) {
    return error.kind() == ErrorKind::unavailable;
}

bool is_sha256_hex(std::string_view text) {
    // The length test comes first, so only a 64-byte text is scanned for hexadecimal digits.
    if (text.size() != 64) return false;
    for (const char c : text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

ChecksumMap parse_checksums(std::string_view text) {
    ChecksumMap digests;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The '\r' is dropped only when a '\n' ended the line; a last line with no '\n' keeps its
        // trailing '\r'.
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);

        const auto words = util::split_whitespace(line);
        // A line such as "abc file" is skipped because "abc" is not a 64-digit digest, and so is a
        // line holding only a name.
        if (words.size() < 2 || !is_sha256_hex(words[0])) continue;
        std::string_view name = words[1];
        // Checksum tools mark a file read in binary mode with a leading '*'.
        while (name.starts_with('*')) name.remove_prefix(1);
        // Assignment through `operator[]` lets a later line for the same name overwrite an earlier
        // one; an upper-case digest is stored lower-cased.
        digests[std::string(name)] = util::ascii_lowercase(words[0]);
    }
    return digests;
}

Result<UpdateSnapshot> deserialize_update_snapshot(std::string_view document) {
    return json::read_document<UpdateSnapshot>(document);
}

void serialize_update_snapshot(const UpdateSnapshot& snapshot, std::string& out, json::Style style) {
    json::write_document(out, snapshot, style);
}

Result<void> write_update_snapshot(const state::StateLayout& layout, const UpdateSnapshot& snapshot) {
    std::string text;
    serialize_update_snapshot(snapshot, text, json::Style::pretty);
    text += '\n';

    const fs::path folder = layout.update_file.parent_path();
    std::error_code error;
    fs::create_directories(folder, error);
    // A folder that cannot be created stops the write before any temporary file is made.
    if (error) return Error::os(error.value()).context("create " + folder.string());

    // Replaced whole: a reader never meets a half-written snapshot, and two
    // checks that finish together leave one of them, not a mix.
    return platform::replace_file_atomically(layout.update_file, text);
}

}  // namespace zorla::install
