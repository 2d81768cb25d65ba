/*
 * Runs the request loop of the memory index. start_memory_index readies the folder and the saved
 * state; serve_memory_requests then reads lines through LineReader, answers each with
 * answer_memory_request and writes the reply with a line feed before reading on. Requests are
 * dispatched by their op to sync, search or status. Every failure, including an unparsable or
 * over-long line, becomes a reply with success false rather than ending the loop; only read and
 * write errors end serving.
 */
#include "memory_index/service.hpp"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "json/writer.hpp"
#include "memory_index/encoder.hpp"
#include "memory_index/manifest.hpp"
#include "memory_index/operations.hpp"
#include "platform/descriptor_wait.hpp"
#include "platform/standard_error.hpp"
#include "platform/state_files.hpp"
#include "platform/temporary_names.hpp"
#include "platform/unique_fd.hpp"

namespace zorla::memory_index {

namespace {

constexpr std::string_view k_unknown_operation = "unknown memory index operation; use sync, search or status";

// Keys in ascending byte order: error, id, success; the id echoes the request's, or is a default
// JSON value when none could be read.
std::string failure_reply(std::string_view error, const json::Value& id) {
    std::string out;
    json::Writer writer(out, json::Style::compact);
    writer.begin_object();
    writer.key("error");
    writer.string(error);
    writer.key("id");
    writer.value(id);
    writer.key("success");
    writer.boolean(false);
    writer.end_object();
    return out;
}

// The caller's function fills 'data', so each operation writes its own answer object inside the
// same envelope.
template <class WriteData>
std::string success_reply(const json::Value& id, WriteData write_data) {
    std::string out;
    json::Writer writer(out, json::Style::compact);
    writer.begin_object();
    writer.key("data");
    write_data(writer);
    writer.key("id");
    writer.value(id);
    writer.key("success");
    writer.boolean(true);
    writer.end_object();
    return out;
}

/// Reads lines of at most the request limit (line feed included); a longer
/// line is consumed to its end without being kept.
class LineReader {
public:
    // A 64 KiB read buffer; m_begin and m_end mark the bytes not yet handed out.
    explicit LineReader(int fd) : m_fd(fd), m_buffer(1 << 16) {}

    enum class Outcome { line, too_long, end };

    /// The next line into `line`.
    Result<Outcome> next(std::string& line) {
        line.clear();
        bool too_long = false;
        bool any = false;
        // Each pass takes one piece: up to and including a line feed, or all buffered bytes when
        // none is there yet.
        for (;;) {
            if (m_begin == m_end) {
                auto filled = fill();
                if (!filled.ok()) return std::move(filled).error();
                // End of input ends the line, so a last line without a line feed is still
                // returned.
                if (!*filled) break;
            }
            any = true;
            const char* start = m_buffer.data() + m_begin;
            const void* feed = std::memchr(start, '\n', m_end - m_begin);
            const std::size_t piece = feed != nullptr ? static_cast<std::size_t>(static_cast<const char*>(feed) - start) + 1
                                                      : m_end - m_begin;
            if (!too_long) {
                // The limit counts the line feed: a line of exactly k_max_request_bytes bytes with
                // its feed is kept, and one more byte makes it too long.
                if (line.size() + piece > k_max_request_bytes) {
                    too_long = true;
                    // Swapping with an empty string frees the oversized buffer instead of only
                    // clearing it.
                    std::string().swap(line);
                } else {
                    line.append(start, piece);
                }
            }
            // Bytes of a too-long line are still consumed, so the next call starts at the
            // following line.
            m_begin += piece;
            if (feed != nullptr) break;
        }
        // End is reported only when no byte at all was read.
        if (!any) return Outcome::end;
        return too_long ? Outcome::too_long : Outcome::line;
    }

private:
    /// False at the end of input.
    Result<bool> fill() {
        for (;;) {
            // Reads into the whole buffer, which is refilled only once it is fully consumed.
            const ssize_t n = ::read(m_fd, m_buffer.data(), m_buffer.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    // Descriptors may be handed over in non-blocking mode.
                    if (auto ready = platform::wait_until_ready(m_fd, platform::Readiness::readable); !ready) {
                        return std::move(ready).error();
                    }
                    continue;
                }
                return Error::os(errno);
            }
            m_begin = 0;
            m_end = static_cast<std::size_t>(n);
            // Zero bytes read marks the end of input.
            return n > 0;
        }
    }

