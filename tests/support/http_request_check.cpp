#include "support/http_request_check.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "daemon/http/request.hpp"
#include "daemon/http/request_body.hpp"
#include "http/caller_checks.hpp"
#include "util/decimal.hpp"

namespace zorla::testing {

namespace {

using daemon::http::LocalRequest;
using daemon::http::RequestReader;

// Byte by byte costs one search of the whole buffer per byte until the head
// end arrives; past this size the other plans have to do.
constexpr std::size_t k_byte_by_byte_limit = 8192;

// The reading rules' numbers: the most an incomplete request may buffer, and
// the size of one read of the connection.
constexpr std::size_t k_model_limit = 1'048'576;
constexpr std::size_t k_model_read = 4096;

/// Printable form of bytes for failure texts: printable ASCII as is, the
/// rest as \xNN, cut after a few hundred bytes.
std::string show(std::string_view bytes) {
    constexpr std::size_t k_shown = 300;
    std::string out = "\"";
    for (std::size_t i = 0; i < bytes.size() && i < k_shown; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte == '\\' || byte == '"') {
            out += '\\';
            out += static_cast<char>(byte);
        } else if (byte >= 0x20 && byte < 0x7f) {
            out += static_cast<char>(byte);
        } else {
            constexpr char k_hex[] = "0123456789abcdef";
            out += "\\x";
            out += k_hex[byte >> 4];
            out += k_hex[byte & 0xf];
        }
    }
    out += '"';
    if (bytes.size() > k_shown) out += "... (" + std::to_string(bytes.size()) + " bytes)";
    return out;
}

std::string show_optional(const std::optional<std::string>& value) {
    return value ? show(std::string_view(*value)) : "absent";
}

// ---- text as the rules read it, written from the Unicode standard -------
// Nothing here comes from the code under test, so that a fault in the text
// helpers it shares cannot hide in the model.

/// One step of decoding UTF-8 at a position: the code point and its length,
/// or, for an ill-formed sequence, no code point and the length of its
/// maximal subpart (the bytes one U+FFFD replaces; at least one).
struct Decoded {
    std::optional<char32_t> code_point;
    std::size_t length = 1;
};

Decoded decode_at(std::string_view bytes, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned lead = byte(at);
    if (lead < 0x80) return {static_cast<char32_t>(lead), 1};
    // The well-formed sequences by their first byte: the length, and the
    // range of the second byte (every later byte is 80..BF).
    std::size_t length = 0;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {std::nullopt, 1};
    }
    char32_t value = lead & (0x7Fu >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if (at + k >= bytes.size()) return {std::nullopt, k};
        const unsigned next = byte(at + k);
        if (next < (k == 1 ? low : 0x80u) || next > (k == 1 ? high : 0xBFu)) return {std::nullopt, k};
        value = (value << 6) | (next & 0x3Fu);
    }
    return {value, length};
}

bool model_valid_utf8(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const Decoded step = decode_at(bytes, at);
        if (!step.code_point) return false;
        at += step.length;
    }
    return true;
}

/// The bytes with each maximal subpart of an ill-formed sequence replaced
/// by U+FFFD.
std::string model_lossy(std::string_view bytes) {
    std::string text;
    for (std::size_t at = 0; at < bytes.size();) {
        const Decoded step = decode_at(bytes, at);
        text += step.code_point ? bytes.substr(at, step.length) : std::string_view("\xEF\xBF\xBD");
        at += step.length;
    }
    return text;
}

