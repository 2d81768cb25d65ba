// Golden snapshots: each fixture under golden/<fixture>/ holds a state root
// (`root/`) and a dataset (`dataset/`); the snapshot computed over a copy of
// it, with its time fields and its state folder masked, must equal
// golden/<case>.json byte for byte. ZORLA_UPDATE_GOLDEN=1 rewrites the
// expected files (review the difference before committing it).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "analytics/aggregate.hpp"
#include "state/ownership.hpp"
#include "support/ownership_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "version.hpp"

namespace zorla::analytics {
namespace {

namespace fs = std::filesystem;

// The golden files are read from the source tree, so ZORLA_UPDATE_GOLDEN=1 rewrites files under
// version control.
const fs::path k_golden = fs::path(ZORLA_SOURCE_DIR) / "tests/analytics/golden";

// none copies the dataset but builds without it; writable passes it as a DatasetInput. read_only
// and changed go through an ownership fixture and collect_analytics_snapshot, with writing refused
// for read_only. changed also re-creates the fixture under a new generation after the context is
// resolved.
enum class Access { none, writable, read_only, changed };

struct GoldenCase {
    const char* name;
    const char* fixture;
    Access access;
    /// Age given to the dataset's `web-status.json`.
    std::chrono::seconds web_status_age{0};
};

// Several cases share a fixture and differ only in access or age. empty and empty-dataset share
// one, read-only-context reuses web-status-fresh and context-changed reuses runs-every-status; the
// fresh and stale cases are aged 30 and 91 seconds.
const GoldenCase k_cases[] = {
    {"empty", "empty", Access::none},
    {"empty-dataset", "empty", Access::writable},
    {"root-records", "root-records", Access::none},
    {"runs-every-status", "runs-every-status", Access::writable},
    {"torn-run", "torn-run", Access::writable},
    {"telemetry-invalid-lines", "telemetry-invalid-lines", Access::writable},
    {"telemetry-not-utf8", "telemetry-not-utf8", Access::writable},
    {"otlp-errors", "otlp-errors", Access::writable},
    {"server-log-fallback", "server-log-fallback", Access::writable},
    {"web-status-fresh", "web-status-fresh", Access::writable, std::chrono::seconds(30)},
    {"web-status-stale", "web-status-stale", Access::writable, std::chrono::seconds(91)},
    {"read-only-context", "web-status-fresh", Access::read_only, std::chrono::seconds(30)},
    {"context-changed", "runs-every-status", Access::changed},
};

// Only the first occurrence of each time key and of the version is masked, while every occurrence
// of the state folder is. The added line feed makes the output match a golden file that ends with
// one.
std::string masked(std::string json, const fs::path& root) {
    for (const std::string key : {"\"generatedAt\":\"", "\"lastSnapshotAt\":\""}) {
        const auto at = json.find(key);
        if (at == std::string::npos) continue;
        const auto start = at + key.size();
        // The masked value runs from after the key's opening quote up to the next double quote.
        json.replace(start, json.find('"', start) - start, "<now>");
    }
    const std::string state_dir = "\"stateDir\":\"" + root.string() + "\"";
    // Each pass searches again from the start; the replacement text no longer contains the
    // searched text, so the loop ends.
    for (auto at = json.find(state_dir); at != std::string::npos; at = json.find(state_dir)) {
        json.replace(at, state_dir.size(), "\"stateDir\":\"<stateDir>\"");
    }
    // The product version, which changes with every release.
    const std::string version = R"("runtimeVersion":")" ZORLA_VERSION R"(")";
    if (const auto at = json.find(version); at != std::string::npos) {
        json.replace(at, version.size(), R"("runtimeVersion":"<version>")");
    }
    return json + "\n";
}

void copy_tree(const fs::path& from, const fs::path& to) {
    // The target is created even when the fixture has no such subfolder, so a missing root/ or
    // dataset/ reads as an empty folder.
    fs::create_directories(to);
    if (fs::exists(from)) fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

void age_web_status(const fs::path& dataset_dir, std::chrono::seconds age) {
    const fs::path path = dataset_dir / "web-status.json";
    if (!fs::exists(path)) return;
    // Sets the modification time to now minus `age`; a case without an age gets one of zero, which
    // is now.
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

std::string snapshot_json(const GoldenCase& golden, const fs::path& base) {
    const fs::path fixture = k_golden / golden.fixture;
    const fs::path root = base / "state";
    copy_tree(fixture / "root", root);
    const state::StateLayout layout = state::state_layout_for_root(root);

    AnalyticsSnapshot snapshot;
    if (golden.access == Access::none || golden.access == Access::writable) {
        const fs::path dataset_dir = base / "dataset";
        copy_tree(fixture / "dataset", dataset_dir);
        age_web_status(dataset_dir, golden.web_status_age);
        std::optional<DatasetInput> dataset;
        // For Access::none the dataset folder is filled but `dataset` stays empty, so only the
        // state root is read.
        if (golden.access == Access::writable) dataset = DatasetInput{state::dataset_state_layout(layout, dataset_dir), true};
        snapshot = build_analytics_snapshot(layout, dataset, k_service_source);
    } else {
        testing::OwnershipFixtureOptions options;
        options.can_write = golden.access != Access::read_only;
        // Fixed generation and dataset identifiers keep the snapshot byte-for-byte stable across
        // runs.
        options.generation = "0b6f3c52-1d8e-4c6a-9a43-5f0e2d9c7b11";
        options.dataset_id = "6d1e0c8a-7b2f-4e59-8c3d-2a9f4b6e1c07";
        auto fixture_tree = testing::make_ownership_fixture(root, options);
        EXPECT_TRUE(fixture_tree.ok());
        if (!fixture_tree.ok()) return {};
        // The variable points at the fixture's user configuration for as long as `user_config`
        // lives, which covers both the context resolution and the collection.
        testing::ScopedEnv user_config("VARNHOLT_USER_CONFIG_PATH", fixture_tree->user_config_path.string());
        // Here the dataset goes into the fixture's state folder, not into base/dataset.
        copy_tree(fixture / "dataset", fixture_tree->state_dir);
        age_web_status(fixture_tree->state_dir, golden.web_status_age);
        auto context = state::resolve_ownership_context(layout);
        EXPECT_TRUE(context.ok() && *context);
        // Returning an empty text also fails the golden comparison in the test body.
        if (!context.ok() || !*context) return {};
        if (golden.access == Access::changed) {
            // Signed in again as the same owner: a new generation.
            options.generation = "9a0c7e41-3b5d-4f28-8e16-c4d2b7a9f053";
            options.token = fixture_tree->token;
            // The context resolved above now names an older generation, so the collection runs
            // with a context that no longer matches the root.
            EXPECT_TRUE(testing::make_ownership_fixture(root, options).ok());
        }
        snapshot = collect_analytics_snapshot(layout, *context, k_service_source);
    }
    std::string json;
    write_analytics_snapshot_json(json, snapshot);
    return masked(json, root);
}

class Golden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(Golden, Snapshot) {
    const GoldenCase& golden = GetParam();
    testing::TempDir base;
    const std::string actual = snapshot_json(golden, base.path());
    const fs::path expected_path = k_golden / (std::string(golden.name) + ".json");
    // After a rewrite the comparison below reads back the text just written, so it passes.
    if (const char* update = std::getenv("ZORLA_UPDATE_GOLDEN"); update != nullptr && std::string(update) == "1") {
        testing::write_file(expected_path, actual);
    }
    EXPECT_EQ(actual, testing::read_file(expected_path)) << expected_path;
}

// Parameterised test names may hold only letters, digits and underscores, so every '-' becomes
// '_'.
std::string case_name(const ::testing::TestParamInfo<GoldenCase>& param) {
    std::string name = param.param.name;
    for (char& c : name) {
        if (c == '-') c = '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Analytics, Golden, ::testing::ValuesIn(k_cases), case_name);

TEST(Snapshot, LargeTelemetryReadInPartsCountsAsOneFile) {
    // Large enough to be read in several parts; the facts of every part
    // must merge in file order.
    testing::TempDir base;
    const state::StateLayout root = state::state_layout_for_root(base / "state");
    const state::StateLayout dataset = state::dataset_state_layout(root, base / "dataset");
    std::string text;
    const int lines = 120000;
    for (int n = 0; n < lines; ++n) {
        const std::string at = std::to_string(1000000 + n);
        // n = 5, 10005, ..., 110005 gives 12 errors, all on odd n. The 60000 even lines carry the
        // escaped name and the daemon client type; the other 59988 odd lines carry one token each.
        if (n % 10000 == 5) {
            text += R"({"event":"sync.error","timestamp":"unix-ms:)" + at + R"(","surface":"s)" + std::to_string(n) + "\"}\n";
        } else if (n % 2 == 0) {
            // A decoded name in every part: its count must merge with the plain one.
            text += R"({"event":"queue.cr\u0065ated","timestamp":"unix-ms:)" + at + R"(","clientType":"daemon"})" "\n";
        } else {
            text += R"({"event":"queue.created","timestamp":"unix-ms:)" + at + R"(","metadata":{"tokens":1}})" "\n";
        }
    }
    // A last line with no timestamp and no final line feed: it counts as an event but leaves
    // last_event_at at n = 119999.
    text += "{\"event\":\"queue.started\"}";
    testing::write_file(dataset.telemetry_file, text);
    // More than 8 MiB forces the reader to go through several parts.
    ASSERT_GT(text.size(), 8u * 1024 * 1024);

    const AnalyticsSnapshot snapshot = build_analytics_snapshot(root, DatasetInput{dataset, true}, k_service_source);
    EXPECT_EQ(snapshot.telemetry.total_events, static_cast<std::uint64_t>(lines) + 1);
    EXPECT_EQ(snapshot.telemetry.event_counts,
              (CountMap{{"queue.created", lines - 12}, {"queue.started", 1}, {"sync.error", 12}}));
    EXPECT_EQ(snapshot.telemetry.client_type_counts, (CountMap{{"daemon", lines / 2}}));
    EXPECT_EQ(snapshot.telemetry.last_event_at, "unix-ms:" + std::to_string(1000000 + lines - 1));
    EXPECT_EQ(snapshot.usage.total_records, static_cast<std::uint64_t>(lines / 2 - 12));
    EXPECT_EQ(snapshot.usage.total_tokens, static_cast<std::uint64_t>(lines / 2 - 12));
    // Only the eight newest errors are kept, newest first: from n = 110005 down to 40005.
    ASSERT_EQ(snapshot.recent_errors.size(), 8u);
    EXPECT_EQ(snapshot.recent_errors.front().source, "s110005");
    EXPECT_EQ(snapshot.recent_errors.back().source, "s40005");
}

// The generation must match exactly: case matters, an empty header does not match, and a missing
// header or a missing context never matches.
TEST(ContextMatchingHeader, NeedsTheExactGeneration) {
    state::OwnershipContext context;
    context.generation = "0b6f3c52-1d8e-4c6a-9a43-5f0e2d9c7b11";
    EXPECT_TRUE(context_matching_header(context, context.generation));
    EXPECT_FALSE(context_matching_header(context, std::nullopt));
    EXPECT_FALSE(context_matching_header(context, std::string("0B6F3C52-1D8E-4C6A-9A43-5F0E2D9C7B11")));
    EXPECT_FALSE(context_matching_header(context, std::string("")));
    EXPECT_FALSE(context_matching_header(std::nullopt, context.generation));
}

}  // namespace
}  // namespace zorla::analytics