    int m_fd;
    std::vector<char> m_buffer;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
};

}  // namespace

Result<MemoryIndexState> start_memory_index(const std::filesystem::path& index_dir) {
    struct stat info {};
    bool created = false;
    // Any stat failure leads to creating the folder, not only a missing one; a folder created here
    // skips the checks below.
    if (::stat(index_dir.c_str(), &info) != 0) {
        if (auto made = platform::make_private_folders(index_dir); !made.ok()) {
            return std::move(made).error().context("creating memory index directory");
        }
        created = true;
    }
    if (!created) {
        // lstat does not follow a symbolic link, so a link to a directory is refused here.
        if (::lstat(index_dir.c_str(), &info) != 0) return Error::os(errno);
        if (!S_ISDIR(info.st_mode)) return Error::message("memory index directory must be a real directory");
    }
    // Only this service writes here; a temporary whose writer died is
    // left from an earlier run of it.
    platform::remove_dead_temporaries(index_dir, [](const std::filesystem::path& file, const Error& error) {
        platform::write_error_line("memory index: stale temporary " + file.string() +
                                   " cannot be removed: " + error.to_string());
    });
    auto index = VectorIndex::create(k_dimensions, k_bit_width);
    if (!index.ok()) return std::move(index).error().context("creating Keldra memory index");
    // Fields in declaration order: the vector index, the folder, the empty collection's
    // fingerprint, empty warnings and tables, cached true and empty save buffers.
    MemoryIndexState state{std::move(*index), index_dir, memory_collection_fingerprint({}), {}, {}, {}, {}, true, {}, {}, {}};
    if (auto loaded = load_saved_memory_index(state); !loaded.ok()) return std::move(loaded).error();
    return state;
}

std::string answer_memory_request(MemoryIndexState& state, std::string_view line) {
    auto request = records::deserialize_memory_request(line);
    if (!request.ok()) {
        // With no parsed request there is no id to echo, so a default JSON value is written as the
        // id.
        return failure_reply("invalid memory index request: " + request.error().to_string(), json::Value());
    }
    const json::Value& id = request->id;
    if (request->op == "sync") {
        // The documents are moved into the sync; the request is not read for them afterwards.
        auto result = sync_memory_documents(state, std::move(request->documents));
        if (!result.ok()) return failure_reply(result.error().to_string(), id);
        return success_reply(id, [&](json::Writer& writer) { write_memory_sync_result(writer, *result); });
    }
    if (request->op == "search") {
        auto hits = search_memory_index(state, request->query, request->allowed_ids, request->limit);
        if (!hits.ok()) return failure_reply(hits.error().to_string(), id);
        return success_reply(id, [&](json::Writer& writer) { write_memory_search_result(writer, *hits); });
    }
    if (request->op == "status") {
        const MemoryIndexStatus status = memory_index_status(state);
        return success_reply(id, [&](json::Writer& writer) { write_memory_status(writer, status); });
    }
    // A parsed request with any other op still gets its id echoed.
    return failure_reply(k_unknown_operation, id);
}

Result<void> serve_memory_requests(MemoryIndexState& state, int input_fd, int output_fd) {
    LineReader reader(input_fd);
    std::string line;
    for (;;) {
        auto outcome = reader.next(line);
        if (!outcome.ok()) return std::move(outcome).error();
        if (*outcome == LineReader::Outcome::end) return {};
        // A too-long line is answered without parsing and with a default id, since its text was
        // dropped.
        std::string reply = *outcome == LineReader::Outcome::too_long ? failure_reply(k_request_too_long, json::Value())
                                                                      : answer_memory_request(state, line);
        // One reply per line: the line feed is added here because the answers carry none.
        reply += '\n';
        // A failed write ends serving with errno; each reply is written whole before the next
        // read.
        if (!platform::write_all(output_fd, reply)) return Error::os(errno);
    }
}

Result<void> run_memory_index_service(const std::filesystem::path& index_dir) {
    auto state = start_memory_index(index_dir);
    if (!state.ok()) return std::move(state).error();
    return serve_memory_requests(*state, STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace zorla::memory_index
