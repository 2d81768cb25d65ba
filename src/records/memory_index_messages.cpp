#include "records/memory_index_messages.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

namespace zorla::records {

Result<Request> deserialize_memory_request(std::string_view line) {
    return json::read_document<Request>(line);
}

Result<Manifest> deserialize_memory_manifest(std::string_view document) {
    return json::read_document<Manifest>(document);
}

namespace {

json::Value search_hit_to_json(const MemorySearchHit& hit) {
    const double score = static_cast<double>(hit.score);
    json::Value entry = json::Value::object();
    entry["id"] = hit.id;
    // A value holding NaN or infinity would be written as null anyway, but
    // it compares unequal to itself and surprises any other writer.
    entry["score"] = std::isfinite(score) ? json::Value(score) : json::Value(nullptr);
    return entry;
}

}  // namespace

json::Value search_hits_to_json(const std::vector<MemorySearchHit>& hits) {
    json::Value list = json::Value::array();
    for (const auto& hit : hits) list.push_back(search_hit_to_json(hit));
    return list;
}

}  // namespace zorla::records
