// The memory index on 20,000 memories of about 800 bytes each (the most
// that fits the 16 MiB collection limit at that count): a full sync into
// an empty folder, a sync that changes one document, a cold start on the
// saved folder, and search latency, in process. The peer is faiss on the
// very same vectors: IndexScalarQuantizer with 4-bit codes (the same code
// size) for speed, and the exact inner product of IndexFlatIP as the truth
// for recall@10.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <malloc.h>

#include <benchmark/benchmark.h>
#include <faiss/IndexFlat.h>
#include <faiss/IndexScalarQuantizer.h>
#include <faiss/impl/IDSelector.h>

#include "common/comparison.hpp"
#include "memory_index/encoder.hpp"
#include "memory_index/operations.hpp"
#include "memory_index/service.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorla::memory_index;

constexpr std::size_t k_memories = 20000;
constexpr std::size_t k_queries = 1000;
constexpr std::size_t k_top = 10;

/// A vocabulary of made-up words whose use follows Zipf's law, as the
/// words of real notes do: a few very common, a long tail of rare ones.
class Corpus {
public:
    Corpus() : m_random(20240601) {
        const char* consonants = "bcdfghjklmnprstvwz";
        const char* vowels = "aeiou";
        for (std::size_t i = 0; i < 8000; ++i) {
            std::string word;
            const std::size_t syllables = 1 + i % 3 + (i > 400 ? 1 : 0);
            for (std::size_t s = 0; s < syllables; ++s) {
                word += consonants[m_random() % 18];
                word += vowels[m_random() % 5];
            }
            m_words.push_back(word);
            m_weights.push_back(1.0 / static_cast<double>(i + 1));
        }
        m_pick = std::discrete_distribution<std::size_t>(m_weights.begin(), m_weights.end());
    }

    std::string word() { return m_words[m_pick(m_random)]; }

    /// About `bytes` bytes of sentences.
    std::string text(std::size_t bytes) {
        std::string out;
        bool capital = true;
        while (out.size() < bytes) {
            std::string w = word();
            if (capital) w[0] = static_cast<char>(w[0] - 'a' + 'A');
            out += w;
            const unsigned roll = m_random() % 12;
            capital = roll == 0;
            out += roll == 0 ? ". " : roll == 1 ? ", " : " ";
        }
        return out;
    }

    /// A query: a few words, half of the time a phrase lifted from a memory.
    std::string query(const std::vector<zorla::records::Document>& documents) {
        if (m_random() % 2 == 0) {
            const std::string& text = documents[m_random() % documents.size()].text;
            std::size_t start = m_random() % (text.size() / 2);
            start = text.find(' ', start) + 1;
            std::size_t end = start;
            for (int words = 0; words < 5 && end != std::string::npos; ++words) end = text.find(' ', end + 1);
            return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        }
        std::string out;
        const std::size_t count = 2 + m_random() % 5;
        for (std::size_t i = 0; i < count; ++i) out += word() + " ";
        return out;
    }

    std::mt19937& random() { return m_random; }

private:
    std::mt19937 m_random;
    std::vector<std::string> m_words;
    std::vector<double> m_weights;
    std::discrete_distribution<std::size_t> m_pick;
};

struct Fixture {
    std::vector<zorla::records::Document> documents;
    std::vector<std::string> all_ids;
    std::vector<std::string> some_ids;  ///< every tenth memory
    std::vector<std::string> queries;
    fs::path folder;
};

Fixture& fixture() {
    static Fixture f = [] {
        Fixture out;
        Corpus corpus;
        for (std::size_t i = 0; i < k_memories; ++i) {
            char id[32];
            std::snprintf(id, sizeof id, "memory-%06zu", i);
            out.documents.push_back({id, corpus.text(800)});
            out.all_ids.push_back(id);
            if (i % 10 == 0) out.some_ids.push_back(id);
        }
        for (std::size_t q = 0; q < k_queries; ++q) out.queries.push_back(corpus.query(out.documents));
        char pattern[] = "/tmp/zorla-memory-bench-XXXXXX";
        out.folder = ::mkdtemp(pattern);
        return out;
    }();
    return f;
}

/// The saved folder and a started service on it, shared by the searches.
MemoryIndexState& synced_state() {
    static MemoryIndexState state = [] {
        const fs::path folder = fixture().folder / "shared";
        auto started = start_memory_index(folder);
        if (!started.ok()) std::abort();
        if (!sync_memory_documents(*started, fixture().documents).ok()) std::abort();
        return std::move(*started);
    }();
    return state;
}

