#pragma once

// `tray.json`: the tray that serves this state directory, written by the
// command-line tool when it starts the tray program and by the desktop
// shell when it is the controller (pretty, members in declaration order,
// one line feed).

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.hpp"
#include "util/error.hpp"

namespace zorla::cli {

struct TrayRecord {
    /// The tray program's (or the controlling desktop shell's) process id.
    std::uint32_t pid = 0;
    std::string host;
    /// The daemon port given to the tray (`--port`).
    std::uint16_t daemon_port = 0;
    /// The UI address given to the tray (`--open-url`).
    std::string open_url;
    /// "unix-ms:" and the milliseconds since 1970 when it was written.
    std::string started_at;
};

/// The whole content of `tray.json`; all five members are required.
Result<TrayRecord> parse_tray_record_json(std::string_view text);

}  // namespace zorla::cli

namespace zorla::json {

template <>
struct RecordInfo<cli::TrayRecord> {
    using R = cli::TrayRecord;
    static constexpr std::string_view name = "TrayRecord";
    static constexpr auto fields = std::tuple{
        required("pid", &R::pid),
        required("host", &R::host),
        required("daemonPort", &R::daemon_port),
        required("openUrl", &R::open_url),
        required("startedAt", &R::started_at),
    };
};

}  // namespace zorla::json
