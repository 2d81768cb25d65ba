/*
 * Tests the line-based request protocol of the memory index, both in-process and through the
 * memory-index-probe program. answer_memory_request turns one JSON line into one JSON reply
 * carrying success, id and either data or error. serve_memory_requests reads such lines from one
 * descriptor and writes each reply, with a line feed, to another, bounding the size of each
 * request. The process tests run the probe with --memory-index and --index-dir, feed requests on
 * standard input, and check output, standard error, exit status and the files left in the index
 * folder. They include start-up recovery from a damaged vector file and a failed save.
 */
#include "memory_index/service.hpp"

#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "memory_index/manifest.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace zorla::memory_index {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The fixed limits object that every status reply carries.
constexpr const char* k_limits =
    R"({"collectionTextBytes":16777216,"documentBytes":32768,"documentTokens":4096,"documents":20000,)"
    R"("queryBytes":16384,"queryTokens":512,"requestBytes":33554432,"results":100})";
// The fingerprint reported for an empty collection.
constexpr const char* k_empty_fingerprint = "17993b57d23d3472ec1840f60b03f834404d45e7a55e9fc52d691479944a197a";
constexpr const char* k_unknown_field =
    "unknown field `x`, expected one of `id`, `op`, `documents`, `query`, `allowedIds`, `limit`";

// Builds the success reply to a status request on an empty index; id is raw JSON text, so callers
// pass string IDs with their quotes.
std::string empty_status(const std::string& id) {
    return std::string(R"({"data":{"bitWidth":4,"cached":true,"dimensions":1536,"encoder":"zorla-lexical-tokens-bigrams-v1",)") +
           R"("engine":"keldra","fingerprint":")" + k_empty_fingerprint + R"(","itemCount":0,"limits":)" + k_limits +
           R"(,"version":"1.1.2","warnings":[]},"id":)" + id + R"(,"success":true})";
}

// Runs the probe binary with the given arguments and standard input, and collects its exit code
// and both output streams.
ProcessResult run_probe(const std::vector<std::string>& arguments, const std::string& input = {}) {
    std::vector<std::string> argv = {testing::program_path("memory-index-probe")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return testing::run_program(argv, input);
}

MemoryIndexState start(const TempDir& dir) {
    auto state = start_memory_index(dir.path());
    EXPECT_TRUE(state.ok()) << state.error().to_string();
    return std::move(*state);
}

TEST(AnswerMemoryRequest, EchoesTheIdAndReportsFaults) {
    TempDir dir;
    MemoryIndexState state = start(dir);
    struct Case {
        std::string line;
        std::string reply;
    };
    // An absent id echoes as null, and any JSON value is echoed with its object keys re-sorted;
    // leading spaces and tabs and a CRLF ending are accepted. Op names are case-sensitive. A
    // request that fails to parse, including one with an unknown field, is answered with id null
    // even when it gave an id, while a rule broken after parsing echoes the id.
    const Case cases[] = {
        {"{\"op\":\"status\"}\n", empty_status("null")},
        {R"({"id":"a","op":"status"})", empty_status(R"("a")")},
        {R"({"id":-7,"op":"status"})", empty_status("-7")},
        {R"({"id":[1,{"b":true,"a":null}],"op":"status"})", empty_status(R"([1,{"a":null,"b":true}])")},
        {" \t{\"op\":\"status\",\"id\":{}}\r\n", empty_status("{}")},
        {R"({"id":3,"op":"Status"})",
         R"({"error":"unknown memory index operation; use sync, search or status","id":3,"success":false})"},
        {R"({"id":1,"op":"status","x":0})",
         std::string(R"({"error":"invalid memory index request: )") + k_unknown_field +
             R"( at line 1 column 25","id":null,"success":false})"},
        {"\n", R"({"error":"invalid memory index request: EOF while parsing a value at line 2 column 0","id":null,"success":false})"},
        {"   \n",
         R"({"error":"invalid memory index request: EOF while parsing a value at line 2 column 0","id":null,"success":false})"},
        {"{\"op\":\"status\"}{\"op\":\"status\"}\n",
         R"({"error":"invalid memory index request: trailing characters at line 1 column 16","id":null,"success":false})"},
        {R"({"id":"q","op":"search","query":"x","allowedIds":["a"],"limit":101})",
         R"({"error":"memory search limit must be between 0 and 100","id":"q","success":false})"},
        {R"({"id":2,"op":"sync","documents":[{"id":"","text":"x"}]})",
         R"({"error":"memory ID must contain 1-256 bytes without control characters","id":2,"success":false})"},
        {R"({"op":"search","query":"hello","allowedIds":["nothing"]})",
         R"({"data":{"encoder":"zorla-lexical-tokens-bigrams-v1","engine":"keldra","hits":[]},"id":null,"success":true})"},
    };
    for (const auto& c : cases) EXPECT_EQ(answer_memory_request(state, c.line), c.reply) << c.line;
}

