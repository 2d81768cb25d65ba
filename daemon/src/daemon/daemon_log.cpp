#include "daemon/daemon_log.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/text_file.hpp"
#include "util/text.hpp"

namespace zorla::daemon {

namespace {

constexpr std::string_view k_run_prefix = "run ";

/// Whether the file behind `fd` is empty or ends with a line feed.
bool ends_a_line(int fd) {
    struct stat metadata {};
    if (::fstat(fd, &metadata) != 0 || metadata.st_size <= 0) return true;
    char last = '\n';
    ssize_t n = 0;
    do {
        n = ::pread(fd, &last, 1, metadata.st_size - 1);
    } while (n < 0 && errno == EINTR);
    return n != 1 || last == '\n';
}

}  // namespace

Result<void> append_to_file(const std::filesystem::path& path, std::string_view bytes, AppendPlacement placement) {
    // O_RDWR rather than O_WRONLY so that `own_line` can look at the last byte.
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Error::os(errno).context("open " + path.string());
    std::string joined;
    if (placement == AppendPlacement::own_line && !ends_a_line(fd)) {
        joined.reserve(bytes.size() + 1);
        joined += '\n';
        joined += bytes;
        bytes = joined;
    }
    // One write of the whole text: O_APPEND places it at the end atomically.
    // Only a short write continues, to finish the text rather than leave it
    // cut off.
    int error = 0;
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) return Error::os(error).context("write " + path.string());
    return {};
}

otel::LogSeverity daemon_log_severity(std::string_view text) {
    const std::string lowered = ascii_lowercase(text);
    const bool failure = lowered.find("failed") != std::string::npos || lowered.find("error") != std::string::npos;
    return failure ? otel::LogSeverity::error : otel::LogSeverity::info;
}

json::Value daemon_log_run_id(std::string_view text) {
    if (!text.starts_with(k_run_prefix)) return nullptr;
    const std::vector<std::string_view> words = split_whitespace(text.substr(k_run_prefix.size()));
    if (words.empty()) return nullptr;
    return std::string(words.front());
}

void log_daemon_message(const state::StateLayout& layout, std::string_view text) {
    // A log line never fails its caller: every failure below is dropped.
    (void)state::ensure_state_dirs(layout);
    std::string line = state::now_unix_ms_text();
    line += ' ';
    line += text;
    line += '\n';
    (void)append_to_file(layout.server_log, line);

    std::vector<otel::LogAttribute> attributes;
    attributes.push_back(otel::LogAttribute{std::string(k_log_run_id_attribute), daemon_log_run_id(text)});
    otel::emit_log_record(layout.daemon_otlp_log, k_log_service_name, k_log_scope_name, daemon_log_severity(text),
                          text, std::move(attributes));
}

RunLogResponse read_daemon_log(const state::StateLayout& layout) {
    RunLogResponse response;
    response.success = true;
    response.path = layout.server_log.string();
    if (auto text = platform::read_text_file(layout.server_log); text.ok()) response.content = std::move(*text);
    return response;
}

}  // namespace zorla::daemon
