// Temporary stand-in until the log exporter lands.
#include "otel/log_export.hpp"

namespace zorla::otel {

void emit_log_record(const std::filesystem::path&, std::string_view, std::string_view, LogSeverity, std::string_view,
                     std::vector<LogAttribute>) {}

}  // namespace zorla::otel
