/*
 * Turns URL text into a Url record and back. parse_url cleans the input, then walks it one code
 * unit at a time through a State machine, passing the authority text to parse_host. parse_host
 * chooses among IPv6, opaque, IPv4 and domain forms. Each component is percent-encoded with its
 * own encode set as it is read. serialize_url rebuilds text from the record, and
 * resolve_absolute_path and the origin helpers are built from parsing and serializing together.
 * The functions at the end work on raw http and https strings without parsing them: they read or
 * replace the port and recognize loopback hosts.
 */
#include "util/url.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zorla::util {

namespace {

// ---- failure texts -------------------------------------------------------------------

constexpr std::string_view k_relative_without_base = "relative URL without a base";
constexpr std::string_view k_empty_host = "empty host";
constexpr std::string_view k_invalid_port = "invalid port number";
constexpr std::string_view k_invalid_ipv4 = "invalid IPv4 address";
constexpr std::string_view k_invalid_ipv6 = "invalid IPv6 address";
constexpr std::string_view k_invalid_domain_character = "invalid domain character";
constexpr std::string_view k_invalid_idna = "invalid international domain name";

// ---- code point classes --------------------------------------------------------------

constexpr int k_eof = -1;

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex_digit(int c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_alphanumeric(int c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
// Only A to Z are shifted to a to z; any other value is returned unchanged as a char.
char to_lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); }

// Precondition: c is an ASCII hex digit. Any other value falls through to the last line and gives
// a meaningless number. Examples: 'b' gives 11 and 'F' gives 15.
int hex_value(int c) {
    if (is_ascii_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// These bytes may never appear in a host, opaque or not. parse_host rejects an opaque host that
// contains any of them.
bool is_forbidden_host_code_point(unsigned char c) {
    switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
        return true;
    default:
        return false;
    }
}

// Domains forbid more than opaque hosts do: also every C0 control, DEL and '%'. The check runs
// after decoding, so a '%' left undecoded, or one decoded from "%25", fails.
bool is_forbidden_domain_code_point(unsigned char c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- percent-encode sets -------------------------------------------------------------
// Every byte of a multi-byte UTF-8 sequence is above 0x7E, so encoding byte
// by byte gives the same text as encoding code point by code point.

bool in_c0_control_set(unsigned char c) { return c <= 0x1F || c > 0x7E; }

bool in_fragment_set(unsigned char c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}

// The query set, the path set and the userinfo set each extend the one before, so any byte encoded
// in a query is also encoded in a path and in userinfo.
bool in_query_set(unsigned char c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}

// Special schemes also encode the apostrophe in queries. "?a'b" becomes "?a%27b" under http but
// stays as it is under a non-special scheme.
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }

bool in_path_set(unsigned char c) { return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }

bool in_userinfo_set(unsigned char c) {
    return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
           c == ']' || c == '^' || c == '|';
}

using EncodeSet = bool (*)(unsigned char);

// A byte outside the set is copied unchanged. A byte inside it becomes '%' plus its high and low
// nibble in uppercase hex: a space, 0x20, becomes "%20". '%' is in none of these sets, so escapes
// that are already present pass through.
void append_encoded(std::string& out, unsigned char c, EncodeSet in_set) {
    static constexpr std::string_view digits = "0123456789ABCDEF";
    if (!in_set(c)) {
        out += static_cast<char>(c);
        return;
    }
    out += '%';
    out += digits[c >> 4];
    out += digits[c & 0x0F];
}

std::string encoded(std::string_view text, EncodeSet in_set) {
    std::string out;
    for (const char c : text) append_encoded(out, static_cast<unsigned char>(c), in_set);
    return out;
}

// A '%' followed by two hex digits of either case becomes the byte they spell, so "%41" becomes
// 'A'. Every other byte is copied as it is, so decoding never fails.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex_digit(static_cast<unsigned char>(text[i + 1])) &&
            is_ascii_hex_digit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                                     hex_value(static_cast<unsigned char>(text[i + 2])));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// ---- schemes ---------------------------------------------------------------------------

bool is_special_scheme(std::string_view scheme) {
    // These six schemes are the special ones; they change how parse_url treats backslashes, empty
    // hosts, ports and queries.
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// ---- IPv4 ------------------------------------------------------------------------------

/// Values above this are all equally too large; capping keeps the
/// arithmetic in range for any number of digits.
constexpr std::uint64_t k_ipv4_number_cap = std::uint64_t{1} << 40;

// Reads one dotted part of an IPv4 host. A "0x" or "0X" prefix selects hex, a leading zero on a
// part of two or more characters selects octal, and anything else is decimal. "0x" alone gives 0,
// "08" fails because 8 is no octal digit, and an empty part fails.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty()) return std::nullopt;
    unsigned radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (const char ch : input) {
        const int c = static_cast<unsigned char>(ch);
        unsigned digit = 0;
        if (radix == 16 && is_ascii_hex_digit(c)) {
            digit = static_cast<unsigned>(hex_value(c));
        } else if (radix == 10 && is_ascii_digit(c)) {
            digit = static_cast<unsigned>(c - '0');
        } else if (radix == 8 && c >= '0' && c <= '7') {
            digit = static_cast<unsigned>(c - '0');
        } else {
            return std::nullopt;
        }
        // Because value is at most 2^40, value * 16 + 15 stays below 2^45, far inside 64 bits.
        value = std::min(value * radix + digit, k_ipv4_number_cap);
    }
    return value;
}

// The result always has at least one part. "a..b." gives "a", "", "b", "", and an empty text gives
// one empty part, so callers may use back() without checking.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// Decides whether a domain must be parsed as IPv4. One trailing empty part, left by a final dot,
// is ignored. The last label then counts if it is all decimal digits or a valid hex or octal
// number. "a.0x1f" and "1.2.3." count; "example.com" does not.
bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(c); })) {
        return true;
    }
    return parse_ipv4_number(last).has_value();
}