/// The encoded memories and queries as faiss takes them.
struct Vectors {
    std::vector<float> memories;
    std::vector<float> queries;
};

const Vectors& vectors() {
    static Vectors v = [] {
        Vectors out;
        out.memories.reserve(k_memories * k_dimensions);
        for (const auto& document : fixture().documents) {
            const auto vector = encode_memory_text(document.text, k_document_token_limit);
            for (std::size_t d = 0; d < k_dimensions; ++d) out.memories.push_back(vector ? (*vector)[d] : 0.0F);
        }
        for (const auto& query : fixture().queries) {
            const auto vector = encode_memory_text(query, k_query_token_limit);
            for (std::size_t d = 0; d < k_dimensions; ++d) out.queries.push_back(vector ? (*vector)[d] : 0.0F);
        }
        return out;
    }();
    return v;
}

faiss::IndexScalarQuantizer& faiss_sq4() {
    static faiss::IndexScalarQuantizer index = [] {
        faiss::IndexScalarQuantizer sq(k_dimensions, faiss::ScalarQuantizer::QT_4bit, faiss::METRIC_INNER_PRODUCT);
        sq.train(static_cast<faiss::Index::idx_t>(k_memories), vectors().memories.data());
        sq.add(static_cast<faiss::Index::idx_t>(k_memories), vectors().memories.data());
        return sq;
    }();
    return index;
}

faiss::IndexFlatIP& faiss_flat() {
    static faiss::IndexFlatIP index = [] {
        faiss::IndexFlatIP flat(k_dimensions);
        flat.add(static_cast<faiss::Index::idx_t>(k_memories), vectors().memories.data());
        return flat;
    }();
    return index;
}

/// Seconds since `start`.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Syncs and loads are timed by hand: the preparation of each run (a fresh
// folder, a copy of the documents) is not part of what is measured.
void BM_FullSync(benchmark::State& state) {
    std::size_t run = 0;
    for (auto _ : state) {
        const fs::path folder = fixture().folder / ("full-" + std::to_string(run++));
        auto started = start_memory_index(folder);
        std::vector<zorla::records::Document> documents = fixture().documents;
        const auto start = std::chrono::steady_clock::now();
        auto synced = sync_memory_documents(*started, std::move(documents));
        state.SetIterationTime(seconds_since(start));
        if (!synced.ok() || synced->added != k_memories || !synced->status.cached) {
            state.SkipWithError(synced.ok() ? "sync did not save" : synced.error().to_string().c_str());
            break;
        }
        fs::remove_all(folder);
    }
}
BENCHMARK(BM_FullSync)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

void BM_SyncOneChanged(benchmark::State& state) {
    MemoryIndexState& service = synced_state();
    std::size_t run = 0;
    for (auto _ : state) {
        // The same memory each time, with a new text each time.
        std::vector<zorla::records::Document> documents = fixture().documents;
        documents[4242].text += " edited " + std::to_string(run++);
        const auto start = std::chrono::steady_clock::now();
        auto synced = sync_memory_documents(service, std::move(documents));
        state.SetIterationTime(seconds_since(start));
        if (!synced.ok() || synced->updated != 1 || !synced->status.cached) {
            state.SkipWithError("sync failed");
            break;
        }
    }
    // Leave the shared state as the searches expect it.
    (void)sync_memory_documents(service, fixture().documents);
}
BENCHMARK(BM_SyncOneChanged)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();

// A start of the service is the first load in its process: every page the
// load fills is new to the process and costs a page fault. Loads that
// follow each other in one process may instead find the pages the one
// before freed, or not: glibc gives a freed heap top back to the system
// only above a threshold (twice the largest block it had mapped on its own
// and freed: 52 MB once the 26 MB exact values file was read), and a load
// frees about that much, so the figure would follow where the allocator
// happened to put things rather than the load. Each load therefore starts
// on trimmed memory.
void BM_ColdLoad(benchmark::State& state) {
    synced_state();
    const fs::path folder = fixture().folder / "shared";
    for (auto _ : state) {
        ::malloc_trim(0);
        const auto start = std::chrono::steady_clock::now();
        auto started = start_memory_index(folder);
        state.SetIterationTime(seconds_since(start));
        if (!started.ok() || started->collection.size() != k_memories || !started->warnings.empty()) {
            state.SkipWithError("load failed");
            break;
        }
    }
}
BENCHMARK(BM_ColdLoad)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