TEST(AnswerMemoryRequest, SearchDefaultsToTwentyHits) {
    TempDir dir;
    MemoryIndexState state = start(dir);
    std::string sync = R"({"op":"sync","documents":[)";
    std::string allowed;
    // All 25 documents contain "shared", five more than the default number of hits.
    for (int i = 0; i < 25; ++i) {
        const std::string id = "m" + std::to_string(100 + i);
        sync += (i > 0 ? "," : "") + (R"({"id":")" + id + R"(","text":"shared word )" + std::to_string(i) + "\"}");
        allowed += (i > 0 ? "," : "") + ("\"" + id + "\"");
    }
    sync += "]}";
    ASSERT_NE(answer_memory_request(state, sync).find("\"added\":25"), std::string::npos);
    const std::string reply = answer_memory_request(state, R"({"op":"search","query":"shared","allowedIds":[)" + allowed + "]}");
    std::size_t hits = 0;
    // Each hit has exactly one score key, so counting score keys counts hits.
    for (std::size_t at = reply.find("\"score\""); at != std::string::npos; at = reply.find("\"score\"", at + 1)) ++hits;
    EXPECT_EQ(hits, 20U) << reply;
    // Without allowedIds, a search finds nothing.
    EXPECT_NE(answer_memory_request(state, R"({"op":"search","query":"shared"})").find(R"("hits":[])"), std::string::npos);
}

/// Serves `input` from a file to a file and gives the output.
std::string serve(MemoryIndexState& state, const TempDir& dir, const std::string& input) {
    // The input goes through a file, so the whole request stream exists before serving starts.
    write_file(dir / "in", input);
    const int in = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(in, 0);
    EXPECT_GE(out, 0);
    // Both descriptors are closed only after serving, and out is read back after that.
    auto served = serve_memory_requests(state, in, out);
    EXPECT_TRUE(served.ok()) << served.error().to_string();
    ::close(in);
    ::close(out);
    return read_file(dir / "out");
}

/// A status request padded with spaces to exactly `bytes` bytes.
std::string status_line_of(std::size_t bytes) {
    // bytes must be at least the 15 bytes of the bare request, or the unsigned subtraction wraps.
    std::string line = R"({"op":"status"})";
    line.append(bytes - line.size(), ' ');
    return line;
}

TEST(ServeMemoryRequests, BoundsEachLineWithoutKeepingALongOne) {
    TempDir dir;
    TempDir files;
    MemoryIndexState state = start(dir);
    const std::string too_long =
        R"({"error":"memory index request exceeds 33554432 bytes","id":null,"success":false})";
    // 33554431 bytes and a line feed: the largest request.
    const std::string input = status_line_of(33554431) + "\n" + status_line_of(33554432) + "\n" +
                              R"({"op":"status","id":1})" + "\n" + std::string(40000000, 'x') + "\n" +
                              status_line_of(33554432);
    // A 33554432-byte line is refused; a 40000000-byte line is refused and skipped up to its line
    // feed, so the request after it is still answered. The final line has no line feed but is
    // still answered, giving one reply per input line.
    const std::string expected =
        empty_status("null") + "\n" + too_long + "\n" + empty_status("1") + "\n" + too_long + "\n" + empty_status("null") + "\n";
    EXPECT_EQ(serve(state, files, input), expected);
}

