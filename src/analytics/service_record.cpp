#include "analytics/service_record.hpp"

#include <string>

#include <sys/stat.h>

#include "platform/append_file.hpp"
#include "platform/atomic_file.hpp"
#include "platform/bounded_file.hpp"
#include "platform/state_files.hpp"

namespace zorla::analytics {

namespace {

/// `analytics.json` is a few hundred bytes; anything larger is not ours.
constexpr std::size_t k_record_limit = 65536;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

Result<void> write_analytics_record(const state::StateLayout& layout, const records::AnalyticsRecord& record) {
    if (auto created = state::ensure_state_dirs(layout); !created.ok()) return created;
    std::string text;
    records::serialize_analytics_record(record, text, json::Style::pretty);
    text += '\n';
    return platform::replace_file_atomically(layout.analytics_file, text);
}

Result<void> remove_analytics_record(const state::StateLayout& layout, std::uint32_t owner_pid) {
    const auto& path = layout.analytics_file;
    struct stat before {};
    if (::lstat(path.c_str(), &before) != 0) return {};
    const platform::BoundedRead read = platform::read_bounded_file(path, k_record_limit);
    if (!read.bytes) return {};
    const auto record = records::parse_analytics_record(*read.bytes);
    if (!record.ok() || record->pid != owner_pid) return {};
    // Another instance may have replaced the record since it was read: only
    // the file that was read goes.
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0 || !same_file(before, now)) return {};
    if (Result<void> removed = platform::remove_file(path); !removed) {
        return std::move(removed).context("remove " + path.string());
    }
    return {};
}

void append_analytics_log(const state::StateLayout& layout, std::string_view message) {
    if (!state::ensure_state_dirs(layout).ok()) {
        // The folders may exist after all; the append below tells.
    }
    std::string line = state::now_unix_ms_text();
    line += ' ';
    line += message;
    line += '\n';
    if (!platform::append_to_file(layout.analytics_log, line).ok()) {
        // Logging never stops the service: the line is dropped.
    }
}

}  // namespace zorla::analytics
