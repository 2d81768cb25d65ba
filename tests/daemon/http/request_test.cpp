/*
 * Drives RequestReader the way a connection would. Bytes go to add() in chunks until it reports
 * complete, and then parse() builds the request. If the bytes run out first,
 * finish_at_end_of_stream() gives the final result. Every head-and-body case runs twice, once with
 * the default chunk size and once a byte at a time, so no result may depend on how the reads are
 * split. The tests pin header matching, body truncation to Content-Length, and the request size
 * limit.
 */
#include "daemon/http/request.hpp"

#include <string>

#include <gtest/gtest.h>

namespace zorla::daemon::http {
namespace {

/// Feeds the bytes in chunks of `step`, then ends the stream when the
/// request is still incomplete; describes the outcome.
std::string read_request(const std::string& bytes, std::size_t step = k_read_chunk) {
    RequestReader reader;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
        auto state = reader.add(std::string_view(bytes).substr(at, step));
        if (!state.ok()) return "error: " + state.error().to_string();
        if (*state == RequestReader::State::complete) {
            auto request = reader.parse();
            if (!request.ok()) return "error: " + request.error().to_string();
            // Fields are joined with '|' and an absent optional header prints as "-", so an empty
            // header value (an empty field) stays distinct from a missing one.
            std::string text = request->method + "|" + request->path + "|" + request->body;
            text += "|" + request->origin.value_or("-") + "|" + request->context.value_or("-") + "|" +
                    request->ownership_control.value_or("-");
            return text;
        }
    }
    // This is reached only when no add() reported complete. The "eof:" prefix tells these results
    // apart from complete ones.
    auto request = reader.finish_at_end_of_stream();
    if (!request.ok()) return "error: " + request.error().to_string();
    return "eof:" + request->method + "|" + request->path + "|" + request->body;
}

struct Case {
    std::string input;
    std::string expected;
};

TEST(RequestReader, HeadAndBodyRules) {
    // Expected rules, case by case. Bytes after the head or past Content-Length are dropped. The
    // header name matches case-insensitively, but not with a space before the colon or a leading
    // space, and then the body is empty. An unparsable length is skipped and the next one is used,
    // while the first valid length wins (2 gives "12"). Negative or overflowing lengths give no
    // body. The query is cut from the path, a missing path becomes "/", and the first Origin wins,
    // trimmed. Invalid UTF-8 becomes U+FFFD.
    const Case cases[] = {
        {"GET /health HTTP/1.1\r\nHost: x\r\n\r\n", "GET|/health||-|-|-"},
        {"GET /health HTTP/1.1\r\n\r\nleftover", "GET|/health||-|-|-"},
        {"POST /queue HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", "POST|/queue|{}|-|-|-"},
        {"POST /q HTTP/1.1\r\nCONTENT-LENGTH:    +3\r\n\r\nabcdef", "POST|/q|abc|-|-|-"},
        {"POST /q HTTP/1.1\r\nContent-Length : 3\r\n\r\nabc", "POST|/q||-|-|-"},
        {"POST /q HTTP/1.1\r\n Content-Length: 3\r\n\r\nabc", "POST|/q||-|-|-"},
        {"POST /q HTTP/1.1\r\nContent-Length: x\r\nContent-Length: 7\r\n\r\n1234567", "POST|/q|1234567|-|-|-"},
        {"POST /q HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 7\r\n\r\n1234567", "POST|/q|12|-|-|-"},
        {"POST /q HTTP/1.1\r\nContent-Length: -1\r\n\r\nab", "POST|/q||-|-|-"},
        {"POST /q HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\nab", "POST|/q||-|-|-"},
        {"GET /status?x=1 HTTP/1.1\r\n\r\n", "GET|/status||-|-|-"},
        {"GET\r\n\r\n", "GET|/||-|-|-"},
        {"\r\nGET / HTTP/1.1\r\n\r\n", "|/||-|-|-"},
        {"\r\n\r\n", "error: missing request line"},
        {"get\t/Health  HTTP/1.1\r\n\r\n", "get|/Health||-|-|-"},
        {"GET /\xe2\x80\x83x HTTP/1.1\r\n\r\n", "GET|/||-|-|-"},
        {"GET / HTTP/1.1\r\norigin:  http://127.0.0.1:5 \r\nOrigin: http://evil\r\n\r\n", "GET|/||http://127.0.0.1:5|-|-"},
        {"GET / HTTP/1.1\r\nX-Zorla-Context:\r\nx-zorla-ownership-control: \t tok \r\n\r\n", "GET|/||-||tok"},
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n\xff\xfe" "a", "POST|/|\xef\xbf\xbd\xef\xbf\xbd" "a|-|-|-"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_request(c.input), c.expected) << c.input;
        // Feeding a byte at a time checks that completion is found at the same point however the
        // bytes are split.
        EXPECT_EQ(read_request(c.input, 1), c.expected) << "byte by byte: " << c.input;
    }
}

TEST(RequestReader, EndOfStreamAndLimits) {
    // A head ended by bare "\n\n" never counts as complete, so end of stream rejects it.
    EXPECT_EQ(read_request("GET / HTTP/1.1\n\n"), "error: invalid HTTP request");
    EXPECT_EQ(read_request(""), "error: invalid HTTP request");
    // At end of stream a body shorter than its declared length of 100 is returned as received.
    EXPECT_EQ(read_request("POST /q HTTP/1.1\r\nContent-Length: 100\r\n\r\n0123456789"), "eof:POST|/q|0123456789");

    // Exactly the limit of an incomplete request keeps reading; one more
    // byte fails.
    RequestReader at_limit;
    ASSERT_TRUE(at_limit.add(std::string(k_request_limit, 'a')).ok());
    // An empty add at exactly the limit still reports need_more, so only a byte beyond the limit
    // fails.
    EXPECT_EQ(*at_limit.add(""), RequestReader::State::need_more);
    auto over = at_limit.add("a");
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().to_string(), "request too large");

    // A request that completes in the read carrying it past the limit is
    // still accepted.
    const std::string body(k_request_limit, 'b');
    const std::string big = "POST /q HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    RequestReader whole;
    // One add carries the whole head plus a body of k_request_limit bytes. It completes in that
    // same call, so the limit is not applied.
    auto state = whole.add(big);
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(*state, RequestReader::State::complete);
    EXPECT_EQ(whole.parse()->body.size(), body.size());
}

}  // namespace
}  // namespace zorla::daemon::http