TEST(ServeMemoryRequests, EndsQuietlyAtTheEndOfInput) {
    TempDir dir;
    TempDir files;
    MemoryIndexState state = start(dir);
    // Empty input gives no output and no error.
    EXPECT_EQ(serve(state, files, ""), "");
    // A last request without a line feed is answered, and its reply still ends with one.
    EXPECT_EQ(serve(state, files, "{\"op\":\"status\"}"), empty_status("null") + "\n");
}

TEST(MemoryIndexProcess, AnswersTheWorkedRequests) {
    TempDir dir;
    // Three requests on standard input: a status, a sync of one document, and a search for it.
    const ProcessResult result = run_probe(
        {"--memory-index", "--index-dir", dir.path().string()},
        "{\"op\":\"status\"}\n{\"op\":\"sync\",\"documents\":[{\"id\":\"a\",\"text\":\"Hello, World!\"}]}\n"
        "{\"op\":\"search\",\"query\":\"hello\",\"allowedIds\":[\"a\"]}\n");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    const std::string sync =
        std::string(R"({"data":{"added":1,"bitWidth":4,"cached":true,"dimensions":1536,"encoder":"zorla-lexical-tokens-bigrams-v1",)") +
        R"("engine":"keldra","fingerprint":"7427ed84d0af611120758163e96a0b571a70b68d7614f7d6e2fdd3a793f69a9a",)" +
        R"("itemCount":1,"limits":)" + k_limits +
        R"(,"removed":0,"unchanged":0,"updated":0,"version":"1.1.2","warnings":[]},"id":null,"success":true})";
    // The score is the float 2/3 printed as a double.
    const std::string search =
        R"({"data":{"encoder":"zorla-lexical-tokens-bigrams-v1","engine":"keldra","hits":[{"id":"a","score":0.6666666865348816}]},"id":null,"success":true})";
    EXPECT_EQ(result.out, empty_status("null") + "\n" + sync + "\n" + search + "\n");
    EXPECT_TRUE(fs::exists(dir / "memory-index.json"));
    // The exact byte size of the vector file for this one-document index is fixed.
    EXPECT_EQ(read_file(dir / "memory.kqx").size(), 1666516U);
}

TEST(MemoryIndexProcess, RebuildsACorruptedVectorFileOnStart) {
    TempDir dir;
    const std::string sync =
        R"({"op":"sync","documents":[{"id":"a","text":"Hello, World!"},{"id":"b","text":"cat"}]})" "\n";
    // A first run syncs two documents and leaves a vector file, whose bytes are kept as good.
    ASSERT_EQ(run_probe({"--memory-index", "--index-dir", dir.path().string()}, sync).exit_code, 0);
    const std::string good = read_file(dir / "memory.kqx");
    const std::string request = R"({"op":"search","query":"hello","allowedIds":["a","b"]})" "\n" R"({"op":"status"})" "\n";
    const std::string warning = "\"warnings\":[\"" + std::string(k_index_recovery_warning) + "\"]";

    // Two kinds of damage are tried: the file cut to half its length, and bit 0x40 flipped in the
    // byte at offset 1000.
    for (const std::string& damaged : {good.substr(0, good.size() / 2), [&] {
                                          std::string flipped = good;
                                          flipped[1000] = static_cast<char>(flipped[1000] ^ 0x40);
                                          return flipped;
                                      }()}) {
        write_file(dir / "memory.kqx", damaged);
        // A fresh process starting on the damaged file has to rebuild the index before answering.
        const ProcessResult result = run_probe({"--memory-index", "--index-dir", dir.path().string()}, request);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err, "");
        // The search still finds a with its usual score, the status carries the recovery warning
        // and cached true, and the rewritten vector file matches good byte for byte.
        EXPECT_NE(result.out.find(R"("hits":[{"id":"a","score":0.6666666865348816}])"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find(warning), std::string::npos) << result.out;
        EXPECT_NE(result.out.find(R"("cached":true)"), std::string::npos) << result.out;
        EXPECT_EQ(read_file(dir / "memory.kqx"), good);
    }
}

