/*
 * Maps record names to readers that hide the record's type. Each entry instantiates one template
 * that reads a whole document as its record type and writes it back in a chosen style, so the
 * catalog holds plain function pointers. check_round_trips runs a document through every entry.
 * For each type that accepts it, it checks that reading and writing again gives a stable compact
 * form and that the pretty form reads back to the same compact text.
 */
#include "support/record_catalog.hpp"

#include <array>

#include "json/record.hpp"
#include "records/channels.hpp"
#include "records/config_layer.hpp"
#include "records/live_status.hpp"
#include "records/memory_index_messages.hpp"
#include "records/native_work_intent.hpp"
#include "records/ownership.hpp"
#include "records/release_feed.hpp"
#include "records/run_record.hpp"
#include "records/service_records.hpp"
#include "records/telemetry_event.hpp"
#include "records/work_requests.hpp"

namespace zorla::testing {

namespace {

template <class T>
Result<std::string> read_and_write(std::string_view document, json::Style style) {
    auto value = json::read_document<T>(document);
    // A reading error passes through unchanged, so callers can tell a rejection apart from output.
    if (!value.ok()) return std::move(value).error();
    std::string out;
    json::write_document(out, *value, style);
    return out;
}

template <class T>
constexpr CatalogEntry entry(std::string_view name) {
    return {name, &read_and_write<T>};
}

// The element type is deduced from entry's return type. find_record returns the first entry whose
// name matches exactly, so the order here decides any clash.
constexpr std::array k_catalog = {
    entry<records::DaemonRecord>("daemon-record"),
    entry<records::WebServerRecord>("web-server-record"),
    entry<records::PartialZorlaConfig>("partial-zorla-config"),
    entry<records::LoginRequest>("login-request"),
    entry<records::EnqueueRequest>("enqueue-request"),
    entry<records::RunRequest>("run-request"),
    entry<records::RunRecord>("run-record"),
    entry<records::TelemetryEvent>("telemetry-event"),
    entry<records::Record>("native-work-intent"),
    entry<records::LiveStatusMember>("live-status-member"),
    entry<records::LiveStatusJob>("live-status-job"),
    entry<records::LiveStatusAutomation>("live-status-automation"),
    entry<records::LiveStatusSnapshot>("live-status-snapshot"),
    entry<records::ChannelsState>("channels-state"),
    entry<records::ChannelRecord>("channel-record"),
    entry<records::ChannelThreadRecord>("channel-thread-record"),
    entry<records::Receipt>("receipt"),
    entry<records::Owner>("owner"),
    entry<records::Actor>("actor"),
    entry<records::Pointer>("pointer"),
    entry<records::OwnershipControl>("ownership-control"),
    entry<records::GithubRelease>("github-release"),
    entry<records::GithubAsset>("github-asset"),
    entry<std::vector<records::GithubRelease>>("github-releases"),
    entry<records::Feed>("feed"),
    entry<records::Asset>("asset"),
    entry<records::Request>("memory-request"),
    entry<records::Document>("memory-document"),
    entry<records::Manifest>("memory-manifest"),
};

}  // namespace

std::span<const CatalogEntry> record_catalog() { return k_catalog; }

const CatalogEntry* find_record(std::string_view name) { return find_named(record_catalog(), name); }

std::string check_round_trips(std::string_view document) {
    for (const auto& record : k_catalog) {
        auto compact = record.read_and_write(document, json::Style::compact);
        // A type that rejects the document is skipped, not counted as a failure. A document that
        // no type accepts gives an empty result.
        if (!compact.ok()) continue;
        auto again = record.read_and_write(*compact, json::Style::compact);
        if (!again.ok()) {
            return std::string(record.name) + ": its own compact form does not read: " + again.error().to_string() +
                   "\n" + *compact;
        }
        // The first compact write must already be canonical. If writing the re-read value gives
        // different bytes, the record gains or loses something across a round.
        if (*again != *compact) {
            return std::string(record.name) + ": compact form changed on a second round:\n" + *compact + "\n" + *again;
        }
        auto pretty = record.read_and_write(document, json::Style::pretty);
        // A pretty form that fails to write or read is folded into the same failure as one that
        // reads back to different text.
        auto from_pretty = pretty.ok() ? record.read_and_write(*pretty, json::Style::compact)
                                       : Result<std::string>(std::move(pretty).error());
        if (!from_pretty.ok() || *from_pretty != *compact) {
            return std::string(record.name) + ": the pretty form does not read back to the same record";
        }
    }
    // Empty means every type that accepted the document held in both forms.
    return {};
}

}  // namespace zorla::testing
