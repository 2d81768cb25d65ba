#pragma once

// The messages of the memory index service: its request lines, its saved
// manifest (`memory-index.json`) and the hits of a search answer. The
// readers check JSON types only; what the operations mean is the service's.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"

namespace zorla::records {

/// One saved memory: its identifier and its text, both required.
struct Document {
    std::string id;
    std::string text;
};

/// The number of hits a search asks for when its request names none.
inline constexpr std::uint64_t k_default_limit = 20;

/// One request line. Only `op` is required; keys outside the six are
/// refused. `id` is any JSON value (null when missing) and is echoed back by
/// the service; `op` is any text (the service knows "sync", "search" and
/// "status"). Null stands for a default only in `id`: elsewhere it is a
/// wrong type.
struct Request {
    json::Value id;
    std::string op;
    std::vector<Document> documents;
    std::string query;
    std::vector<std::string> allowed_ids;
    std::uint64_t limit = k_default_limit;
};

/// The whole content of `memory-index.json`. Every field is required.
struct Manifest {
    std::uint8_t version = 0;
    std::string encoder;
    std::uint64_t dimensions = 0;
    std::uint64_t bit_width = 0;
    std::string fingerprint;
    std::string index_sha256;
    std::vector<Document> documents;
};

/// One hit of a search: only written.
struct MemorySearchHit {
    std::string id;
    /// Written as the shortest text of the value widened to double; a
    /// score that is not finite is written as null.
    float score = 0.0F;
};

/// Reads one request line (object or sequence form, then only whitespace).
Result<Request> deserialize_memory_request(std::string_view line);

/// Reads the text of `memory-index.json` (object or sequence form).
Result<Manifest> deserialize_memory_manifest(std::string_view document);

/// The hits as a JSON list of {"id", "score"} objects in the list's order,
/// each score held as the widened double (null when not finite).
json::Value search_hits_to_json(const std::vector<MemorySearchHit>& hits);

}  // namespace zorla::records

namespace zorla::json {

template <>
struct RecordInfo<records::Document> {
    using R = records::Document;
    static constexpr std::string_view name = "Document";
    static constexpr auto fields = std::tuple{
        required("id", &R::id),
        required("text", &R::text),
    };
};

template <>
struct RecordInfo<records::Request> {
    using R = records::Request;
    static std::uint64_t default_limit() { return records::k_default_limit; }
    static constexpr std::string_view name = "Request";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::deny;
    static constexpr auto fields = std::tuple{
        defaulted("id", &R::id),
        required("op", &R::op),
        defaulted("documents", &R::documents),
        defaulted("query", &R::query),
        defaulted("allowedIds", &R::allowed_ids),
        defaulted("limit", &R::limit, &default_limit),
    };
};

template <>
struct RecordInfo<records::Manifest> {
    using R = records::Manifest;
    static constexpr std::string_view name = "Manifest";
    static constexpr auto fields = std::tuple{
        required("version", &R::version),
        required("encoder", &R::encoder),
        required("dimensions", &R::dimensions),
        required("bitWidth", &R::bit_width),
        required("fingerprint", &R::fingerprint),
        required("indexSha256", &R::index_sha256),
        required("documents", &R::documents),
    };
};

template <>
struct RecordInfo<records::MemorySearchHit> {
    using R = records::MemorySearchHit;
    static constexpr std::string_view name = "MemorySearchHit";
    static constexpr auto fields = std::tuple{
        required("id", &R::id),
        required("score", &R::score),
    };
};

}  // namespace zorla::json