TEST(MemoryIndexProcess, ReportsAFailedSaveOnStandardError) {
    TempDir dir;
    // A directory at the vector file's path makes every save fail with "Is a directory".
    fs::create_directories(dir / "memory.kqx" / "busy");
    const ProcessResult result = run_probe({"--memory-index", "--index-dir", dir.path().string()},
                                           R"({"op":"sync","documents":[{"id":"a","text":"x"}]})" "\n"
                                           R"({"op":"sync","documents":[{"id":"a","text":"y"}]})" "\n");
    EXPECT_EQ(result.exit_code, 0);
    // Each failed save writes one line to standard error, while the process still exits with 0.
    EXPECT_EQ(result.err, "Zorla memory index cache could not be persisted: Is a directory (os error 21)\n"
                          "Zorla memory index cache could not be persisted: Is a directory (os error 21)\n");
    EXPECT_NE(result.out.find(R"("cached":false)"), std::string::npos);
}

TEST(MemoryIndexProcess, StartUpFailuresAndExitStatuses) {
    TempDir dir;
    write_file(dir / "file", "x");
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");

    // Start-up faults exit with status 1 and print one line prefixed "memory index:"; no request
    // is answered.
    const ProcessResult file = run_probe({"--memory-index", "--index-dir", (dir / "file").string()}, "{\"op\":\"status\"}\n");
    EXPECT_EQ(file.exit_code, 1);
    EXPECT_EQ(file.out, "");
    EXPECT_EQ(file.err, "memory index: memory index directory must be a real directory\n");

    // A symlink to a directory is refused just like a regular file.
    const ProcessResult link = run_probe({"--memory-index", "--index-dir", (dir / "link").string()});
    EXPECT_EQ(link.exit_code, 1);
    EXPECT_EQ(link.err, "memory index: memory index directory must be a real directory\n");

    // A path beneath a regular file cannot be created.
    const ProcessResult under_file = run_probe({"--memory-index", "--index-dir", (dir / "file" / "sub").string()});
    EXPECT_EQ(under_file.exit_code, 1);
    EXPECT_EQ(under_file.err, "memory index: creating memory index directory: Not a directory (os error 20)\n");

    // Missing parent folders are created, and the option order does not matter; with no input
    // there is no output.
    const ProcessResult created = run_probe({"--index-dir", (dir / "new" / "nested").string(), "--memory-index"});
    EXPECT_EQ(created.exit_code, 0);
    EXPECT_EQ(created.out, "");
    EXPECT_TRUE(fs::is_directory(dir / "new" / "nested"));

    // Usage errors exit with status 2.
    const ProcessResult usage = run_probe({"--memory-index"});
    EXPECT_EQ(usage.exit_code, 2);
    EXPECT_EQ(usage.err.rfind("error: the following required argument was not provided: index_dir\n", 0), 0U) << usage.err;

    // --host is refused when given with --memory-index.
    const ProcessResult other_option = run_probe({"--host", "127.0.0.1", "--memory-index", "--index-dir", "d"});
    EXPECT_EQ(other_option.exit_code, 2);
    EXPECT_EQ(other_option.err.rfind("error: unexpected argument '--host' found\n", 0), 0U) << other_option.err;

    // --help exits 0 even without --index-dir.
    const ProcessResult help = run_probe({"--memory-index", "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.out.rfind("Zorla private local memory index pipe\n", 0), 0U) << help.out;
}

}  // namespace
}  // namespace zorla::memory_index
