/*
 * Builds the job names, pipe names, receipts and control lines that owned-job tests compare
 * against. It also starts the daemon program in its ownership-job mode, with standard error sent
 * to a file.
 */
#include "support/owned_jobs.hpp"

#include <unistd.h>

#include <cstdint>
#include <random>
#include <vector>

#include "support/process.hpp"

namespace zorla::testing {

namespace {

constexpr std::string_view k_job_prefix = "Global\\VarnholtZorla-";

}  // namespace

std::string fresh_job_name() {
    // Mixing the process id into the seed keeps names apart across test processes started at the
    // same moment; the generator is seeded once and shared by all calls.
    static std::mt19937_64 random{std::random_device{}() ^ static_cast<std::uint64_t>(::getpid())};
    static const char digits[] = "0123456789abcdef";
    std::string name(k_job_prefix);
    // Each of the 64 digits is a random value modulo 16, so every hex digit is equally likely.
    for (int i = 0; i < 64; ++i) name.push_back(digits[random() % 16]);
    return name;
}

// Keeps the random digits after the job prefix and puts the shorter pipe prefix in front of them.
std::string pipe_of(const std::string& job_name) { return "VarnholtZorla-" + job_name.substr(k_job_prefix.size()); }

std::string receipt_bytes(const std::string& job_name) {
    std::string escaped;
    for (const char c : job_name) {
        // Backslashes are doubled as JSON strings require, so the single backslash in the job
        // prefix is written as two.
        if (c == '\\') escaped += '\\';
        escaped += c;
    }
    return "{\"drained\":true,\"jobName\":\"" + escaped + "\",\"version\":1}";
}

std::string attached_line(pid_t pid) { return "{\"attached\":" + std::to_string(pid) + ",\"success\":true}\n"; }

std::unique_ptr<Child> start_supervisor(const std::string& job_name, const std::filesystem::path& receipt,
                                        const std::filesystem::path& error_file) {
    ChildOptions options;
    options.error = ChildStream::file(error_file);
    // The supervisor gets the job name and the receipt path as its last two arguments.
    return std::make_unique<Child>(
        std::vector<std::string>{program_path("varnholt-zorla-daemon"), "--ownership-job", job_name, receipt.string()},
        options);
}

}  // namespace zorla::testing
