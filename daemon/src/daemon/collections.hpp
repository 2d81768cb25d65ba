#pragma once

// List-building steps with rules of their own: which items are kept, in
// what order, how many. Each builds a new list and leaves its input alone;
// none fails on its input (what cannot be read is skipped or read as 0).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/remote_records.hpp"
#include "records/run_record.hpp"
#include "records/telemetry_event.hpp"

namespace zorla::daemon {

/// The runs whose `status` is exactly "queued" or "running" (bytewise: no
/// case folding, no trimming), in input order. The pointers point into
/// `runs`, which must outlive the result.
std::vector<const records::RunRecord*> collect_queued_or_running(const std::vector<records::RunRecord>& runs);

/// The events among the last `limit` lines of a `telemetry.jsonl` text,
/// newest first. A line ends at '\n' (a '\r' just before it is dropped); a
/// last line without '\n' counts; an empty text has no line. A line that is
/// not one event (an empty line included) is skipped but still counts
/// towards the limit.
std::vector<records::TelemetryEvent> parse_telemetry_lines(std::string_view text, std::size_t limit);

/// The events of `parse_telemetry_lines` in file order (oldest first), as a
/// telemetry batch sends them.
std::vector<records::TelemetryEvent> collect_telemetry_batch(const std::vector<records::TelemetryEvent>& newest_first);

/// The flags in ascending byte order of `key`; flags with equal keys keep
/// their order (the caller then drops each flag whose key equals that of
/// the one before it, so the first of each key stays).
std::vector<records::FeatureFlag> sort_feature_flags(const std::vector<records::FeatureFlag>& flags);

/// The (key, value) pairs of an OTLP header text "k1=v1,k2=v2": pieces
/// split at every ','; a piece without '=' or with an empty key (after
/// trimming white space at both ends) is skipped; the value is the trimmed
/// text after the first '=' and may be empty. Pieces keep their order and a
/// repeated key gives two pairs.
std::vector<std::pair<std::string, std::string>> collect_otlp_headers(std::string_view text);

/// One number per '.'-separated piece of a version text: the piece's
/// leading ASCII digits as an unsigned 64-bit decimal, or 0 when it has
/// none or they overflow. "1..2" gives 1, 0, 2; "3rc1" gives 3.
std::vector<std::uint64_t> collect_version_parts(std::string_view version);

}  // namespace zorla::daemon
