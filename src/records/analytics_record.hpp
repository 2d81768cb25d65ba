#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.hpp"

namespace zorla::records {

/// `analytics.json`: where the running analytics service listens. Every
/// field is required; only the object form is read.
struct AnalyticsRecord {
    std::uint32_t pid = 0;
    /// The `--host` text exactly as given (an IPv6 host keeps its brackets).
    std::string host;
    /// The port actually bound.
    std::uint16_t port = 0;
    /// "http://" and the bound socket address.
    std::string url;
    std::string started_at;
};

/// `install.json`: the installed runtime, written outside this system. Every
/// field is a required text, kept exactly as written.
struct InstallRecord {
    std::string version;
    std::string channel;
    std::string installed_at;
    std::string artifact_url;
    std::string sha256;
};

/// One whole document holding the record (keys in any order, unknown keys
/// skipped, each known key exactly once, only white space after it), or the
/// reading error with its line and column.
Result<AnalyticsRecord> parse_analytics_record(std::string_view document);
Result<InstallRecord> parse_install_record(std::string_view document);

void serialize_analytics_record(const AnalyticsRecord& record, std::string& out, json::Style style);

}  // namespace zorla::records

namespace zorla::json {

template <>
struct RecordInfo<records::AnalyticsRecord> {
    using R = records::AnalyticsRecord;
    static constexpr std::string_view name = "AnalyticsRecord";
    static constexpr bool sequence_form = false;
    static constexpr auto fields = std::tuple{
        required("pid", &R::pid),
        required("host", &R::host),
        required("port", &R::port),
        required("url", &R::url),
        required("startedAt", &R::started_at),
    };
};

template <>
struct RecordInfo<records::InstallRecord> {
    using R = records::InstallRecord;
    static constexpr std::string_view name = "InstallRecord";
    static constexpr bool sequence_form = false;
    static constexpr auto fields = std::tuple{
        required("version", &R::version),
        required("channel", &R::channel),
        required("installed_at", &R::installed_at),
        required("artifact_url", &R::artifact_url),
        required("sha256", &R::sha256),
    };
};

}  // namespace zorla::json