void search_benchmark(benchmark::State& state, const std::vector<std::string>& allowed) {
    const MemoryIndexState& service = synced_state();
    std::size_t q = 0;
    for (auto _ : state) {
        auto hits = search_memory_index(service, fixture().queries[q++ % k_queries], allowed, k_top);
        if (!hits.ok()) state.SkipWithError("search failed");
        benchmark::DoNotOptimize(hits);
    }
}
void BM_SearchAllAllowed(benchmark::State& state) { search_benchmark(state, fixture().all_ids); }
BENCHMARK(BM_SearchAllAllowed)->Unit(benchmark::kMicrosecond);
void BM_SearchTenthAllowed(benchmark::State& state) { search_benchmark(state, fixture().some_ids); }
BENCHMARK(BM_SearchTenthAllowed)->Unit(benchmark::kMicrosecond);

void faiss_benchmark(benchmark::State& state, const faiss::Index& index, const faiss::SearchParameters* parameters) {
    std::vector<float> scores(k_top);
    std::vector<faiss::Index::idx_t> labels(k_top);
    std::size_t q = 0;
    for (auto _ : state) {
        const float* query = vectors().queries.data() + (q++ % k_queries) * k_dimensions;
        index.search(1, query, k_top, scores.data(), labels.data(), parameters);
        benchmark::DoNotOptimize(labels.data());
    }
}
void BM_FaissSq4(benchmark::State& state) { faiss_benchmark(state, faiss_sq4(), nullptr); }
BENCHMARK(BM_FaissSq4)->Unit(benchmark::kMicrosecond);
void BM_FaissSq4TenthAllowed(benchmark::State& state) {
    std::vector<faiss::Index::idx_t> rows;
    for (std::size_t i = 0; i < k_memories; i += 10) rows.push_back(static_cast<faiss::Index::idx_t>(i));
    faiss::IDSelectorBatch selector(rows.size(), rows.data());
    faiss::SearchParameters parameters;
    parameters.sel = &selector;
    faiss_benchmark(state, faiss_sq4(), &parameters);
}
BENCHMARK(BM_FaissSq4TenthAllowed)->Unit(benchmark::kMicrosecond);
void BM_FaissFlatIP(benchmark::State& state) { faiss_benchmark(state, faiss_flat(), nullptr); }
BENCHMARK(BM_FaissFlatIP)->Unit(benchmark::kMicrosecond);

/// p50 and p99 of our search over every query, in milliseconds.
std::pair<double, double> search_percentiles(const std::vector<std::string>& allowed) {
    const MemoryIndexState& service = synced_state();
    std::vector<double> samples;
    for (int round = 0; round < 3; ++round) {
        for (const auto& query : fixture().queries) {
            const auto start = std::chrono::steady_clock::now();
            auto hits = search_memory_index(service, query, allowed, k_top);
            const auto end = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(hits);
            samples.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        }
    }
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

/// Recall@10 against the exact inner product, over the first `queries`
/// queries whose exact top 10 all score above 0 (a memory that shares
/// nothing with the query is never a hit). Ties at the tenth exact score
/// count as correct. `rows_found(q, query)` gives the rows a search found.
template <class RowsFound>
double recall_at_10_of(std::size_t queries, std::size_t& measured, RowsFound rows_found) {
    std::vector<float> scores(k_top);
    std::vector<faiss::Index::idx_t> labels(k_top);
    std::size_t found = 0;
    measured = 0;
    for (std::size_t q = 0; q < queries; ++q) {
        const float* query = vectors().queries.data() + q * k_dimensions;
        faiss_flat().search(1, query, k_top, scores.data(), labels.data());
        if (labels[k_top - 1] < 0 || !(scores[k_top - 1] > 0.0F)) continue;
        ++measured;
        const float tenth = scores[k_top - 1];
        for (const std::size_t row : rows_found(q, query)) {
            float exact = 0.0F;
            const float* memory = vectors().memories.data() + row * k_dimensions;
            for (std::size_t d = 0; d < k_dimensions; ++d) exact += query[d] * memory[d];
            if (exact >= tenth - 1e-6F) ++found;
        }
    }
    return measured == 0 ? 0.0 : static_cast<double>(found) / static_cast<double>(measured * k_top);
}

/// The recall of our search, over every query.
double recall_at_10(std::size_t& measured) {
    const MemoryIndexState& service = synced_state();
    return recall_at_10_of(k_queries, measured, [&](std::size_t q, const float*) {
        std::vector<std::size_t> rows;
        auto hits = search_memory_index(service, fixture().queries[q], fixture().all_ids, k_top);
        if (hits.ok()) {
            for (const auto& hit : *hits) rows.push_back(std::stoul(hit.id.substr(7)));
        }
        return rows;
    });
}

/// The same recall for faiss's 4-bit scalar quantiser, over the first
/// `queries` queries (each of its searches reads every vector).
double faiss_sq4_recall_at_10(std::size_t queries, std::size_t& measured) {
    std::vector<float> sq_scores(k_top);
    std::vector<faiss::Index::idx_t> sq_labels(k_top);
    return recall_at_10_of(queries, measured, [&](std::size_t, const float* query) {
        faiss_sq4().search(1, query, k_top, sq_scores.data(), sq_labels.data());
        std::vector<std::size_t> rows;
        for (const auto row : sq_labels) {
            if (row >= 0) rows.push_back(static_cast<std::size_t>(row));
        }
        return rows;
    });
}

}  // namespace

