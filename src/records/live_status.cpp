/*
 * Binds the live-status records to the generic JSON reader and writer, so each function's
 * behaviour comes from the field tables declared in the header. The document readers take a whole
 * text, the list readers take a reader already positioned on an array value, and the writers
 * append compact JSON. Freshness is judged separately, from a file's modification time.
 */
#include "records/live_status.hpp"

namespace zorla::records {

Result<LiveStatusSnapshot> deserialize_live_status_snapshot(std::string_view document) {
    return json::read_document<LiveStatusSnapshot>(document);
}

Result<LiveStatusMember> deserialize_live_status_member(std::string_view document) {
    return json::read_document<LiveStatusMember>(document);
}

Result<LiveStatusJob> deserialize_live_status_job(std::string_view document) {
    return json::read_document<LiveStatusJob>(document);
}

Result<LiveStatusAutomation> deserialize_live_status_automation(std::string_view document) {
    return json::read_document<LiveStatusAutomation>(document);
}

bool json_read_live_status_members(json::Reader& reader, std::vector<LiveStatusMember>& out) {
    return json::read_field_value(reader, out);
}

bool json_read_live_status_jobs(json::Reader& reader, std::vector<LiveStatusJob>& out) {
    return json::read_field_value(reader, out);
}

bool json_read_live_status_automations(json::Reader& reader, std::vector<LiveStatusAutomation>& out) {
    return json::read_field_value(reader, out);
}

// Each writer appends to `out` instead of clearing it, so several records can be written into one
// buffer in turn.
void serialize_live_status_member(const LiveStatusMember& member, std::string& out) {
    json::write_document(out, member, json::Style::compact);
}

void serialize_live_status_job(const LiveStatusJob& job, std::string& out) {
    json::write_document(out, job, json::Style::compact);
}

void serialize_live_status_automation(const LiveStatusAutomation& automation, std::string& out) {
    json::write_document(out, automation, json::Style::compact);
}

bool live_status_is_fresh(std::chrono::system_clock::time_point modified, std::chrono::system_clock::time_point now) {
    // Without this check a future time would give a negative age, which would pass the comparison
    // below; with it, 90 seconds old is fresh and 91 is not.
    if (modified > now) return false;
    return now - modified <= k_live_status_max_age;
}

}  // namespace zorla::records
