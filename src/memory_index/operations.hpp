#pragma once

// The three operations of the memory index service: sync (hold exactly
// the collection the client sends, touching only what changed), search
// (the memories most similar to a query among the ids the asker may see)
// and status; and the JSON objects of their answers.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.hpp"
#include "memory_index/state.hpp"
#include "records/memory_index_messages.hpp"
#include "util/error.hpp"

namespace zorla::memory_index {

/// Fixed values of the service, also reported as its limits.
inline constexpr std::size_t k_max_query_bytes = 16384;
inline constexpr std::size_t k_max_allowed_ids = 20000;
inline constexpr std::uint64_t k_max_results = 100;
inline constexpr std::uint64_t k_max_request_bytes = 33554432;

/// The state as the service reports it.
struct MemoryIndexStatus {
    bool cached = true;
    std::string fingerprint;
    std::uint64_t item_count = 0;
    std::vector<std::string> warnings;
};

/// The status after a sync and what the sync did.
struct MemorySyncResult {
    MemoryIndexStatus status;
    std::uint64_t added = 0;
    std::uint64_t removed = 0;
    std::uint64_t unchanged = 0;
    std::uint64_t updated = 0;
};

/// Makes the state hold exactly `documents`. On a collection-rule failure
/// the state is unchanged; when the vector index refuses a batch it is
/// rebuilt from the unchanged collection and the sync fails. A changed
/// collection (or an unsaved state) is saved; a failed save does not fail
/// the sync.
Result<MemorySyncResult> sync_memory_documents(MemoryIndexState& state, std::vector<records::Document> documents);

/// The best hits for `query` among `allowed_ids`, best first, each with a
/// score above 0; at most `limit` (0 to 100). Changes nothing.
Result<std::vector<records::MemorySearchHit>> search_memory_index(const MemoryIndexState& state, std::string_view query,
                                                         const std::vector<std::string>& allowed_ids,
                                                         std::uint64_t limit);

/// The state's status. Changes nothing.
MemoryIndexStatus memory_index_status(const MemoryIndexState& state);

/// The answer objects, keys in ascending byte order.
void write_memory_status(json::Writer& writer, const MemoryIndexStatus& status);
void write_memory_sync_result(json::Writer& writer, const MemorySyncResult& result);
void write_memory_search_result(json::Writer& writer, const std::vector<records::MemorySearchHit>& hits);

}  // namespace zorla::memory_index