/// The White_Space property of the Unicode character database.
bool model_white_space(char32_t c) {
    constexpr std::pair<char32_t, char32_t> k_ranges[] = {
        {0x09, 0x0D},     {0x20, 0x20},     {0x85, 0x85},     {0xA0, 0xA0},     {0x1680, 0x1680}, {0x2000, 0x200A},
        {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
    };
    return std::any_of(std::begin(k_ranges), std::end(k_ranges),
                       [c](const auto& range) { return c >= range.first && c <= range.second; });
}

/// The pieces of valid UTF-8 text between runs of white space.
std::vector<std::string_view> model_split(std::string_view text) {
    constexpr std::size_t k_outside = std::string_view::npos;
    std::vector<std::string_view> pieces;
    std::size_t start = k_outside;  // where the current piece began
    for (std::size_t at = 0; at < text.size();) {
        const Decoded step = decode_at(text, at);
        const bool space = step.code_point && model_white_space(*step.code_point);
        if (space && start != k_outside) {
            pieces.push_back(text.substr(start, at - start));
            start = k_outside;
        } else if (!space && start == k_outside) {
            start = at;
        }
        at += step.length;
    }
    if (start != k_outside) pieces.push_back(text.substr(start));
    return pieces;
}

/// Valid UTF-8 text without its leading and trailing white space.
std::string_view model_trim(std::string_view text) {
    std::size_t first = text.size();
    std::size_t end = 0;
    for (std::size_t at = 0; at < text.size();) {
        const Decoded step = decode_at(text, at);
        if (!step.code_point || !model_white_space(*step.code_point)) {
            first = std::min(first, at);
            end = at + step.length;
        }
        at += step.length;
    }
    return first < end ? text.substr(first, end - first) : std::string_view();
}

std::string model_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return lower;
}

// ---- the model of the head rules, written from the rules alone ----------

bool iequals_ascii(std::string_view a, std::string_view b) {
    return a.size() == b.size() && model_lower(a) == model_lower(b);
}

/// Lines of a head: split at LF, a CR ending a line removed, no trailing
/// empty piece, none at all for an empty head.
std::vector<std::string_view> lines_of(std::string_view head) {
    std::vector<std::string_view> lines;
    while (!head.empty()) {
        const std::size_t lf = head.find('\n');
        std::string_view line = head.substr(0, lf);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        head.remove_prefix(lf + 1);
    }
    return lines;
}

std::uint64_t model_declared_length(const std::vector<std::string_view>& lines) {
    for (const auto line : lines) {
        const std::size_t colon = line.find(':');
        if (colon != 14 || !iequals_ascii(line.substr(0, colon), "Content-Length")) continue;
        if (auto value = util::parse_unsigned_decimal(model_trim(line.substr(colon + 1)))) return *value;
    }
    return 0;
}

std::optional<std::string> model_header(const std::vector<std::string_view>& lines, std::string_view name) {
    for (const auto line : lines) {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (iequals_ascii(model_trim(line.substr(0, colon)), name)) {
            return std::string(model_trim(line.substr(colon + 1)));
        }
    }
    return std::nullopt;
}

