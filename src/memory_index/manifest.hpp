#pragma once

// The two files of an index folder: `memory-index.json` (the manifest: the
// saved collection, tied to the encoder and to the digest of the vector
// file) and `memory.kqx` (the vector index). Both are derived data; when
// they do not agree on load the service rebuilds the vector index from the
// manifest, or starts empty and waits for the client's next sync.

#include <string_view>

#include "memory_index/state.hpp"
#include "util/error.hpp"

namespace zorla::memory_index {

inline constexpr std::string_view k_manifest_file = "memory-index.json";
inline constexpr std::string_view k_vector_file = "memory.kqx";
/// The exact values of the vector index's rows (see `VectorIndex`), a
/// cache beside the two files: written after each save without flushing,
/// taken on load only when it names the digest of `memory.kqx` and the
/// fingerprint of the manifest it was saved with, and otherwise made again
/// by encoding the documents. It never decides what the state holds, so it
/// adds no warning and does not touch `cached`.
inline constexpr std::string_view k_exact_file = "memory.kqx.exact";

inline constexpr std::string_view k_manifest_recovery_warning =
    "The derived memory manifest was unreadable or incompatible. Waiting for saved memories to be collected again.";
inline constexpr std::string_view k_index_recovery_warning =
    "The derived Keldra index was unreadable or incompatible and was rebuilt from its saved memory snapshot.";
inline constexpr std::string_view k_caching_warning =
    "Memory retrieval is available, but its derived index could not be cached. The next collection will retry.";

/// Writes `memory.kqx` and then `memory-index.json`, each atomically, and
/// sets `cached`; then, as a cache, the exact values file, whose failure
/// only writes "Zorla memory index exact values could not be persisted:
/// <chain>" on standard error. Never fails its caller: when either of the
/// first two fails it clears `cached`, writes "Zorla memory index cache
/// could not be persisted: <chain>" on standard error and adds the caching
/// warning (once).
void save_memory_manifest(MemoryIndexState& state);

/// The load at start, over the freshly formed empty state: keeps it (no
/// files), takes the saved state (both files verified), rebuilds the
/// vector index from the manifest and saves (vector file bad; second
/// warning), or stays empty (manifest bad; first warning). Fails only when
/// the rebuild fails. A loaded vector index takes its exact values from
/// the exact values file, or when that does not belong to the loaded files
/// by encoding the documents again (and the file is written anew).
Result<void> load_saved_memory_index(MemoryIndexState& state);

}  // namespace zorla::memory_index
