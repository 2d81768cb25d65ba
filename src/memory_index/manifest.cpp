#include "memory_index/manifest.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "json/writer.hpp"
#include "memory_index/encoder.hpp"
#include "platform/memory_advice.hpp"
#include "platform/standard_error.hpp"
#include "records/memory_index_messages.hpp"
#include "util/sha256.hpp"

namespace zorla::memory_index {

namespace {

constexpr std::uint8_t k_manifest_version = 1;

bool exists_following_links(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

/// The manifest as the record writer of `records::Manifest` writes it,
/// straight from the state: copying every document into a `Manifest` first
/// would double the memory a save needs.
void write_manifest(const MemoryIndexState& state, std::string_view index_sha256, std::string& out) {
    out.clear();
    json::Writer writer(out, json::Style::compact);
    writer.begin_object();
    writer.key("version");
    writer.unsigned_integer(k_manifest_version);
    writer.key("encoder");
    writer.string(k_encoder_name);
    writer.key("dimensions");
    writer.unsigned_integer(k_dimensions);
    writer.key("bitWidth");
    writer.unsigned_integer(k_bit_width);
    writer.key("fingerprint");
    writer.string(state.fingerprint);
    writer.key("indexSha256");
    writer.string(index_sha256);
    writer.key("documents");
    writer.begin_array();
    for (const auto& [id, text] : state.collection) {
        writer.element();
        writer.begin_object();
        writer.key("id");
        writer.string(id);
        writer.key("text");
        writer.string(text);
        writer.end_object();
    }
    writer.end_array();
    writer.end_object();
}

/// Every row with all of its dimensions non-zero, and the header: the
/// largest exact values file a collection can need.
constexpr std::uint64_t k_exact_file_limit = k_max_documents * (12 + 6 * std::uint64_t{k_dimensions}) + 4096;

/// Room for the largest of the folder's three files (each within its
/// limit; a missing one counts nothing), plus the byte the reader adds to
/// see growth. Only a size to reserve: the reads check each file on its
/// open descriptor.
std::size_t largest_file_room(const std::filesystem::path& folder) {
    const std::pair<std::string_view, std::uint64_t> files[] = {
        {k_manifest_file, k_cache_file_limit}, {k_vector_file, k_cache_file_limit}, {k_exact_file, k_exact_file_limit}};
    std::uint64_t largest = 0;
    for (const auto& [name, limit] : files) {
        struct stat info {};
        const std::filesystem::path path = folder / std::string(name);
        if (::stat(path.c_str(), &info) != 0 || static_cast<std::uint64_t>(info.st_size) > limit) continue;
        largest = std::max(largest, static_cast<std::uint64_t>(info.st_size));
    }
    return static_cast<std::size_t>(largest) + 1;
}

/// What ties the exact values file to the other two: the digest of the
/// vector file and the fingerprint of the collection. The digest alone
/// would not do: texts that differ only slightly can quantise to the same
/// codes.
std::string exact_values_binding(std::string_view index_sha256, std::string_view fingerprint) {
    std::string binding(index_sha256);
    binding += ' ';
    binding += fingerprint;
    return binding;
}

/// Best effort: a missing or stale file costs the next start an encoding
/// of the documents, nothing else, so a failure is only said on standard
/// error.
void write_exact_values(MemoryIndexState& state, std::string_view index_sha256) {
    std::string& bytes = state.saved_exact;
    state.index.serialize_exact_values(exact_values_binding(index_sha256, state.fingerprint), bytes);
    if (bytes.empty() || bytes.size() > k_exact_file_limit) return;
    if (auto written = write_cache_file_atomically(state.index_dir, k_exact_file, bytes); !written.ok()) {
        platform::write_error_line("Zorla memory index exact values could not be persisted: " +
                                   written.error().to_string());
    }
}

/// Gives the freshly loaded index of `state` its exact values, read into
/// `buffer`.
void take_exact_values(MemoryIndexState& state, std::string_view index_sha256, std::string& buffer) {
    const std::filesystem::path path = state.index_dir / std::string(k_exact_file);
    if (read_memory_cache_file(path, k_exact_file_limit, buffer).ok()) {
        const std::string binding = exact_values_binding(index_sha256, state.fingerprint);
        if (state.index.load_exact_values(buffer, binding).ok()) return;
    }
    auto restored = state.index.restore_exact_values([&](std::uint64_t vector_id, std::span<float> out) {
        const auto memory = state.vector_ids.find(vector_id);
        if (memory == state.vector_ids.end()) return;
        const auto text = state.collection.find(memory->second);
        if (text != state.collection.end()) encode_memory_text_into(text->second, k_document_token_limit, out.data());
    });
    // Encoder output is always finite; should that ever fail, searches rank
    // by the quantised scores alone.
    if (restored.ok()) write_exact_values(state, index_sha256);
}

Result<void> write_both_files(MemoryIndexState& state) {
    std::string& vectors = state.saved_vectors;
    state.index.serialize_into(vectors);
    if (vectors.size() > k_cache_file_limit) return Error::message("memory vector cache exceeds its limit");
    std::string& text = state.saved_manifest;
    const std::string index_sha256 = util::sha256_hex(vectors);
    write_manifest(state, index_sha256, text);
    if (text.size() > k_cache_file_limit) return Error::message("memory manifest exceeds its size limit");
    // The manifest goes last and names the digest of the vector file it
    // belongs to: a crash between the two writes leaves a mismatch that
    // the next load notices and repairs.
    if (auto written = write_file_atomically(state.index_dir, k_vector_file, vectors); !written.ok()) return written;
    if (auto written = write_file_atomically(state.index_dir, k_manifest_file, text); !written.ok()) return written;
    write_exact_values(state, index_sha256);
    return {};
}

/// The manifest's collection, verified against its own fields; the file is
/// read into `buffer`.
Result<records::Manifest> read_manifest(const std::filesystem::path& path, MemoryCollection& collection,
                                        std::string& buffer) {
    if (auto read = read_memory_cache_file(path, k_cache_file_limit, buffer); !read.ok()) {
        return std::move(read).error();
    }
    auto manifest = records::deserialize_memory_manifest(buffer);
    if (!manifest.ok()) return std::move(manifest).error().context("decoding memory index manifest");
    if (manifest->version != k_manifest_version || manifest->encoder != k_encoder_name ||
        manifest->dimensions != k_dimensions || manifest->bit_width != k_bit_width) {
        return Error::message("memory index format changed");
    }
    auto collected = collect_memory_documents(std::move(manifest->documents));
    if (!collected.ok()) return std::move(collected).error();
    if (memory_collection_fingerprint(*collected) != manifest->fingerprint) {
        return Error::message("memory manifest fingerprint differs");
    }
    collection = std::move(*collected);
    return std::move(*manifest);
}

/// The vector file, read into `buffer` and verified against the manifest.
Result<VectorIndex> read_vector_file(const std::filesystem::path& path, const records::Manifest& manifest,
                                     const MemoryCollection& collection, const VectorIdTable& table,
                                     std::string& buffer) {
    if (auto read = read_memory_cache_file(path, k_cache_file_limit, buffer); !read.ok()) {
        return std::move(read).error();
    }
    if (util::sha256_hex(buffer) != manifest.index_sha256) return Error::message("memory vector checksum differs");
    auto loaded = VectorIndex::load(buffer);
    if (!loaded.ok()) return std::move(loaded).error().context("decoding Keldra memory index");
    VectorIndex& index = loaded->index;
    if (index.dimensions() != k_dimensions || index.bit_width() != k_bit_width || index.size() != collection.size()) {
        return Error::message("memory vector shape differs");
    }
    for (const auto& [vector_id, memory_id] : table) {
        if (!index.contains(vector_id)) return Error::message("memory vector IDs differ");
    }
    return std::move(index);
}

}  // namespace

void save_memory_manifest(MemoryIndexState& state) {
    auto saved = write_both_files(state);
    if (saved.ok()) {
        state.cached = true;
        return;
    }
    state.cached = false;
    platform::write_error_line("Zorla memory index cache could not be persisted: " + saved.error().to_string());
    add_memory_warning(state, std::string(k_caching_warning));
}

Result<void> load_saved_memory_index(MemoryIndexState& state) {
    const std::filesystem::path manifest_path = state.index_dir / std::string(k_manifest_file);
    const std::filesystem::path vector_path = state.index_dir / std::string(k_vector_file);
    if (!exists_following_links(manifest_path) && !exists_following_links(vector_path)) return {};

    // The three files are read one after another into this one buffer, made
    // as large as the largest of them at once: a buffer of its own for each
    // would take fresh pages from the system for every file (about 60 MB
    // at 20,000 memories instead of 26). At a start every page is fresh,
    // and a first touch costs a page fault, more than the read into it; on
    // huge pages the buffer costs one fault per 2 MiB.
    std::string buffer;
    buffer.reserve(largest_file_room(state.index_dir));
    platform::advise_huge_pages(buffer.data(), buffer.capacity());
    MemoryCollection collection;
    auto manifest = read_manifest(manifest_path, collection, buffer);
    if (!manifest.ok()) {
        // The reason is not reported: the warning is the client's trace.
        add_memory_warning(state, std::string(k_manifest_recovery_warning));
        state.cached = false;
        return {};
    }
    auto table = assign_memory_vector_ids(collection);
    if (!table.ok()) return std::move(table).error();

    auto index = read_vector_file(vector_path, *manifest, collection, *table, buffer);
    if (index.ok()) {
        state.index = std::move(*index);
        adopt_memory_collection(state, std::move(collection), std::move(*table), std::move(manifest->fingerprint));
        take_exact_values(state, manifest->index_sha256, buffer);
        return {};
    }
    std::string().swap(buffer);  // not needed by the rebuild and the save
    add_memory_warning(state, std::string(k_index_recovery_warning));
    state.cached = false;
    auto rebuilt = build_memory_vectors(collection);
    if (!rebuilt.ok()) return std::move(rebuilt).error();
    state.index = std::move(*rebuilt);
    adopt_memory_collection(state, std::move(collection), std::move(*table), std::move(manifest->fingerprint));
    save_memory_manifest(state);
    return {};
}

}  // namespace zorla::memory_index
