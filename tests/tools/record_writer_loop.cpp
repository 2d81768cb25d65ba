// record-writer-loop <state root>: rewrites daemon.json under the state root
// with write_daemon_record, over and over, until it is killed. Record sizes
// vary from a few bytes to several pages. After the first record is in
// place it prints "ready" and a line feed on standard output. Every record
// it writes is self-consistent: `url` is "http://<host>:<port>", `port` is
// `pid` modulo 65536, `startedAt` is "unix-ms:<pid>", `host` is only 'h'
// characters, `acceptingWork` is whether `pid` is even, and
// `drainRequestedAt` is present exactly when `pid` is a multiple of 3.
// Exits 1 with the error on standard error when a write fails; 2 on a
// usage error. A test tool, not installed.

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>

#include "records/service_records.hpp"
#include "state/layout.hpp"
#include "state/records.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: record-writer-loop <state root>\n";
        return 2;
    }
    const auto layout = zorla::state::state_layout_for_root(argv[1]);
    for (std::uint32_t i = 1;; ++i) {
        zorla::records::DaemonRecord record;
        record.pid = i;
        // Sizes that jump about between a few bytes and ~12 KiB, so a kill
        // may land in the middle of a write of any length.
        record.host.assign(1 + (static_cast<std::size_t>(i) * 7919) % 12000, 'h');
        record.port = static_cast<std::uint16_t>(i % 65536);
        record.url = "http://" + record.host + ":" + std::to_string(record.port);
        record.accepting_work = i % 2 == 0;
        record.started_at = "unix-ms:" + std::to_string(i);
        if (i % 3 == 0) record.drain_requested_at = "unix-ms:" + std::to_string(i);
        auto written = zorla::state::write_daemon_record(layout, record);
        if (!written.ok()) {
            std::cerr << "record-writer-loop: " << written.error().to_string() << '\n';
            return 1;
        }
        if (i == 1) {
            std::fputs("ready\n", stdout);
            std::fflush(stdout);
        }
    }
}