bool model_loopback(std::string_view origin) {
    const std::string value = model_lower(model_trim(origin));
    std::string_view rest = value;
    if (rest.starts_with("http://")) {
        rest.remove_prefix(7);
    } else if (rest.starts_with("https://")) {
        rest.remove_prefix(8);
    } else {
        return false;
    }
    const std::string_view authority = rest.substr(0, rest.find('/'));
    std::string_view host;
    if (authority.starts_with('[')) {
        host = authority.substr(1);
        host = host.substr(0, host.find(']'));
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

/// What the whole input says, independent of how it is chunked.
struct InputModel {
    /// The first CR LF CR LF of the input.
    std::optional<std::size_t> head_end;
    std::string head;
    std::vector<std::string_view> lines;  // views into `head`
    std::uint64_t declared = 0;
    /// Why the head is refused as soon as it has arrived, with the status
    /// of the answer; empty when it is not.
    std::string head_refusal;
    std::uint16_t head_refusal_status = 0;
};

/// The head rules that refuse a request once its head has arrived: a
/// transfer coding, more than one Host or a folded one, a body asked for
/// with 100-continue that cannot fit.
void model_head_refusal(InputModel& model) {
    bool transfer_coding = false;
    std::size_t hosts = 0;
    bool folded_host = false;
    bool after_host = false;
    std::optional<std::string> expect;
    for (const auto line : model.lines) {
        if (after_host && (line.starts_with(' ') || line.starts_with('\t'))) folded_host = true;
        const std::size_t colon = line.find(':');
        after_host = false;
        if (colon == std::string_view::npos) continue;
        const std::string_view name = model_trim(line.substr(0, colon));
        after_host = iequals_ascii(name, "Host");
        hosts += after_host ? 1 : 0;
        transfer_coding = transfer_coding || iequals_ascii(name, "Transfer-Encoding");
        if (!expect && iequals_ascii(name, "Expect")) expect = std::string(model_trim(line.substr(colon + 1)));
    }
    const bool asks_continue = expect && iequals_ascii(*expect, "100-continue");
    const bool cannot_fit = model.declared > k_model_limit || *model.head_end + 4 + model.declared > k_model_limit;
    if (transfer_coding) {
        model.head_refusal = "Transfer-Encoding is not supported: send the body with Content-Length";
        model.head_refusal_status = 411;
    } else if (hosts > 1) {
        model.head_refusal = "more than one Host header";
        model.head_refusal_status = 400;
    } else if (folded_host) {
        model.head_refusal = "folded Host header";
        model.head_refusal_status = 400;
    } else if (asks_continue && cannot_fit) {
        model.head_refusal = "request too large";
        model.head_refusal_status = 413;
    }
}

InputModel model_input(std::string_view bytes) {
    InputModel model;
    model.head_end = bytes.find("\r\n\r\n");
    if (*model.head_end == std::string_view::npos) {
        model.head_end.reset();
        return model;
    }
    model.head = model_lossy(bytes.substr(0, *model.head_end));
    model.lines = lines_of(model.head);
    model.declared = model_declared_length(model.lines);
    model_head_refusal(model);
    return model;
}

/// Whether the first `fed` bytes hold the head end.
bool head_arrived(const InputModel& model, std::size_t fed) {
    return model.head_end && *model.head_end + 4 <= fed;
}

bool request_complete(const InputModel& model, std::size_t fed) {
    return head_arrived(model, fed) && fed - (*model.head_end + 4) >= model.declared;
}

/// The request the rules make of the first `fed` bytes, or the error text.
std::string model_outcome(const InputModel& model, std::string_view bytes, std::size_t fed, LocalRequest& out) {
    if (model.lines.empty()) return "missing request line";
    const auto tokens = model_split(model.lines.front());
    out.method = tokens.empty() ? std::string() : std::string(tokens[0]);
    if (tokens.size() >= 2) {
        out.path = std::string(tokens[1].substr(0, tokens[1].find('?')));
    } else {
        out.path = "/";
    }
    const std::size_t body_start = *model.head_end + 4;
    const std::uint64_t available = fed - body_start;
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(model.declared, available));
    out.body = model_lossy(bytes.substr(body_start, length));
    out.origin = model_header(model.lines, "Origin");
    out.context = model_header(model.lines, "x-zorla-context");
    out.ownership_control = model_header(model.lines, "x-zorla-ownership-control");
    return {};
}

std::string describe(const LocalRequest& request) {
    return "method " + show(request.method) + ", path " + show(request.path) + ", body " + show(request.body) +
           ", origin " + show_optional(request.origin) + ", context " + show_optional(request.context) +
           ", ownership control " + show_optional(request.ownership_control);
}

/// Faults that hold whatever the model says.
std::string check_request_fields(const LocalRequest& request) {
    const std::pair<std::string_view, const std::optional<std::string>*> optional_fields[] = {
        {"origin", &request.origin},
        {"context", &request.context},
        {"ownership control", &request.ownership_control},
    };
    if (!model_valid_utf8(request.method)) return "method is not valid UTF-8";
    if (!model_valid_utf8(request.path)) return "path is not valid UTF-8";
    if (!model_valid_utf8(request.body)) return "body is not valid UTF-8";
    if (request.path.find('?') != std::string::npos) return "path holds '?'";
    for (const auto& [name, value] : optional_fields) {
        if (!*value) continue;
        if (!model_valid_utf8(**value)) return std::string(name) + " is not valid UTF-8";
        if (model_trim(**value).size() != (*value)->size()) return std::string(name) + " is not trimmed";
        if ((*value)->find('\n') != std::string::npos) return std::string(name) + " holds a line feed";
    }
    if (request.origin && zorla::http::is_loopback_origin(*request.origin) != model_loopback(*request.origin)) {
        return "is_loopback_origin(" + show(*request.origin) + ") gave " +
               (zorla::http::is_loopback_origin(*request.origin) ? "true" : "false");
    }
    return {};
}

// ---- feeding ------------------------------------------------------------

struct Plan {
    std::string name;
    std::vector<std::size_t> sizes;
};

std::vector<std::size_t> fixed_chunks(std::size_t total, std::size_t size) {
    std::vector<std::size_t> sizes;
    for (std::size_t at = 0; at < total; at += size) sizes.push_back(std::min(size, total - at));
    return sizes;
}

/// Feeds the bytes as the connection task would: stop at complete or at an
/// error, else end the stream. `outcome` is set to a text that names the
/// result (for comparing plans); the return value is a fault or empty.
std::string feed(std::string_view bytes, const InputModel& model, const Plan& plan, std::string& outcome) {
    RequestReader reader;
    std::size_t fed = 0;
    std::optional<RequestReader::State> last;
    for (const std::size_t size : plan.sizes) {
        auto state = reader.add(bytes.substr(fed, size));
        fed += size;
        const std::string where = "after " + std::to_string(fed) + " bytes: ";
        if (reader.buffered() != fed) {
            return where + "buffered() is " + std::to_string(reader.buffered());
        }
        const bool complete = request_complete(model, fed);
        if (head_arrived(model, fed) && !model.head_refusal.empty()) {
            // Refused in the read that brought the head end, whatever else
            // arrived with it.
            if (state.ok()) return where + "took a head that is refused: " + model.head_refusal;
            const std::string text = state.error().to_string();
            if (text != model.head_refusal || reader.failure_status() != model.head_refusal_status) {
                return where + "failed with " + std::to_string(reader.failure_status()) + " \"" + text +
                       "\", expected " + std::to_string(model.head_refusal_status) + " \"" + model.head_refusal + "\"";
            }
            outcome = "error: " + text;
            return {};
        }
        if (!state.ok()) {
            const std::string text = state.error().to_string();
            if (complete) return where + "failed with \"" + text + "\" but the request is complete";
            if (text != "request too large" || reader.failure_status() != 413) {
                return where + "failed with " + std::to_string(reader.failure_status()) + " \"" + text + "\"";
            }
            if (fed <= k_model_limit) {
                return where + "\"request too large\" with only " + std::to_string(fed) + " bytes buffered";
            }
            outcome = "error: request too large";
            return {};
        }
        if (complete != (*state == RequestReader::State::complete)) {
            return where + (complete ? "still reading a complete request" : "complete before the request is");
        }
        if (!complete && fed > k_model_limit) {
            return where + "still reading an incomplete request past the limit";
        }
        last = *state;
        if (complete) break;
    }

    const bool complete = last == RequestReader::State::complete;
    if (!complete && fed != bytes.size()) return "stopped early after " + std::to_string(fed) + " bytes";
    auto request = complete ? reader.parse() : reader.finish_at_end_of_stream();

    std::string expected_error;
    LocalRequest expected;
    if (!complete && !head_arrived(model, fed)) {
        expected_error = "invalid HTTP request";
    } else {
        expected_error = model_outcome(model, bytes, fed, expected);
    }
    const std::string how = complete ? "parse: " : "end of stream: ";
    if (!request.ok()) {
        const std::string text = request.error().to_string();
        if (text != expected_error) {
            return how + "failed with \"" + text + "\", expected " +
                   (expected_error.empty() ? describe(expected) : "\"" + expected_error + "\"");
        }
        outcome = "error: " + text;
        return {};
    }
    if (!expected_error.empty()) {
        return how + "gave " + describe(*request) + ", expected \"" + expected_error + "\"";
    }
    if (auto fault = check_request_fields(*request); !fault.empty()) return how + fault + ": " + describe(*request);
    const LocalRequest& got = *request;
    if (got.method != expected.method || got.path != expected.path || got.body != expected.body ||
        got.origin != expected.origin || got.context != expected.context ||
        got.ownership_control != expected.ownership_control) {
        return how + "gave " + describe(got) + ", expected " + describe(expected);
    }
    outcome = (complete ? "complete: " : "at end of stream: ") + describe(got);
    return {};
}

// ---- body parsers -------------------------------------------------------

constexpr std::string_view k_body_context = "parse JSON request body: ";

/// One parser's verdict on a body: empty when it read the body, else the
/// error text (which must carry the body context).
template <class T>
std::optional<std::string> parser_error(const Result<T>& result) {
    if (result.ok()) return std::nullopt;
    return result.error().to_string();
}

std::string check_body_parsers(std::string_view body) {
    const std::pair<std::string_view, std::optional<std::string>> verdicts[] = {
        {"parse_run_request_body", parser_error(daemon::http::parse_run_request_body(body))},
        {"parse_enqueue_request_body", parser_error(daemon::http::parse_enqueue_request_body(body))},
        {"parse_login_request_body", parser_error(daemon::http::parse_login_request_body(body))},
        {"parse_channels_state_body", parser_error(daemon::http::parse_channels_state_body(body))},
        {"parse_telemetry_event_body", parser_error(daemon::http::parse_telemetry_event_body(body))},
    };
    const auto value = parser_error(daemon::http::parse_json_value_body(body));
    const std::string on = " on body " + show(body);

    if (value && !value->starts_with(k_body_context)) return "parse_json_value_body failed with " + show(*value) + on;
    for (const auto& [name, error] : verdicts) {
        if (error && !error->starts_with(k_body_context)) {
            return std::string(name) + " failed with " + show(*error) + on;
        }
        // A record document is one JSON document above all.
        if (!error && value) {
            return std::string(name) + " read a body that parse_json_value_body refused: " + *value + on;
        }
    }

    // No JSON document holds a raw NUL byte. The acceptor below takes one
    // as the end of its input, so it cannot judge such bodies.
    if (body.find('\0') != std::string_view::npos) {
        if (!value) return "parse_json_value_body read a body with a NUL byte" + on;
        return {};
    }
    // The generic reader against an independent strict acceptor. The
    // reader also refuses nesting deeper than 128 and numbers beyond the
    // double range, which the acceptor takes.
    const bool accepted = nlohmann::json::accept(body);
    if (!value && !accepted) return "parse_json_value_body read a body that is not one JSON document" + on;
    if (value && accepted && value->find("recursion limit exceeded") == std::string::npos &&
        value->find("number out of range") == std::string::npos) {
        return "parse_json_value_body refused one JSON document: " + *value + on;
    }
    return {};
}

std::uint64_t fnv1a(std::string_view bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

std::uint64_t splitmix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

}  // namespace

std::vector<std::size_t> chunk_plan_for(std::string_view bytes) {
    std::uint64_t state = fnv1a(bytes);
    // Long inputs get proportionally longer chunks, so a plan stays a few
    // thousand reads at most.
    const std::size_t scale = std::max<std::size_t>(1, bytes.size() / 2048);
    constexpr std::size_t k_ranges[] = {1, 4, 64, 4096};
    std::vector<std::size_t> sizes;
    for (std::size_t left = bytes.size(); left > 0;) {
        const std::uint64_t r = splitmix(state);
        const std::size_t range = k_ranges[r % 4] * scale;
        const std::size_t size = std::min<std::size_t>(left, 1 + (r >> 8) % range);
        sizes.push_back(size);
        left -= size;
    }
    return sizes;
}

std::string check_request_reader(std::string_view bytes) {
    const InputModel model = model_input(bytes);

    std::vector<Plan> plans;
    plans.push_back({"one chunk", bytes.empty() ? std::vector<std::size_t>{} : std::vector<std::size_t>{bytes.size()}});
    if (bytes.size() <= k_byte_by_byte_limit) plans.push_back({"byte by byte", fixed_chunks(bytes.size(), 1)});
    plans.push_back({"4096-byte reads", fixed_chunks(bytes.size(), k_model_read)});
    plans.push_back({"derived chunks", chunk_plan_for(bytes)});

    std::string first_outcome;
    for (const Plan& plan : plans) {
        std::string outcome;
        if (auto fault = feed(bytes, model, plan, outcome); !fault.empty()) {
            return plan.name + ": " + fault + "\ninput: " + show(bytes);
        }
        if (&plan == &plans.front()) {
            first_outcome = outcome;
        } else if (bytes.size() <= k_model_limit && outcome != first_outcome) {
            return plan.name + ": ended as " + outcome + "\none chunk: ended as " + first_outcome +
                   "\ninput: " + show(bytes);
        }
    }

    RequestReader reader;
    if (reader.add(bytes).ok()) {
        if (auto request = reader.finish_at_end_of_stream(); request.ok()) {
            if (auto fault = check_body_parsers(request->body); !fault.empty()) return fault;
        }
    }
    if (bytes.size() > k_model_limit) return {};
    const std::string text = model_lossy(bytes);
    if (zorla::http::is_loopback_origin(text) != model_loopback(text)) {
        return "is_loopback_origin gave " + std::string(model_loopback(text) ? "false" : "true") + " for " + show(text);
    }
    return check_body_parsers(text);
}

}  // namespace zorla::testing