// Combines up to four numbers. Every part except the last must be at most 255 and fills one byte
// from the top. The last part fills all the remaining low bytes.
Result<std::string> parse_ipv4(std::string_view input) {
    auto parts = split_dots(input);
    // One empty part left by a trailing dot is dropped, so "1.2.3.4." reads as four numbers. A
    // second trailing dot leaves an empty part, which fails below.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return Error::message(k_invalid_ipv4);
    std::vector<std::uint64_t> numbers;
    for (const std::string_view part : parts) {
        const auto number = parse_ipv4_number(part);
        if (!number) return Error::message(k_invalid_ipv4);
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return Error::message(k_invalid_ipv4);
    }
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return Error::message(k_invalid_ipv4);
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// ---- IPv6 ------------------------------------------------------------------------------

Result<std::string> parse_ipv6(std::string_view input) {
    // Fills eight 16-bit pieces from the text between the brackets. compress records the piece
    // index at which "::" appeared, so the pieces read after it can later be moved to the end.
    std::array<std::uint16_t, 8> address{};
    std::size_t piece_index = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    // Reading past the end gives k_eof, so lookahead such as at(p + 1) never reads out of range.
    const auto at = [&](std::size_t i) { return i < input.size() ? static_cast<unsigned char>(input[i]) : k_eof; };

    // A leading colon is valid only as part of "::". Both colons are consumed, piece 0 is skipped
    // and left zero, and compress becomes 1.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return Error::message(k_invalid_ipv6);
        p += 2;
        ++piece_index;
        compress = piece_index;
    }
    while (at(p) != k_eof) {
        if (piece_index == 8) return Error::message(k_invalid_ipv6);
        // The colon that ends a piece is consumed together with that piece, so a colon seen here
        // is the second of a "::". It skips a piece, which stays zero, and records the next index
        // as compress; a second "::" fails.
        if (at(p) == ':') {
            if (compress) return Error::message(k_invalid_ipv6);
            ++p;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // At most four hex digits are read. A fifth digit stays unread and then fails the
        // separator check below.
        while (length < 4 && is_ascii_hex_digit(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        // A dot means the digits just read begin an embedded IPv4 address. They are reread as
        // decimal, and because the address needs two pieces it must start no later than piece 6.
        if (at(p) == '.') {
            if (length == 0) return Error::message(k_invalid_ipv6);
            p -= length;
            if (piece_index > 6) return Error::message(k_invalid_ipv6);
            int numbers_seen = 0;
            while (at(p) != k_eof) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return Error::message(k_invalid_ipv6);
                    }
                }
                if (!is_ascii_digit(at(p))) return Error::message(k_invalid_ipv6);
                while (is_ascii_digit(at(p))) {
                    const auto number = static_cast<unsigned>(at(p) - '0');
                    // Leading zeros are refused: once a number starts with 0, any further digit
                    // fails. So "01" fails while "0" and "10" pass.
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return Error::message(k_invalid_ipv6);
                    } else {
                        *ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) return Error::message(k_invalid_ipv6);
                    ++p;
                }
                address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return Error::message(k_invalid_ipv6);
            break;
        }
        // After a piece, a colon is consumed only if more text follows, so a single trailing colon
        // fails. Any character other than ':' or the end also fails.
        if (at(p) == ':') {
            ++p;
            if (at(p) == k_eof) return Error::message(k_invalid_ipv6);
        } else if (at(p) != k_eof) {
            return Error::message(k_invalid_ipv6);
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress) {
        // Moves the pieces read after "::" to the end. For "1::2", compress is 2 and piece_index
        // is 3, so one swap moves the 2 from piece 2 to piece 7 and every piece between them stays
        // zero.
        std::size_t swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return Error::message(k_invalid_ipv6);
    }

    // The first longest run of two or more zero pieces is written as "::".
    std::optional<std::size_t> run_start;
    // Starting run_length at 1 and comparing strictly gives that rule. For 1:0:0:2:0:0:3:4 the run
    // at piece 1 wins, and a single zero piece still prints as "0".
    std::size_t run_length = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < 8 && address[end] == 0) ++end;
        if (end - i > run_length) {
            run_start = i;
            run_length = end - i;
        }
        i = end;
    }
    static constexpr std::string_view digits = "0123456789abcdef";
    std::string out = "[";
    bool ignore_zero = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore_zero && address[i] == 0) continue;
        ignore_zero = false;
        if (run_start == i) {
            // The piece before the run has already written its ':', so a run after piece 0 adds
            // only one more. A run at piece 0 needs both colons, so 0:0:0:0:0:0:0:1 prints as
            // "[::1]" and 1:0:0:0:0:0:0:0 prints as "[1::]".
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        std::string piece;
        unsigned value = address[i];
        // Prints lowercase hex without leading zeros; the do-while makes a zero piece print as
        // "0".
        do {
            piece.insert(piece.begin(), digits[value % 16]);
            value /= 16;
        } while (value != 0);
        out += piece;
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// ---- hosts -----------------------------------------------------------------------------

struct Host {
    // kind records which form parse_host found; text is the serialized host, with brackets for
    // IPv6.
    HostKind kind = HostKind::none;
    std::string text;
};

// opaque selects the rules for hosts of non-special schemes: no decoding and no lower-casing, only
// the forbidden-character check and C0 encoding. Bracketed input is parsed as IPv6 in both cases.
Result<Host> parse_host(std::string_view input, bool opaque) {
    if (!input.empty() && input.front() == '[') {
        // A lone "[" or a missing ']' fails before parse_ipv6 sees the inside.
        if (input.size() < 2 || input.back() != ']') return Error::message(k_invalid_ipv6);
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address.ok()) return std::move(address).error();
        return Host{HostKind::ipv6, std::move(*address)};
    }
    if (opaque) {
        for (const char c : input) {
            if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return Error::message(k_invalid_domain_character);
        }
        if (input.empty()) return Host{HostKind::empty, {}};
        return Host{HostKind::opaque, encoded(input, in_c0_control_set)};
    }
    // Special hosts are percent-decoded first, so "%41.com" is checked and stored as "a.com".
    const std::string domain = percent_decode(input);
    // Mapping a non-ASCII domain needs the IDNA tables, which this parser
    // does not carry; such a host is refused rather than guessed.
    if (std::any_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7F; })) {
        return Error::message(k_invalid_idna);
    }
    // For ASCII input the IDNA mapping is ASCII lower-casing.
    std::string ascii_domain = ascii_lowercase(domain);
    if (ascii_domain.empty()) return Error::message(k_invalid_idna);
    for (const char c : ascii_domain) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return Error::message(k_invalid_domain_character);
    }
    if (ends_in_a_number(ascii_domain)) {
        auto address = parse_ipv4(ascii_domain);
        if (!address.ok()) return std::move(address).error();
        return Host{HostKind::ipv4, std::move(*address)};
    }
    return Host{HostKind::domain, std::move(ascii_domain)};
}

