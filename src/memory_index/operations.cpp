/*
 * Carries out the three requests of the memory index on a MemoryIndexState and writes their
 * answers as JSON. A sync collects and fingerprints the sent documents and returns early when the
 * fingerprint matches the held one. Otherwise it removes the rows of vanished and changed
 * documents, encodes and adds the changed ones in batches, then adopts the new collection and
 * saves the manifest. A search maps the allowed memory ids to vector ids through the state's
 * lookup, asks the vector index for its exact ranking among them and turns the vector ids back
 * into memory ids. The status and sync writers share one member list so both keep their keys in
 * ascending order.
 */
#include "memory_index/operations.hpp"

#include <algorithm>
#include <cmath>

#include "memory_index/encoder.hpp"
#include "memory_index/manifest.hpp"

namespace zorla::memory_index {

namespace {

/// Encodes and adds `changes` in batches; the first refusal is returned.
Result<void> add_in_batches(VectorIndex& index, const std::vector<const std::pair<const std::string, std::string>*>& changes) {
    // One buffer of at most a batch's rows is reused for every batch; with no changes it is empty
    // and the loop never runs, so the call succeeds without touching the index.
    std::vector<float> rows(std::min(changes.size(), k_batch_documents) * k_dimensions);
    std::vector<std::uint64_t> ids;
    ids.reserve(k_batch_documents);
    // Batches cover [first, end): with a batch size of 4 and 10 changes they are 0–3, 4–7 and 8–9,
    // and the last passes only 2 rows of the buffer.
    for (std::size_t first = 0; first < changes.size(); first += k_batch_documents) {
        ids.clear();
        const std::size_t end = std::min(changes.size(), first + k_batch_documents);
        for (std::size_t i = first; i < end; ++i) {
            // Each text is encoded into the row at the current id count before its id is pushed,
            // so row i of the buffer always belongs to ids[i].
            encode_memory_text_into(changes[i]->second, k_document_token_limit, rows.data() + ids.size() * k_dimensions);
            ids.push_back(memory_vector_id(changes[i]->first));
        }
        // Only the filled part of the buffer is passed; batches added before a refusal stay in the
        // index, and the caller restores it.
        auto added = index.add(std::span<const float>(rows.data(), ids.size() * k_dimensions), ids);
        if (!added.ok()) return added;
    }
    return {};
}

// Keys in ascending byte order, as the answer objects keep them; every value is a fixed constant
// of the service.
void write_limits(json::Writer& writer) {
    writer.begin_object();
    writer.key("collectionTextBytes");
    writer.unsigned_integer(k_max_collection_bytes);
    writer.key("documentBytes");
    writer.unsigned_integer(k_max_text_bytes);
    writer.key("documentTokens");
    writer.unsigned_integer(k_document_token_limit);
    writer.key("documents");
    writer.unsigned_integer(k_max_documents);
    writer.key("queryBytes");
    writer.unsigned_integer(k_max_query_bytes);
    writer.key("queryTokens");
    writer.unsigned_integer(k_query_token_limit);
    writer.key("requestBytes");
    writer.unsigned_integer(k_max_request_bytes);
    writer.key("results");
    writer.unsigned_integer(k_max_results);
    writer.end_object();
}

/// The members of the status object; the sync result places its counts
/// between them, in key order.
void write_status_members(json::Writer& writer, const MemoryIndexStatus& status, const MemorySyncResult* sync) {
    // 'added' sorts before 'bitWidth', so it must be written first.
    if (sync != nullptr) {
        writer.key("added");
        writer.unsigned_integer(sync->added);
    }
    writer.key("bitWidth");
    writer.unsigned_integer(k_bit_width);
    writer.key("cached");
    writer.boolean(status.cached);
    writer.key("dimensions");
    writer.unsigned_integer(k_dimensions);
    writer.key("encoder");
    writer.string(k_encoder_name);
    writer.key("engine");
    writer.string(k_engine_name);
    writer.key("fingerprint");
    writer.string(status.fingerprint);
    writer.key("itemCount");
    writer.unsigned_integer(status.item_count);
    writer.key("limits");
    write_limits(writer);
    // 'removed', 'unchanged' and 'updated' fall between 'limits' and 'version' in byte order.
    if (sync != nullptr) {
        writer.key("removed");
        writer.unsigned_integer(sync->removed);
        writer.key("unchanged");
        writer.unsigned_integer(sync->unchanged);
        writer.key("updated");
        writer.unsigned_integer(sync->updated);
    }
    writer.key("version");
    writer.string(k_engine_version);
    writer.key("warnings");
    writer.begin_array();
    // Warnings keep the state's order, each held once.
    for (const auto& warning : status.warnings) {
        writer.element();
        writer.string(warning);
    }
    writer.end_array();
}

}  // namespace

// Compares the sent collection with the held one by memory id: ids only in the old one are
// removed, ids only in the new one are added, ids in both with different text are updated, and the
// rest count as unchanged.
Result<MemorySyncResult> sync_memory_documents(MemoryIndexState& state, std::vector<records::Document> documents) {
    // Collection-rule failures return here, before anything in the state changes.
    auto collected = collect_memory_documents_with_ids(std::move(documents));
    if (!collected.ok()) return std::move(collected).error();
    MemoryCollection collection = std::move(collected->first);
    std::string fingerprint = memory_collection_fingerprint(collection);

    MemorySyncResult result;
    // An equal fingerprint means the same collection, so the index is left alone: warnings are
    // cleared, only an unsaved state is written, and every document counts as unchanged.
    if (fingerprint == state.fingerprint) {
        state.warnings.clear();
        if (!state.cached) save_memory_manifest(state);
        result.status = memory_index_status(state);
        result.unchanged = collection.size();
        return result;
    }

    // The table was built by the collection's collision check.
    VectorIdTable& table = collected->second;

    // Pointers into the old collection stay valid until adopt_memory_collection replaces it below.
    std::vector<const std::string*> removed;
    for (const auto& [id, text] : state.collection) {
        if (collection.find(id) == collection.end()) removed.push_back(&id);
    }
    std::vector<const std::pair<const std::string, std::string>*> changes;
    for (const auto& entry : collection) {
        const auto held = state.collection.find(entry.first);
        if (held == state.collection.end()) {
            ++result.added;
            changes.push_back(&entry);
        } else if (held->second != entry.second) {
            ++result.updated;
            changes.push_back(&entry);
        }
    }

    // By the state's invariant every id of the old collection has a lookup entry, so find returns
    // one here.
    for (const std::string* id : removed) state.index.remove(state.vector_id_of.find(*id)->vector_id);
    // Changed rows are removed before any add, since VectorIndex::add refuses an id it already
    // holds; a new id has no lookup entry, so its computed vector id is removed instead, which
    // does nothing when no row holds it.
    for (const auto* change : changes) {
        const auto* known = state.vector_id_of.find(change->first);
        state.index.remove(known != nullptr ? known->vector_id : memory_vector_id(change->first));
    }
    // Reserves for the worst case: all changes added on top of the current rows.
    state.index.reserve(state.index.size() + changes.size());
    // A refusal may leave some batches added and the old rows already removed, so the index
    // matches neither collection until it is rebuilt.
    if (auto added = add_in_batches(state.index, changes); !added.ok()) {
        // Put the invariant back: the index again holds the old collection.
        auto rebuilt = build_memory_vectors(state.collection);
        if (!rebuilt.ok()) return std::move(rebuilt).error();
        state.index = std::move(*rebuilt);
        // The add error is returned, not a rebuild error, and the collection, tables and
        // fingerprint stay those of the old collection.
        return std::move(added).error().context("indexing memory text features");
    }

    result.removed = removed.size();
    // Every document not added or updated is unchanged: 10 sent with 2 added and 1 updated gives
    // 7.
    result.unchanged = collection.size() - changes.size();
    // The id table and fingerprint move in with the collection, so the lookup is rebuilt against
    // the table the state now owns.
    adopt_memory_collection(state, std::move(collection), std::move(table), std::move(fingerprint));
    // Marked unsaved before the save, whose outcome does not change the result of the sync.
    state.cached = false;
    state.warnings.clear();
    save_memory_manifest(state);
    result.status = memory_index_status(state);
    return result;
}

// The limits are checked first, so an over-long query or too large a limit fails even when no hit
// could be found.
Result<std::vector<records::MemorySearchHit>> search_memory_index(const MemoryIndexState& state, std::string_view query,
                                                         const std::vector<std::string>& allowed_ids,
                                                         std::uint64_t limit) {
    if (query.size() > k_max_query_bytes) return Error::message("memory query exceeds 16384 bytes");
    if (allowed_ids.size() > k_max_allowed_ids) return Error::message("too many allowed memory IDs");
    if (limit > k_max_results) return Error::message("memory search limit must be between 0 and 100");
    std::vector<records::MemorySearchHit> hits;
    // Empty inputs and an empty collection give an empty hit list, not an error.
    if (allowed_ids.empty() || limit == 0 || state.collection.empty()) return hits;

    // The allowed ids that name memories, each once. One bit per memory
    // drops the repeats; the order does not matter to the vector index,
    // whose ranking breaks ties by vector id. The buffers are kept between
    // searches: fresh ones of this size cost more than the lookups.
    thread_local std::vector<std::uint64_t> allowed;
    thread_local std::vector<std::uint64_t> seen;
    allowed.clear();
    // One bit per ordinal, rounded up to whole words: 130 memories need 3 words.
    seen.assign((state.vector_id_of.size() + 63) / 64, 0);
    // Ids not held are skipped by the lookup, and a repeated id finds its bit already set and is
    // dropped, so allowed holds each memory's vector id once.
    state.vector_id_of.find_each(allowed_ids, [&](const MemoryIdLookup::Entry& entry) {
        std::uint64_t& word = seen[entry.ordinal / 64];
        const std::uint64_t bit = std::uint64_t{1} << (entry.ordinal % 64);
        if ((word & bit) != 0) return;
        word |= bit;
        allowed.push_back(entry.vector_id);
    });
    if (allowed.empty()) return hits;
    // Checks each returned id against the asker's allowed set, using the same bits set above.
    const auto is_allowed = [&](std::uint64_t vector_id) {
        const auto memory = state.vector_ids.find(vector_id);
        if (memory == state.vector_ids.end()) return false;
        const auto* entry = state.vector_id_of.find(memory->second);
        return entry != nullptr && (seen[entry->ordinal / 64] >> (entry->ordinal % 64) & 1U) != 0;
    };

    // Without a vector from the encoder there is nothing to compare, so the search ends empty.
    const auto vector = encode_memory_text(query, k_query_token_limit);
    if (!vector) return hits;
    // k never exceeds the number of distinct allowed memories: limit 50 with 3 allowed asks for 3.
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(limit, allowed.size()));
    auto found = state.index.search_exact(*vector, k, allowed);
    if (!found.ok()) return std::move(found).error().context("Keldra memory search");
    // Only one query row is sent, so any other shape is refused rather than read.
    if (found->rows != 1 || found->ids.size() != found->width || found->scores.size() != found->width) {
        return Error::message("unexpected memory search result shape");
    }
    for (std::size_t i = 0; i < found->width; ++i) {
        const std::uint64_t vector_id = found->ids[i];
        const float score = found->scores[i];
        // A hit outside the allowed set or with a non-finite score fails the whole search instead
        // of being dropped.
        if (!is_allowed(vector_id) || !std::isfinite(score)) {
            return Error::message("memory search returned an invalid or inaccessible result");
        }
        // Zero and negative scores are skipped; the remaining hits keep the index's best-first
        // order.
        if (!(score > 0.0F)) continue;
        const auto memory = state.vector_ids.find(vector_id);
        if (memory == state.vector_ids.end()) return Error::message("memory vector ID has no saved document");
        hits.push_back(records::MemorySearchHit{memory->second, score});
    }
    return hits;
}

// Copies only the reported fields; the counts of a sync are not part of it.
MemoryIndexStatus memory_index_status(const MemoryIndexState& state) {
    MemoryIndexStatus status;
    status.cached = state.cached;
    status.fingerprint = state.fingerprint;
    status.item_count = state.collection.size();
    status.warnings = state.warnings;
    return status;
}

void write_memory_status(json::Writer& writer, const MemoryIndexStatus& status) {
    writer.begin_object();
    write_status_members(writer, status, nullptr);
    writer.end_object();
}

void write_memory_sync_result(json::Writer& writer, const MemorySyncResult& result) {
    writer.begin_object();
    write_status_members(writer, result.status, &result);
    writer.end_object();
}

void write_memory_search_result(json::Writer& writer, const std::vector<records::MemorySearchHit>& hits) {
    writer.begin_object();
    writer.key("encoder");
    writer.string(k_encoder_name);
    writer.key("engine");
    writer.string(k_engine_name);
    writer.key("hits");
    // Keys again in ascending order: encoder, engine, hits.
    writer.value(search_hits_to_json(hits));
    writer.end_object();
}

}  // namespace zorla::memory_index
