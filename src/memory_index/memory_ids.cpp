/*
 * Checks incoming memory documents into an id-ordered map, gives each memory a 64-bit vector id
 * taken from its SHA-256, and reads and atomically replaces the index folder's files. The
 * collecting path checks each document in the order given, fails on the first bad one, and only
 * then builds the vector id table over the finished map for the collision check. Cache reads turn
 * the platform's bounded-read failures into fixed messages or the system error. Both writers share
 * one replace helper and differ only in how much they flush.
 */
#include "memory_index/memory_ids.hpp"

#include <cstdint>
#include <limits>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/bounded_file.hpp"
#include "platform/temporary_names.hpp"
#include "util/sha256.hpp"

namespace zorla::memory_index {

namespace {

/// Whether the UTF-8 id holds U+0000 to U+001F or U+007F to U+009F. The
/// C1 controls are the two-byte sequences C2 80 to C2 9F.
bool has_control_character(std::string_view id) {
    for (std::size_t i = 0; i < id.size(); ++i) {
        const auto byte = static_cast<unsigned char>(id[i]);
        if (byte < 0x20 || byte == 0x7F) return true;
        // A lone C2 as the last byte has no second byte and is not counted. Any other byte from
        // 0x80 up passes.
        if (byte == 0xC2 && i + 1 < id.size()) {
            const auto next = static_cast<unsigned char>(id[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

}  // namespace

std::uint64_t memory_vector_id(std::string_view memory_id) {
    const util::Sha256Digest digest = util::sha256_digest(memory_id);
    std::uint64_t id = 0;
    // Going from byte 7 down to 0 puts digest[0] in the lowest byte: a digest starting 01 02 03 04
    // 05 06 07 08 gives 0x0807060504030201.
    for (int b = 7; b >= 0; --b) id = id << 8 | digest[static_cast<std::size_t>(b)];
    return id;
}

Result<std::pair<MemoryCollection, VectorIdTable>> collect_memory_documents_with_ids(std::vector<records::Document> documents) {
    std::vector<records::Document> taken = std::move(documents);
    // The count is checked before any document is looked at, so an oversized batch fails without
    // scanning ids.
    if (taken.size() > k_max_documents) return Error::message("memory collection exceeds 20000 documents");
    MemoryCollection collection;
    std::uint64_t total = 0;
    for (records::Document& document : taken) {
        if (document.id.empty() || document.id.size() > k_max_id_bytes || has_control_character(document.id)) {
            return Error::message("memory ID must contain 1-256 bytes without control characters");
        }
        if (document.text.size() > k_max_text_bytes) {
            return Error::message("memory " + document.id + " exceeds 32768 text bytes");
        }
        const std::uint64_t size = document.id.size() + document.text.size();
        // The sum stops at the largest value instead of wrapping, so it can never wrap round to a
        // small total that slips under the limit.
        total = total > std::numeric_limits<std::uint64_t>::max() - size ? std::numeric_limits<std::uint64_t>::max()
                                                                         : total + size;
        if (total > k_max_collection_bytes) return Error::message("memory collection text exceeds 16777216 bytes");
        // Ids usually come sorted: appending at the end costs no search.
        const auto hint = collection.empty() || collection.rbegin()->first < document.id ? collection.end()
                                                                                          : collection.lower_bound(document.id);
        // With keys "a" and "c", a new "b" gets the hint "c" and is put before it, while a second
        // "c" finds itself and fails. A hint of end means the id is above every key, so it cannot
        // be a repeat.
        if (hint != collection.end() && hint->first == document.id) {
            return Error::message("duplicate memory ID " + document.id);
        }
        collection.emplace_hint(hint, std::move(document.id), std::move(document.text));
    }
    // Runs only once every document has passed, so an id collision is reported only when no
    // earlier check failed.
    auto table = assign_memory_vector_ids(collection);
    if (!table.ok()) return std::move(table).error();
    return std::pair{std::move(collection), std::move(*table)};
}

Result<MemoryCollection> collect_memory_documents(std::vector<records::Document> documents) {
    auto collected = collect_memory_documents_with_ids(std::move(documents));
    if (!collected.ok()) return std::move(collected).error();
    return std::move(collected->first);
}

Result<VectorIdTable> assign_memory_vector_ids(const MemoryCollection& collection) {
    VectorIdTable table;
    table.reserve(collection.size());
    for (const auto& [id, text] : collection) {
        // A false second means two distinct memory ids share their first 8 digest bytes. The ids
        // must stay distinct because the vector index holds one row per vector id.
        if (!table.emplace(memory_vector_id(id), id).second) {
            return Error::message("memory IDs have a vector hash collision");
        }
    }
    return table;
}

Result<void> read_memory_cache_file(const std::filesystem::path& path, std::uint64_t limit, std::string& bytes) {
    const platform::BoundedRead read = platform::read_bounded_file_into(path, static_cast<std::size_t>(limit), bytes);
    // Open, read and rejected failures, a missing file among them, fall through to the bare system
    // error.
    switch (read.failure) {
        case platform::BoundedReadFailure::none: return {};
        case platform::BoundedReadFailure::not_regular: return Error::message("memory cache must be a regular file");
        case platform::BoundedReadFailure::too_large: return Error::message("memory cache exceeds its size limit");
        case platform::BoundedReadFailure::grew: return Error::message("memory cache grew beyond its size limit");
        case platform::BoundedReadFailure::open_failed:
        case platform::BoundedReadFailure::read_failed:
        case platform::BoundedReadFailure::rejected: break;
    }
    return Error::os(read.os_code);
}

namespace {

/// Replaces `directory`/`name` through its own temporary sibling; the
/// errors are the bare system errors.
Result<void> replace_index_file(const std::filesystem::path& directory, std::string_view name,
                                std::string_view bytes, platform::Durability durability) {
    const std::filesystem::path target = directory / std::string(name);
    // A stamped name includes the process and time, so concurrent writers do not share a
    // temporary.
    auto temporary = platform::temporary_sibling(target, platform::TemporaryForm::stamped);
    if (!temporary.ok()) return std::move(temporary).error();
    platform::ReplaceOptions options;
    options.durability = durability;
    options.temporary = std::move(temporary).value();
    return platform::replace_file_atomically(target, bytes, options);
}

}  // namespace

Result<void> write_cache_file_atomically(const std::filesystem::path& directory, std::string_view name,
                                         std::string_view bytes) {
    // No flush of the file or the folder: a crash may lose the new content, which the reader's
    // checks treat as a miss.
    return replace_index_file(directory, name, bytes, platform::Durability::none);
}

Result<void> write_file_atomically(const std::filesystem::path& directory, std::string_view name,
                                   std::string_view bytes) {
    // Flushes the file and then its folder, so the rename survives a crash once this returns.
    return replace_index_file(directory, name, bytes, platform::Durability::file_and_folder);
}

}  // namespace zorla::memory_index
