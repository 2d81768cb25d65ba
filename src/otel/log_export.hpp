#pragma once

// The one door through which a log message of the daemon becomes an
// OpenTelemetry log record: appended as one OTLP/JSON line to a local file
// and, when a collector is configured, posted in batches.

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/reader.hpp"
#include "otel/log_attribute.hpp"
#include "otel/settings.hpp"

namespace zorla::otel {

/// Filters by the configured level, appends the record to `file` and queues
/// it for export. Never fails and never waits for the network; any thread.
/// A record that cannot be appended is reported on standard error as "OTLP
/// log line lost: " and the error, and still queued.
/// The export settings are read from the environment at the first record
/// that passes the level filter and kept for the life of the process.
/// What becomes of a file line that cannot be written: said on standard
/// error (the services' records) or dropped without a word (the desktop's
/// launcher incidents, which keep a readable entry of their own).
enum class LostLine { report, drop };

void emit_log_record(const std::filesystem::path& file, std::string_view default_service_name,
                     std::string_view scope_name, LogSeverity severity, std::string_view body,
                     std::vector<LogAttribute> attributes, LostLine lost = LostLine::report);

/// A record waiting for export with the names of its resource and scope.
struct ExportItem {
    std::string default_service_name;
    std::string scope_name;
    json::Value record;
};

/// The pending records of one collector and its exporter thread. At most
/// one exporter thread lives per queue: the first record that finds none
/// starts it; it sleeps the batch delay, posts everything queued, and
/// repeats while records arrived meanwhile, so a slow collector never has
/// two posts of ours in flight. The thread holds the queue alive.
class LogExportQueue : public std::enable_shared_from_this<LogExportQueue> {
public:
    static constexpr std::size_t k_limit = 500;
    static constexpr std::chrono::milliseconds k_batch_delay{2000};

    static std::shared_ptr<LogExportQueue> create(OtlpExporterConfig settings,
                                                  std::chrono::milliseconds batch_delay = k_batch_delay);

    LogExportQueue(const LogExportQueue&) = delete;
    LogExportQueue& operator=(const LogExportQueue&) = delete;

    /// Appends the item, drops the oldest beyond `k_limit`, and starts the
    /// exporter thread when none lives. Never blocks on the network; a
    /// thread that cannot be started is tried again at the next item.
    void push(ExportItem item);
    /// Takes every queued item, leaving the queue empty.
    std::vector<ExportItem> take_all();

    std::size_t size() const;
    /// Whether an exporter thread lives (sleeping or posting).
    bool exporter_running() const;
    const OtlpExporterConfig& settings() const { return m_settings; }
    std::chrono::milliseconds batch_delay() const { return m_batch_delay; }

private:
    LogExportQueue(OtlpExporterConfig settings, std::chrono::milliseconds batch_delay);
    friend void run_log_exporter(std::shared_ptr<LogExportQueue> queue);

    const OtlpExporterConfig m_settings;
    const std::chrono::milliseconds m_batch_delay;

    mutable std::mutex m_mutex;
    std::deque<ExportItem> m_items;   // guarded by m_mutex
    bool m_exporter_running = false;  // guarded by m_mutex
};

/// `emit_log_record` with an explicit export queue (none: file line only).
/// `emit_log_record` is this with the process's queue.
void emit_log_record_to(LogExportQueue* queue, const std::filesystem::path& file,
                        std::string_view default_service_name, std::string_view scope_name, LogSeverity severity,
                        std::string_view body, const std::vector<LogAttribute>& attributes);

/// The body of an exporter thread: sleep the batch delay, post, and again
/// while items wait; ends when the queue is empty after a post.
void run_log_exporter(std::shared_ptr<LogExportQueue> queue);

/// Takes the whole queue and posts it as one export; every failure is
/// swallowed and the batch is gone in every case. Blocks up to the post
/// time-out.
void post_otlp_logs(LogExportQueue& queue);

/// The export document of a batch: the items grouped by default service
/// name (groups in order of first appearance, each with the scope name of
/// its first item and its records in queue order), one resource-logs object
/// per group.
json::Value build_export_batch(const std::vector<ExportItem>& items);

/// The longest a post may take.
inline constexpr std::chrono::milliseconds k_max_post_timeout{30000};
/// The configured time-out, at most `k_max_post_timeout`.
std::chrono::milliseconds effective_post_timeout(const OtlpExporterConfig& settings);

/// The most of a collector's answer that is read; the rest ends the post.
inline constexpr std::size_t k_max_answer_bytes = 64 * 1024;

}  // namespace zorla::otel
