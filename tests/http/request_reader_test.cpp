// The request reading that the local services share, and the status line
// and headers of their answers.

#include "http/request_reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorla::http {
namespace {

/// Feeds `bytes` in chunks of `step` and says where the reader stands:
/// "complete", "need more", or "<status> <error>".
std::string outcome(const std::string& bytes, std::size_t step) {
    // The loop advances by `step` each time, so `step` must be nonzero; `substr` clamps the last
    // piece, so 10 bytes fed in steps of 7 arrive as 7 and then 3.
    RequestBytes request;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
        auto state = request.add(std::string_view(bytes).substr(at, step));
        // The first refused piece ends the feed, and later pieces are never offered. The status
        // comes from the reader, not the error, for example "411 Transfer-Encoding is not
        // supported: ...".
        if (!state.ok()) return std::to_string(request.failure_status()) + " " + state.error().to_string();
        // Completion is reported as soon as it happens, so any bytes after that point are never
        // fed.
        if (*state == RequestBytes::State::complete) return "complete";
    }
    // This covers a feed that was neither refused nor finished. Empty input also lands here,
    // because the loop never runs.
    return "need more";
}

// Each head must be judged on its own content. Transfer-Encoding is found in any letter case and
// with a space before the colon. Only a folded Host line is refused, since folding another header
// still completes. A Content-Length too big for the limit is refused with 413 as soon as the head
// ends, before any body is sent.
TEST(RequestBytes, HeadsItCannotReadAreRefusedOnceTheyArrive) {
    const struct {
        const char* name;
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"chunked", "POST /q HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         "411 Transfer-Encoding is not supported: send the body with Content-Length"},
        {"chunked and a length", "POST /q HTTP/1.1\r\nContent-Length: 2\r\ntransfer-encoding : chunked\r\n\r\n{}",
         "411 Transfer-Encoding is not supported: send the body with Content-Length"},
        {"two hosts", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX: y\r\nhost: evil.example\r\n\r\n",
         "400 more than one Host header"},
        {"folded host", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n evil.example\r\n\r\n", "400 folded Host header"},
        {"host folded with a tab", "GET / HTTP/1.1\r\nHost:\r\n\t127.0.0.1\r\n\r\n", "400 folded Host header"},
        {"another header folded", "GET / HTTP/1.1\r\nHost: a\r\nX: b\r\n c\r\n\r\n", "complete"},
        {"one host", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", "complete"},
        {"a body asked for that cannot fit",
         "POST /q HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1048577\r\n\r\n", "413 request too large"},
        {"a body asked for that fits", "POST /q HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 1000\r\n\r\n",
         "need more"},
        {"past the limit", std::string(k_request_limit + 1, 'a'), "413 request too large"},
    };
    for (const auto& c : cases) {
        // Feeding everything in one call and then in 7-byte pieces checks that the verdict does
        // not depend on where a header name, line ending or blank line is split.
        EXPECT_EQ(outcome(c.bytes, c.bytes.size()), c.expected) << c.name;
        EXPECT_EQ(outcome(c.bytes, 7), c.expected) << c.name << ", in pieces";
    }
    // A stream that ends after the request line, before the blank line, is refused with "invalid
    // HTTP request" and status 400.
    RequestBytes closed;
    ASSERT_TRUE(closed.add("GET / HTTP/1.1\r\n").ok());
    EXPECT_EQ(closed.end_of_stream().error().to_string(), "invalid HTTP request");
    EXPECT_EQ(closed.failure_status(), 400);
}

TEST(RequestBytes, ContinueIsDueOnlyWhileTheBodyIsAwaited) {
    // Feeds the bytes in one call and reports whether an interim 100 Continue would be owed at
    // that point.
    const auto due_after = [](const std::string& bytes) {
        RequestBytes request;
        EXPECT_TRUE(request.add(bytes).ok()) << bytes;
        return request.continue_due();
    };
    // The Expect header name matches in any case, and its value is trimmed and compared without
    // case.
    EXPECT_TRUE(due_after("POST /q HTTP/1.1\r\nexpect:  100-CONTINUE \r\nContent-Length: 2\r\n\r\n"));
    // One of the two promised body bytes has arrived, so the client is still waiting for the body.
    EXPECT_TRUE(due_after("POST /q HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n{"));
    EXPECT_FALSE(due_after("POST /q HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n{}"));
    // These cases are not due. Without a Content-Length there is no body to await. An unfinished
    // head, or any Expect value other than 100-continue, is not due either.
    EXPECT_FALSE(due_after("POST /q HTTP/1.1\r\nExpect: 100-continue\r\n\r\n"));
    EXPECT_FALSE(due_after("POST /q HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n"));
    EXPECT_FALSE(due_after("POST /q HTTP/1.1\r\nExpect: something\r\nContent-Length: 2\r\n\r\n"));
    EXPECT_FALSE(due_after("POST /q HTTP/1.1\r\nContent-Length: 2\r\n\r\n"));

    RequestBytes sent;
    ASSERT_TRUE(sent.add("POST /q HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n").ok());
    // Once `continue_sent` is recorded the interim answer is no longer owed, and the body still
    // completes the request normally.
    sent.continue_sent();
    EXPECT_FALSE(sent.continue_due());
    EXPECT_EQ(*sent.add("{}"), RequestBytes::State::complete);
}

TEST(ResponseWriter, StatusLineAndExactlyThreeHeaders) {
    // The Content-Length of 16 is the byte count of `{"success":true}`: 1 + 9 + 1 + 4 + 1.
    EXPECT_EQ(format_json_response(200, R"({"success":true})"),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 16\r\nConnection: close\r\n\r\n"
              R"({"success":true})");
    // The answer to HEAD: the same head, no body.
    EXPECT_EQ(format_json_response(404, R"({"success":false,"message":"not found"})", HeadOnly::yes),
              "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 39\r\n"
              "Connection: close\r\n\r\n");
    // The method is matched exactly as written, so lower-case "head" still gets a body.
    EXPECT_EQ(head_only_for("HEAD"), HeadOnly::yes);
    EXPECT_EQ(head_only_for("head"), HeadOnly::no);
    EXPECT_EQ(head_only_for("GET"), HeadOnly::no);

    // A code missing from the phrase table, such as 299, gets an empty phrase.
    const std::pair<int, const char*> reasons[] = {
        {100, "Continue"},   {200, "OK"},          {201, "Created"},         {202, "Accepted"},
        {204, "No Content"}, {400, "Bad Request"}, {403, "Forbidden"},       {404, "Not Found"},
        {409, "Conflict"},   {411, "Length Required"}, {413, "Content Too Large"}, {500, "Internal Server Error"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {299, ""},
    };
    for (const auto& [code, reason] : reasons) {
        EXPECT_EQ(reason_phrase(static_cast<std::uint16_t>(code)), reason) << code;
    }
    // With an empty phrase the status line keeps the space after the code. "HTTP/1.1 299 \r\n" is
    // exactly 15 bytes.
    EXPECT_EQ(format_json_response(299, "{}").substr(0, 15), "HTTP/1.1 299 \r\n");
    // The message is put into a JSON string with its quotes and newline escaped.
    EXPECT_EQ(refusal_body("a \"quoted\"\nline"), R"({"success":false,"message":"a \"quoted\"\nline"})");
}

}  // namespace
}  // namespace zorla::http
