// Golden cases of record-probe, run as a real process: for every
// golden/<record>/<case>.in, the tool's standard output must equal
// <case>.out byte for byte (with the arguments of <case>.args, if any),
// exiting 1 exactly when it printed an error. The same inputs, and the
// fuzz seed corpus, must hold the write → read → write fixed point.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/record_catalog.hpp"
#include "support/temp_dir.hpp"

namespace zorla::testing {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> files_with_extension(const fs::path& root, const std::string& extension) {
    std::vector<fs::path> found;
    if (!fs::exists(root)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && (extension.empty() || entry.path().extension() == extension)) {
            found.push_back(entry.path());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

const fs::path k_golden = fs::path(ZORLA_SOURCE_DIR) / "tests/records/golden";

TEST(RecordProbe, GoldenCases) {
    const auto inputs = files_with_extension(k_golden, ".in");
    ASSERT_FALSE(inputs.empty());
    for (const auto& input : inputs) {
        const std::string record = input.parent_path().filename();
        std::vector<std::string> argv = {program_path("record-probe"), record};
        fs::path args = input;
        args.replace_extension(".args");
        if (fs::exists(args)) argv.push_back(read_file(args));
        fs::path expected_path = input;
        expected_path.replace_extension(".out");
        const std::string expected = read_file(expected_path);

        const auto result = run_program(argv, read_file(input));
        EXPECT_EQ(result.out, expected) << input;
        EXPECT_EQ(result.exit_code, expected.rfind("error: ", 0) == 0 ? 1 : 0) << input;
        EXPECT_EQ(result.err, "") << input;
    }
}

TEST(RecordProbe, EveryCatalogRecordHasGoldenCases) {
    for (const auto& entry : record_catalog()) {
        EXPECT_TRUE(fs::is_directory(k_golden / std::string(entry.name))) << entry.name;
    }
}

TEST(RecordProbe, RefusesUnknownRecordsAndBadArguments) {
    EXPECT_EQ(run_program({program_path("record-probe"), "no-such-record"}, "{}").exit_code, 2);
    EXPECT_EQ(run_program({program_path("record-probe"), "daemon-record", "--compact"}, "{}").exit_code, 2);
    EXPECT_EQ(run_program({program_path("record-probe")}, "{}").exit_code, 2);
}

TEST(RecordRoundTrip, SeedCorpusIsAFixedPoint) {
    auto inputs = files_with_extension(k_golden, ".in");
    const auto seeds = files_with_extension(fs::path(ZORLA_SOURCE_DIR) / "fuzz/corpus/records", "");
    inputs.insert(inputs.end(), seeds.begin(), seeds.end());
    for (const auto& input : inputs) {
        EXPECT_EQ(check_round_trips(read_file(input)), "") << input;
    }
}

}  // namespace
}  // namespace zorla::testing