// ---- paths -----------------------------------------------------------------------------

bool is_windows_drive_letter(std::string_view text) {
    // The second character may be ':' or '|'. Only the ':' form is normalized, so "C|" counts here
    // but not in the next function.
    return text.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(text[0])) &&
           (text[1] == ':' || text[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view text) {
    return is_windows_drive_letter(text) && text[1] == ':';
}

// Percent-encoded dots count in any case: ".", "%2e" and "%2E" are all single dots, and the next
// function accepts every mix of the two forms for "..".
bool is_single_dot_segment(std::string_view segment) {
    return segment == "." || ascii_lowercase(segment) == "%2e";
}

bool is_double_dot_segment(std::string_view segment) {
    const std::string lower = ascii_lowercase(segment);
    return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

void shorten_path(Url& url) {
    if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
    if (!url.path.empty()) url.path.pop_back();
}

// ---- the parser ------------------------------------------------------------------------

enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_authority_slashes,
    special_authority_ignore_slashes,
    path_or_authority,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

std::string prepare_input(std::string_view raw) {
    std::string input = utf8_lossy(raw);
    std::size_t begin = 0;
    std::size_t end = input.size();
    while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
    input = input.substr(begin, end - begin);
    std::erase_if(input, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
    return input;
}

}  // namespace

bool Url::is_special() const { return is_special_scheme(scheme); }

// These are the ports a parsed URL drops because they equal the scheme's default. file and every
// non-special scheme have none.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// Parses an absolute URL without a base, so any input that does not start with a valid scheme and
// ':' fails. Each iteration handles the code unit at p. A state that does --p hands that code unit
// to the next state, which reads it again.
Result<Url> parse_url(std::string_view raw) {
    const std::string input = prepare_input(raw);
    const auto size = static_cast<std::ptrdiff_t>(input.size());
    // Every position outside the input, including -1 and the end, reads as k_eof, which no byte
    // equals.
    const auto at = [&](std::ptrdiff_t i) {
        return i >= 0 && i < size ? static_cast<unsigned char>(input[static_cast<std::size_t>(i)]) : k_eof;
    };

    Url url;
    State state = State::scheme_start;
    std::string buffer;
    // These flags carry authority state across iterations. They record whether an '@' has already
    // split off userinfo, whether the host text is inside [...] where ':' does not separate a
    // port, and whether the first ':' of the userinfo has been met.
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    std::ptrdiff_t p = 0;

    while (true) {
        const int c = at(p);
        switch (state) {
        case State::scheme_start:
            if (is_ascii_alpha(c)) {
                buffer += to_lower(c);
                state = State::scheme;
            } else {
                state = State::no_scheme;
                // With p at -1, the loop's ++p rereads from position 0. no_scheme then fails,
                // because relative input needs a base.
                --p;
            }
            break;

        case State::scheme:
            if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
                buffer += to_lower(c);
            } else if (c == ':') {
                url.scheme = std::move(buffer);
                buffer.clear();
                if (url.scheme == "file") {
                    state = State::file;
                } else if (url.is_special()) {
                    state = State::special_authority_slashes;
                } else if (at(p + 1) == '/') {
                    state = State::path_or_authority;
                    ++p;
                } else {
                    url.opaque_path = true;
                    url.path.assign(1, std::string());
                    state = State::opaque_path;
                }
            } else {
                buffer.clear();
                state = State::no_scheme;
                // A character outside the scheme set means the text was no scheme after all; -1
                // plus the loop's ++p rereads from the start.
                p = -1;
            }
            break;

        case State::no_scheme:
            // Without a base URL nothing can resolve a relative reference.
            return Error::message(k_relative_without_base);

        case State::special_authority_slashes:
            state = State::special_authority_ignore_slashes;
            // "//" is consumed when both slashes are present; otherwise the character is read
            // again. The next state skips any run of slashes or backslashes, so "http:/x" and
            // "http:\\x" both reach the host x.
            if (c == '/' && at(p + 1) == '/') {
                ++p;
            } else {
                --p;
            }
            break;

        case State::special_authority_ignore_slashes:
            if (c != '/' && c != '\\') {
                state = State::authority;
                --p;
            }
            break;

        case State::path_or_authority:
            if (c == '/') {
                state = State::authority;
            } else {
                state = State::path;
                --p;
            }
            break;

        case State::authority:
            if (c == '@') {
                // A second '@' belongs to the user information.
                if (at_sign_seen) buffer.insert(0, "%40");
                at_sign_seen = true;
                for (const char ch : buffer) {
                    if (ch == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    append_encoded(password_token_seen ? url.password : url.username, static_cast<unsigned char>(ch),
                                   in_userinfo_set);
                }
                buffer.clear();
            } else if (c == k_eof || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\')) {
                if (at_sign_seen && buffer.empty()) return Error::message(k_empty_host);
                p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                buffer.clear();
                state = State::host;
            } else {
                buffer += static_cast<char>(c);
            }
            break;

        case State::host:
            // A ':' inside [...] belongs to an IPv6 address. Outside the brackets it ends the host
            // and starts the port.
            if (c == ':' && !inside_brackets) {
                if (buffer.empty()) return Error::message(k_empty_host);
                auto host = parse_host(buffer, !url.is_special());
                if (!host.ok()) return std::move(host).error();
                url.host_kind = host->kind;
                url.host = std::move(host->text);
                buffer.clear();
                state = State::port;
            } else if (c == k_eof || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\')) {
                --p;
                if (url.is_special() && buffer.empty()) return Error::message(k_empty_host);
                auto host = parse_host(buffer, !url.is_special());
                if (!host.ok()) return std::move(host).error();
                url.host_kind = host->kind;
                url.host = std::move(host->text);
                buffer.clear();
                state = State::path_start;
            } else {
                if (c == '[') inside_brackets = true;
                if (c == ']') inside_brackets = false;
                buffer += static_cast<char>(c);
            }
            break;

        case State::port:
            if (is_ascii_digit(c)) {
                buffer += static_cast<char>(c);
            } else if (c == k_eof || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\')) {
                if (!buffer.empty()) {
                    std::uint32_t port = 0;
                    for (const char digit : buffer) {
                        port = port * 10 + static_cast<std::uint32_t>(digit - '0');
                        if (port > 65535) return Error::message(k_invalid_port);
                    }
                    if (default_port(url.scheme) == port) {
                        url.port.reset();
                    } else {
                        url.port = static_cast<std::uint16_t>(port);
                    }
                    buffer.clear();
                }
                state = State::path_start;
                --p;
            } else {
                // Any other character in a port, such as a letter, makes the whole URL fail.
                return Error::message(k_invalid_port);
            }
            break;

        case State::file:
            // A file URL keeps the empty host unless file_host finds one; "file:x" and "file:/x"
            // go straight to the path.
            url.scheme = "file";
            url.host_kind = HostKind::empty;
            url.host.clear();
            if (c == '/' || c == '\\') {
                state = State::file_slash;
            } else {
                state = State::path;
                --p;
            }
            break;

        case State::file_slash:
            if (c == '/' || c == '\\') {
                state = State::file_host;
            } else {
                state = State::path;
                --p;
            }
            break;

        case State::file_host:
            if (c == k_eof || c == '/' || c == '\\' || c == '?' || c == '#') {
                --p;
                if (is_windows_drive_letter(buffer)) {
                    // "file://C:/x": the drive letter is the first path
                    // segment, kept in the buffer for the path state.
                    state = State::path;
                } else if (buffer.empty()) {
                    url.host_kind = HostKind::empty;
                    url.host.clear();
                    state = State::path_start;
                } else {
                    auto host = parse_host(buffer, false);
                    if (!host.ok()) return std::move(host).error();
                    if (host->text == "localhost") {
                        url.host_kind = HostKind::empty;
                        url.host.clear();
                    } else {
                        url.host_kind = host->kind;
                        url.host = std::move(host->text);
                    }
                    buffer.clear();
                    state = State::path_start;
                }
            } else {
                buffer += static_cast<char>(c);
            }
            break;

        case State::path_start:
            // A special URL always gets a path. A leading slash or backslash is consumed, and any
            // other character is read again as the start of the first segment.
            if (url.is_special()) {
                state = State::path;
                if (c != '/' && c != '\\') --p;
            } else if (c == '?') {
                url.query.emplace();
                state = State::query;
            } else if (c == '#') {
                url.fragment.emplace();
                state = State::fragment;
            } else if (c != k_eof) {
                state = State::path;
                if (c != '/') --p;
            }
            break;

        case State::path: {
            const bool slash = c == '/' || (url.is_special() && c == '\\');
            if (c == k_eof || slash || c == '?' || c == '#') {
                if (is_double_dot_segment(buffer)) {
                    shorten_path(url);
                    if (!slash) url.path.emplace_back();
                } else if (is_single_dot_segment(buffer)) {
                    if (!slash) url.path.emplace_back();
                } else {
                    // In a file URL, a first segment of "C|" is normalized to "C:".
                    if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
                    url.path.push_back(buffer);
                }
                buffer.clear();
                if (c == '?') {
                    url.query.emplace();
                    state = State::query;
                } else if (c == '#') {
                    url.fragment.emplace();
                    state = State::fragment;
                }
            } else {
                // Characters are encoded as they enter the buffer. '.' is never encoded, so the
                // dot checks above see "%2e" only when the input contained it literally.
                append_encoded(buffer, static_cast<unsigned char>(c), in_path_set);
            }
            break;
        }

        case State::opaque_path:
            if (c == '?') {
                url.query.emplace();
                state = State::query;
            } else if (c == '#') {
                url.fragment.emplace();
                state = State::fragment;
            } else if (c != k_eof) {
                // An opaque path encodes only C0 controls and non-ASCII bytes, appending straight
                // to its single segment.
                append_encoded(url.path[0], static_cast<unsigned char>(c), in_c0_control_set);
            }
            break;

        case State::query:
            if (c == k_eof || c == '#') {
                *url.query += encoded(buffer, url.is_special() ? in_special_query_set : in_query_set);
                buffer.clear();
                if (c == '#') {
                    url.fragment.emplace();
                    state = State::fragment;
                }
            } else {
                buffer += static_cast<char>(c);
            }
            break;

        case State::fragment:
            // Everything after the first '#' is fragment, including any later '#', which is not
            // encoded.
            if (c != k_eof) append_encoded(*url.fragment, static_cast<unsigned char>(c), in_fragment_set);
            break;
        }

        // The end position is processed once as k_eof, so every state can finish its buffer before
        // the loop stops.
        if (p >= size) break;
        ++p;
    }
    return url;
}

std::string serialize_host(const Url& url) { return url.host; }

std::string serialize_path(const Url& url) {
    // An opaque path is its one stored string. Otherwise each segment gets a leading '/', so the
    // path ["a", ""] prints as "/a/".
    if (url.opaque_path) return url.path.empty() ? std::string() : url.path[0];
    std::string out;
    for (const std::string& segment : url.path) {
        out += '/';
        out += segment;
    }
    return out;
}

std::string serialize_url(const Url& url) {
    std::string out = url.scheme + ":";
    if (url.host_kind != HostKind::none) {
        out += "//";
        // Userinfo is written only when present, with ':' only when a password exists; the port is
        // written only when set.
        if (!url.username.empty() || !url.password.empty()) {
            out += url.username;
            if (!url.password.empty()) out += ":" + url.password;
            out += '@';
        }
        out += url.host;
        if (url.port) out += ":" + std::to_string(*url.port);
    } else if (!url.opaque_path && url.path.size() > 1 && url.path[0].empty()) {
        // Keeps "web+x:/.//p" from reading back as a URL with a host.
        out += "/.";
    }
    out += serialize_path(url);
    if (url.query) out += "?" + *url.query;
    if (url.fragment) out += "#" + *url.fragment;
    return out;
}

Result<Url> resolve_absolute_path(const Url& base, std::string_view reference) {
    // Only references that start with a single '/' are handled; a reference that starts with "//"
    // names a new authority and is refused.
    if (!reference.starts_with('/') || reference.starts_with("//")) return Error::message("not an absolute-path reference");
    if (base.opaque_path) return Error::message("relative URL with a cannot-be-a-base base");
    // The base without path, query and fragment, followed by the reference,
    // reads back as exactly the resolved URL.
    Url prefix = base;
    prefix.path.clear();
    prefix.query.reset();
    prefix.fragment.reset();
    std::string text = serialize_url(prefix);
    text += reference;
    return parse_url(text);
}

Origin url_origin(const Url& url) {
    if (url.scheme == "blob") {
        auto inner = parse_url(serialize_path(url));
        if (inner.ok() && (inner->scheme == "http" || inner->scheme == "https")) return url_origin(*inner);
        return Origin{};
    }
    // Only these schemes produce a tuple origin; file and every non-special scheme fall through to
    // a default Origin.
    if (url.scheme == "http" || url.scheme == "https" || url.scheme == "ws" || url.scheme == "wss" ||
        url.scheme == "ftp") {
        return Origin{false, url.scheme, url.host, url.port};
    }
    return Origin{};
}

std::string serialize_origin(const Url& url) {
    const Origin origin = url_origin(url);
    if (origin.opaque) return "null";
    std::string out = origin.scheme + "://" + origin.host;
    if (origin.port) out += ":" + std::to_string(*origin.port);
    return out;
}

bool same_origin(const Url& a, const Url& b) {
    const Origin left = url_origin(a);
    const Origin right = url_origin(b);
    // Opaque origins never match, even when a URL is compared with itself.
    if (left.opaque || right.opaque) return false;
    return left.scheme == right.scheme && left.host == right.host && left.port == right.port;
}

}  // namespace zorla::util

namespace zorla::util {

namespace {

/// The authority of an "http://" or "https://" address; none otherwise.
std::optional<std::string_view> http_authority(std::string_view url) {
    // The scheme match is case-sensitive. The authority runs to the first '/', or to the end of
    // the text when there is no '/'.
    std::string_view rest;
    if (url.starts_with("http://")) {
        rest = url.substr(7);
    } else if (url.starts_with("https://")) {
        rest = url.substr(8);
    } else {
        return std::nullopt;
    }
    return rest.substr(0, rest.find('/'));
}

}  // namespace

std::optional<std::uint16_t> port_from_url(std::string_view url) {
    const auto authority = http_authority(url);
    if (!authority) return std::nullopt;
    const std::size_t colon = authority->rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view digits = authority->substr(colon + 1);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Stops at 65535, before the uint32 could overflow.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::string url_with_port(std::string_view url, std::uint16_t port) {
    // Only a port that port_from_url finds is replaced; otherwise the URL comes back unchanged, so
    // a port is never added.
    if (!port_from_url(url)) return std::string(url);
    const auto authority = http_authority(url);
    const std::size_t colon = static_cast<std::size_t>(authority->data() - url.data()) + authority->rfind(':');
    const std::size_t end = static_cast<std::size_t>(authority->data() - url.data()) + authority->size();
    return std::string(url.substr(0, colon + 1)) + std::to_string(port) + std::string(url.substr(end));
}

bool is_loopback_url(std::string_view url) {
    const auto authority = http_authority(url);
    // An authority that contains '@' is never treated as loopback.
    if (!authority || authority->find('@') != std::string_view::npos) return false;
    std::string_view host;
    if (authority->starts_with('[')) {
        const std::size_t close = authority->find(']');
        if (close == std::string_view::npos) return false;
        host = authority->substr(0, close + 1);
    } else {
        host = authority->substr(0, authority->find(':'));
    }
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

}  // namespace zorla::util
