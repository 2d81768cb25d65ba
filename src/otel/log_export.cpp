#include "otel/log_export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "json/writer.hpp"
#include "otel/log_records.hpp"
#include "platform/state_files.hpp"
#include "platform/append_file.hpp"
#include "platform/http_client.hpp"
#include "platform/standard_error.hpp"

namespace zorla::otel {

namespace fs = std::filesystem;

namespace {

/// Appends the line in one piece, so lines of concurrent writers (threads
/// or processes) never interleave. A line that cannot be written is lost
/// and said so on standard error.
void append_line(const fs::path& file, const std::string& line, LostLine lost) {
    // The log's folder (`logs`) lies directly in the state root, which may
    // be a link; the folder itself may not, or the lines would land
    // wherever it leads.
    const fs::path folder = file.parent_path();
    auto opened = platform::open_state_folder(folder.parent_path(), folder, platform::FolderCreation::make);
    Result<void> appended;
    if (!opened.ok()) {
        appended = std::move(opened).error().context("create " + folder.string());
    } else {
        appended = platform::append_to_file(file, line, platform::AppendPlacement::as_is, opened->get());
    }
    if (!appended.ok() && lost == LostLine::report) {
        platform::write_error_line("OTLP log line lost: " + appended.error().to_string());
    }
}

std::shared_ptr<LogExportQueue> read_process_export_queue() {
    auto settings = read_otlp_exporter_config();
    if (!settings) return nullptr;
    return LogExportQueue::create(std::move(*settings));
}

/// The process's queue; the settings are read by the first caller while
/// concurrent first callers wait for it.
LogExportQueue* process_export_queue() {
    static const std::shared_ptr<LogExportQueue> queue = read_process_export_queue();
    return queue.get();
}

/// Posts one export document; the answer is read up to its cap and not
/// looked at. Errors: the client's (no library, a header that may not be
/// sent), or why the collector could not be reached.
Result<void> post_document(const OtlpExporterConfig& settings, const std::string& body) {
    auto client = platform::HttpClient::create();
    if (!client) return std::move(client).error();
    platform::HttpRequest request;
    request.method = "POST";
    request.url = settings.endpoint;
    request.body = body;
    request.headers.emplace_back("Content-Type", "application/json");
    request.headers.insert(request.headers.end(), settings.headers.begin(), settings.headers.end());
    platform::HttpOptions options;
    options.total_timeout = effective_post_timeout(settings);
    options.body_limit = k_max_answer_bytes;
    auto posted = client->send(request, options);
    if (!posted) return std::move(posted).error();
    // The answer is not looked at: one longer than the cap still arrived.
    if (posted->failure && posted->failure->kind() != ErrorKind::too_large) return std::move(*posted->failure);
    return {};
}

}  // namespace

std::shared_ptr<LogExportQueue> LogExportQueue::create(OtlpExporterConfig settings,
                                                       std::chrono::milliseconds batch_delay) {
    return std::shared_ptr<LogExportQueue>(new LogExportQueue(std::move(settings), batch_delay));
}

LogExportQueue::LogExportQueue(OtlpExporterConfig settings, std::chrono::milliseconds batch_delay)
    : m_settings(std::move(settings)), m_batch_delay(batch_delay) {}

void LogExportQueue::push(ExportItem item) {
    std::lock_guard lock(m_mutex);
    m_items.push_back(std::move(item));
    while (m_items.size() > k_limit) m_items.pop_front();
    if (m_exporter_running) return;
    try {
        std::thread(run_log_exporter, shared_from_this()).detach();
        m_exporter_running = true;
    } catch (const std::system_error&) {
        // No thread now: the items wait, and the next one tries again.
    }
}

std::vector<ExportItem> LogExportQueue::take_all() {
    std::deque<ExportItem> taken;
    {
        std::lock_guard lock(m_mutex);
        taken.swap(m_items);
    }
    return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

std::size_t LogExportQueue::size() const {
    std::lock_guard lock(m_mutex);
    return m_items.size();
}

bool LogExportQueue::exporter_running() const {
    std::lock_guard lock(m_mutex);
    return m_exporter_running;
}

void run_log_exporter(std::shared_ptr<LogExportQueue> queue) {
    for (;;) {
        std::this_thread::sleep_for(queue->m_batch_delay);
        post_otlp_logs(*queue);
        std::lock_guard lock(queue->m_mutex);
        if (queue->m_items.empty()) {
            queue->m_exporter_running = false;
            return;
        }
    }
}

json::Value build_export_batch(const std::vector<ExportItem>& items) {
    struct Group {
        std::string service_name;
        std::string scope_name;
        std::vector<json::Value> records;
    };
    std::vector<Group> groups;
    for (const auto& item : items) {
        auto group = std::find_if(groups.begin(), groups.end(),
                                  [&](const Group& known) { return known.service_name == item.default_service_name; });
        if (group == groups.end()) {
            groups.push_back({item.default_service_name, item.scope_name, {}});
            group = std::prev(groups.end());
        }
        group->records.push_back(item.record);
    }
    json::Value resource_logs = json::Value::array();
    for (auto& group : groups) {
        resource_logs.push_back(build_resource_logs(group.service_name, group.scope_name, std::move(group.records)));
    }
    json::Value document = json::Value::object();
    document["resourceLogs"] = std::move(resource_logs);
    return document;
}

std::chrono::milliseconds effective_post_timeout(const OtlpExporterConfig& settings) {
    if (settings.timeout >= OtlpTimeout(k_max_post_timeout.count())) return k_max_post_timeout;
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(settings.timeout.count()));
}

void post_otlp_logs(LogExportQueue& queue) {
    try {
        const auto items = queue.take_all();
        if (items.empty()) return;
        // A batch whose post failed is gone like a delivered one: the
        // exporter keeps nothing to send again, so a collector that is away
        // never holds the daemon's memory.
        if (!post_document(queue.settings(), json::to_text(build_export_batch(items))).ok()) return;
    } catch (const std::exception&) {
        // An exporter thread must not end the process; the batch is dropped.
    }
}

namespace {

/// Level filter, file line, then (when `queue_source` gives a queue) a
/// fresh record for the export. The queue is asked for only after the
/// filter passed, so the process's settings are read at the first record
/// that is kept.
template <class QueueSource>
void emit(QueueSource&& queue_source, const fs::path& file, std::string_view default_service_name,
          std::string_view scope_name, LogSeverity severity, std::string_view body,
          const std::vector<LogAttribute>& attributes, LostLine lost) {
    if (severity_number(severity) < log_level_threshold()) return;
    try {
        std::string line = json::to_text(build_otlp_export(default_service_name, scope_name, severity, body, attributes));
        line += '\n';
        append_line(file, line, lost);
    } catch (const std::exception&) {
        // The file line is best effort; the export below still runs.
    }
    try {
        LogExportQueue* queue = queue_source();
        if (queue == nullptr) return;
        queue->push({std::string(default_service_name), std::string(scope_name),
                     build_otlp_log_record(severity, body, attributes)});
    } catch (const std::exception&) {
        // Logging never fails its caller.
    }
}

}  // namespace

void emit_log_record_to(LogExportQueue* queue, const fs::path& file, std::string_view default_service_name,
                        std::string_view scope_name, LogSeverity severity, std::string_view body,
                        const std::vector<LogAttribute>& attributes) {
    emit([queue] { return queue; }, file, default_service_name, scope_name, severity, body, attributes,
         LostLine::report);
}

void emit_log_record(const fs::path& file, std::string_view default_service_name, std::string_view scope_name,
                     LogSeverity severity, std::string_view body, std::vector<LogAttribute> attributes,
                     LostLine lost) {
    emit(process_export_queue, file, default_service_name, scope_name, severity, body, attributes, lost);
}

}  // namespace zorla::otel
