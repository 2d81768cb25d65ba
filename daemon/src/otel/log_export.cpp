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
#include "platform/curl_library.hpp"
#include "platform/standard_error.hpp"

namespace zorla::otel {

namespace fs = std::filesystem;

namespace {

/// Appends the line in one piece, so lines of concurrent writers (threads
/// or processes) never interleave. A line that cannot be written is lost
/// and said so on standard error.
void append_line(const fs::path& file, const std::string& line) {
    Result<void> appended;
    if (file.has_parent_path()) {
        appended = platform::make_private_folders(file.parent_path());
        if (!appended.ok()) appended.error().context("create " + file.parent_path().string());
    }
    if (appended.ok()) appended = platform::append_to_file(file, line);
    if (!appended.ok()) platform::write_error_line("OTLP log line lost: " + appended.error().to_string());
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

bool is_header_name_char(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    static constexpr std::string_view k_token_marks = "!#$%&'*+-.^_`|~";
    return k_token_marks.find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_valid_header(const std::string& name, const std::string& value) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
            return is_header_name_char(static_cast<unsigned char>(c));
        })) {
        return false;
    }
    // A control character (a line break above all) would let a value start
    // a header or a request of its own.
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
}

/// Counts the answer's bytes and stops the transfer past the cap.
std::size_t discard_answer(char*, std::size_t size, std::size_t count, void* user) {
    auto& received = *static_cast<std::size_t*>(user);
    const std::size_t bytes = size * count;
    if (bytes > k_max_answer_bytes - std::min(received, k_max_answer_bytes)) return 0;
    received += bytes;
    return bytes;
}

struct CurlHandle {
    explicit CurlHandle(const platform::CurlLibrary& library) : curl(library) {}
    ~CurlHandle() {
        curl.slist_free_all(headers);
        if (handle != nullptr) curl.easy_cleanup(handle);
    }
    CurlHandle(const CurlHandle&) = delete;
    CurlHandle& operator=(const CurlHandle&) = delete;

    const platform::CurlLibrary& curl;
    CURL* handle = curl.easy_init();
    curl_slist* headers = nullptr;

    bool add_header(const std::string& line) {
        curl_slist* grown = curl.slist_append(headers, line.c_str());
        if (grown == nullptr) return false;
        headers = grown;
        return true;
    }
};

void post_document(const OtlpExporterConfig& settings, const std::string& body) {
    for (const auto& [name, value] : settings.headers) {
        if (!is_valid_header(name, value)) return;
    }
    // Without the client library the batch is dropped, like one whose post
    // failed.
    const platform::CurlLibrary* library = platform::curl_library();
    if (library == nullptr) return;
    CurlHandle curl(*library);
    if (curl.handle == nullptr) return;
    // "Expect:" keeps the client from waiting for a 100 answer first.
    if (!curl.add_header("Expect:") || !curl.add_header("Content-Type: application/json")) return;
    for (const auto& [name, value] : settings.headers) {
        // "Name;" is how the client is told to send an empty value.
        if (!curl.add_header(value.empty() ? name + ";" : name + ": " + value)) return;
    }
    std::size_t received = 0;
    CURL* handle = curl.handle;
    library->easy_setopt(handle, CURLOPT_URL, settings.endpoint.c_str());
    library->easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    library->easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    library->easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(effective_post_timeout(settings).count()));
    library->easy_setopt(handle, CURLOPT_HTTPHEADER, curl.headers);
    library->easy_setopt(handle, CURLOPT_POST, 1L);
    library->easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
    library->easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    library->easy_setopt(handle, CURLOPT_WRITEFUNCTION, &discard_answer);
    library->easy_setopt(handle, CURLOPT_WRITEDATA, &received);
    // The outcome does not matter: the batch is gone either way.
    (void)library->easy_perform(handle);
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
        post_document(queue.settings(), json::to_text(build_export_batch(items)));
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
          const std::vector<LogAttribute>& attributes) {
    if (severity_number(severity) < log_level_threshold()) return;
    try {
        std::string line = json::to_text(build_otlp_export(default_service_name, scope_name, severity, body, attributes));
        line += '\n';
        append_line(file, line);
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
    emit([queue] { return queue; }, file, default_service_name, scope_name, severity, body, attributes);
}

void emit_log_record(const fs::path& file, std::string_view default_service_name, std::string_view scope_name,
                     LogSeverity severity, std::string_view body, std::vector<LogAttribute> attributes) {
    emit(process_export_queue, file, default_service_name, scope_name, severity, body, attributes);
}

}  // namespace zorla::otel
