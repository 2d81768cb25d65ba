/*
 * Declares the daemon's and web server's state records and their JSON field tables. The generic
 * reader and writer use these tables for key names, key order and which keys a document must hold.
 * Each record has one reader and one writer, which take the style as an argument.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.hpp"

namespace zorla::records {

/// `daemon.json`: the running daemon's own record. Also the `daemon` member
/// of the status answer, in the compact form.
struct DaemonRecord {
    std::uint32_t pid = 0;
    std::string host;
    std::uint16_t port = 0;
    std::string url;
    bool accepting_work = false;
    std::string started_at;
    // The only daemon field declared optional in its table; every other one is required.
    std::optional<std::string> drain_requested_at;
};

/// `web-server.json`: the running web server (bridge), written by whoever
/// started it. Every field is required.
struct WebServerRecord {
    std::uint32_t pid = 0;
    std::string host;
    std::uint16_t port = 0;
    std::string url;
    std::string server_path;
    bool dev = false;
    std::string started_at;
};

Result<DaemonRecord> deserialize_daemon_record(std::string_view document);
void serialize_daemon_record(const DaemonRecord& record, std::string& out, json::Style style);

Result<WebServerRecord> deserialize_web_server_record(std::string_view document);
// Only this writer defaults to the pretty style, the file's form. The daemon writer takes no
// default because it writes both the file and the compact status member.
void serialize_web_server_record(const WebServerRecord& record, std::string& out, json::Style style = json::Style::pretty);

}  // namespace zorla::records

namespace zorla::json {

// The order of `fields` fixes the key order of written objects and the element order of the
// sequence form.
template <>
struct RecordInfo<records::DaemonRecord> {
    using R = records::DaemonRecord;
    static constexpr std::string_view name = "DaemonRecord";
    static constexpr auto fields = std::tuple{
        required("pid", &R::pid),
        required("host", &R::host),
        required("port", &R::port),
        required("url", &R::url),
        required("acceptingWork", &R::accepting_work),
        required("startedAt", &R::started_at),
        optional("drainRequestedAt", &R::drain_requested_at),
    };
};

template <>
struct RecordInfo<records::WebServerRecord> {
    using R = records::WebServerRecord;
    static constexpr std::string_view name = "WebServerRecord";
    // All seven keys are required and written in camelCase.
    static constexpr auto fields = std::tuple{
        required("pid", &R::pid),
        required("host", &R::host),
        required("port", &R::port),
        required("url", &R::url),
        required("serverPath", &R::server_path),
        required("dev", &R::dev),
        required("startedAt", &R::started_at),
    };
};

}  // namespace zorla::json
