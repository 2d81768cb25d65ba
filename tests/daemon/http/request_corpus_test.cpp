// Replays the request reader's fuzz seeds, and requests at the size limit
// that the fuzzer never reaches, through the same rule check.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/http/request.hpp"
#include "support/http_request_check.hpp"

namespace zorla::testing {
namespace {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(HttpRequestCorpus, EverySeedKeepsTheReaderRules) {
    const std::filesystem::path folder = std::filesystem::path(ZORLA_SOURCE_DIR) / "fuzz" / "corpus" / "http";
    std::vector<std::filesystem::path> seeds;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.is_regular_file()) seeds.push_back(entry.path());
    }
    std::sort(seeds.begin(), seeds.end());
    ASSERT_GE(seeds.size(), 12U) << folder;
    for (const auto& seed : seeds) {
        EXPECT_EQ(check_request_reader(read_file(seed)), "") << seed.filename();
    }
}

TEST(HttpRequestCorpus, RequestsAroundTheLimit) {
    const std::size_t limit = daemon::http::k_request_limit;
    const std::string head = "POST /queue HTTP/1.1\r\nContent-Length: ";
    const auto request_of_size = [&](std::size_t total) {
        const std::string prefix_guess = head + std::to_string(total) + "\r\n\r\n";
        const std::size_t body = total - prefix_guess.size();
        return head + std::to_string(body) + "\r\n\r\n" + std::string(body, 'b');
    };
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        // Never a head end: reading goes on up to the limit, one byte more fails.
        {"no head, at the limit", std::string(limit, 'a')},
        {"no head, one past the limit", std::string(limit + 1, 'a')},
        // Complete at exactly the limit: every plan accepts it.
        {"complete at the limit", request_of_size(limit)},
        // Complete only past the limit: one chunk accepts it, reads of 4096
        // bytes fail with "request too large".
        {"complete past the limit", request_of_size(limit + 5000)},
        // Head ends early, but the declared body never arrives in full.
        {"short body past the limit", head + "2000000\r\n\r\n" + std::string(limit + 10, 'c')},
        // The head end itself arrives only past the limit.
        {"head end past the limit", "GET /health HTTP/1.1\r\nX: " + std::string(limit, 'x') + "\r\n\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_request_reader(c.bytes), "") << c.name;
    }
}

}  // namespace
}  // namespace zorla::testing
