#pragma once

// The guards of the memory index's inputs and files: the checked,
// id-ordered collection of memories, the 64-bit vector id of each memory,
// and the reading and atomic writing of the index folder's files.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "records/memory_index_messages.hpp"
#include "util/error.hpp"

namespace zorla::memory_index {

/// Memory id to memory text, ordered by id byte by byte (unsigned bytes).
using MemoryCollection = std::map<std::string, std::string>;

/// Memory vector id to memory id, one entry per document.
using VectorIdTable = std::unordered_map<std::uint64_t, std::string>;

/// Limits of a collection.
inline constexpr std::size_t k_max_documents = 20000;
inline constexpr std::size_t k_max_id_bytes = 256;
inline constexpr std::size_t k_max_text_bytes = 32768;
inline constexpr std::uint64_t k_max_collection_bytes = 16777216;

/// The limit of both files of the index folder, on writing and reading.
inline constexpr std::uint64_t k_cache_file_limit = 134217728;

/// The first 8 bytes of the SHA-256 of the id's bytes, little-endian: the
/// id under which the memory's vector lives in the vector index.
std::uint64_t memory_vector_id(std::string_view memory_id);

/// Checks the documents (count, id form, text size, total size, repeats,
/// vector id collisions; the first failure decides the message) and gives
/// them as a collection.
Result<MemoryCollection> collect_memory_documents(std::vector<records::Document> documents);

/// `collect_memory_documents` that also gives the vector id table it had
/// to build for its collision check.
Result<std::pair<MemoryCollection, VectorIdTable>> collect_memory_documents_with_ids(std::vector<records::Document> documents);

/// The vector id of each document; fails when two ids share one.
Result<VectorIdTable> assign_memory_vector_ids(const MemoryCollection& collection);

/// Reads a file of the index folder into `bytes`, whose memory is reused
/// (see `platform::read_bounded_file_into`), without following a link and
/// with the checks made on the open file: refuses a link, a folder or
/// anything else that is not a regular file ("memory cache must be a
/// regular file"), a file above `limit` bytes ("memory cache exceeds its
/// size limit") and one that grows past it while read ("memory cache grew
/// beyond its size limit"); other failures (a missing file among them) are
/// the system's error. On failure the content of `bytes` is unspecified.
Result<void> read_memory_cache_file(const std::filesystem::path& path, std::uint64_t limit, std::string& bytes);

/// Replaces `directory`/`name` with `bytes` in one step: writes the
/// exclusively created sibling ".<name>.<pid>.<ns since 1970>.tmp"
/// (`platform::TemporaryForm::stamped`), flushes it to the disk, renames
/// it over the target and flushes the directory. On a failure before the rename the target is unchanged and
/// the temporary removed; a failed directory flush comes after the target
/// was replaced. Errors are the system's, without context.
Result<void> write_file_atomically(const std::filesystem::path& directory, std::string_view name,
                                   std::string_view bytes);

/// `write_file_atomically` without either flush, for files that are only a
/// cache of what the other files hold and that their reader verifies: a
/// reader sees the old content or the new one, and after a crash perhaps
/// neither, which its checks turn into a miss.
Result<void> write_cache_file_atomically(const std::filesystem::path& directory, std::string_view name,
                                         std::string_view bytes);

}  // namespace zorla::memory_index