int main(int argc, char** argv) {
    const auto& f = fixture();
    std::size_t bytes = 0;
    for (const auto& document : f.documents) bytes += document.text.size();
    std::printf("corpus: %zu memories, %.0f bytes each on average; %zu queries\n", f.documents.size(),
                static_cast<double>(bytes) / static_cast<double>(f.documents.size()), f.queries.size());

    auto results = zorla::bench::run_and_collect(argc, argv);
    // Names carry suffixes such as "/iterations:3/manual_time"; the
    // collected times are in each benchmark's own unit (ms for syncs and
    // loads, us for searches), whatever the field's name says.
    const auto ms = [&](const std::string& name) {
        const double per_unit = name.find("Search") != std::string::npos || name.find("Faiss") != std::string::npos
                                    ? 1e-3
                                    : 1.0;
        for (const auto& [full, measurement] : results) {
            if (full == name || full.rfind(name + "/", 0) == 0) return measurement.real_ns * per_unit;
        }
        return -1.0;
    };
    std::printf("\nfull sync of %zu memories: %.0f ms (target < 2000 ms)\n", k_memories, ms("BM_FullSync"));
    std::printf("sync with one changed memory: %.1f ms (target < 300 ms)\n", ms("BM_SyncOneChanged"));
    std::printf("cold load: %.1f ms (target < 500 ms)\n", ms("BM_ColdLoad"));
    const auto [p50, p99] = search_percentiles(f.all_ids);
    const auto [p50_tenth, p99_tenth] = search_percentiles(f.some_ids);
    std::printf("search, all %zu ids allowed: p50 %.3f ms, p99 %.3f ms (targets 1 ms, 3 ms)\n", k_memories, p50, p99);
    std::printf("search, %zu ids allowed: p50 %.3f ms, p99 %.3f ms\n", f.some_ids.size(), p50_tenth, p99_tenth);
    if (ms("BM_FaissSq4") > 0) {
        std::printf("our search / faiss SQ4 search, all allowed: %.3f (target <= 1.0)\n",
                    ms("BM_SearchAllAllowed") / ms("BM_FaissSq4"));
    }
    if (ms("BM_FaissSq4TenthAllowed") > 0) {
        std::printf("our search / faiss SQ4 search, a tenth allowed: %.3f\n",
                    ms("BM_SearchTenthAllowed") / ms("BM_FaissSq4TenthAllowed"));
    }
    std::size_t measured = 0;
    const double recall = recall_at_10(measured);
    std::printf("recall@10 against exact inner product: %.4f over %zu queries (target >= 0.95)\n", recall, measured);
    std::size_t faiss_measured = 0;
    const double faiss_recall = faiss_sq4_recall_at_10(200, faiss_measured);
    std::printf("faiss SQ4 recall@10, same measure: %.4f over %zu queries\n", faiss_recall, faiss_measured);
    std::error_code ignored;
    fs::remove_all(f.folder, ignored);
    return 0;
}
