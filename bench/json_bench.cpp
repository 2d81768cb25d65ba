// Reading an 8 MiB live-status document with our typed reader against
// nlohmann's DOM parse of the same bytes, and the throughput of our
// compact and pretty writers on the same record.

#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "common/comparison.hpp"
#include "json/record.hpp"
#include "records/live_status.hpp"

namespace {

using zorla::records::LiveStatusAutomation;
using zorla::records::LiveStatusJob;
using zorla::records::LiveStatusMember;
using zorla::records::LiveStatusSnapshot;

// Adds one member, one job and one automation at a time, until a fixed guess of 1100 bytes per
// trio reaches `target_bytes`, so the real size only approximates it. For 8 MiB (8,388,608 bytes)
// the loop stops after 7,627 trios, when the estimate reaches 8,389,700.
LiveStatusSnapshot make_snapshot(std::size_t target_bytes) {
    LiveStatusSnapshot snapshot;
    snapshot.source = "bridge";
    snapshot.updated_at = "unix-ms:1765700000000";
    snapshot.last_activity_at = "unix-ms:1765700000000";
    snapshot.current_route = "/members";
    std::size_t estimate = 0;
    for (std::size_t i = 0; estimate < target_bytes; ++i) {
        const std::string n = std::to_string(i);
        LiveStatusMember member;
        member.id = "member-" + n + "-2f6c1c8e-91d4-4f0e-a1b2-5d6e7f809a1b";
        member.name = "Member number " + n;
        // Role is set on every third member only, so both present and absent optionals are read
        // and written.
        member.role = i % 3 == 0 ? std::optional<std::string>("Backend engineer") : std::nullopt;
        member.status = i % 2 == 0 ? "working" : "idle";
        member.working = i % 2 == 0;
        member.queued_jobs = i % 7;
        member.scheduled_jobs = i % 5;
        member.last_activity_at = "unix-ms:" + std::to_string(1765700000000 + i);
        snapshot.members.push_back(member);

        LiveStatusJob job;
        job.id = "job-" + n + "-7a1e44c2-0c3b-4b59-9a55-1f0f3c2d4e5f";
        // The escaped quotes here, and the non-ASCII character in the automation name, make the
        // reader and writers handle escapes and multi-byte text.
        job.title = "Refactor the \"queue\" module, part " + n;
        job.status = "queued";
        job.agent_id = member.id;
        job.agent_name = member.name;
        job.source = "chat";
        job.workspace = "/home/user/projects/zorla/workspace-" + n;
        job.scheduled_for = std::nullopt;
        job.updated_at = "unix-ms:" + std::to_string(1765700000000 + i);
        snapshot.jobs.push_back(job);

        LiveStatusAutomation automation;
        automation.id = "automation-" + n;
        automation.name = "Nightly review é " + n;
        automation.status = "enabled";
        automation.agent_id = member.id;
        automation.agent_name = member.name;
        automation.trigger_type = "schedule";
        automation.schedule = "0 3 * * *";
        automation.workspace = job.workspace;
        automation.updated_at = job.updated_at;
        snapshot.automations.push_back(automation);

        estimate += 1100;
    }
    // The totals are taken from the vector sizes, so they always agree with the lists.
    snapshot.online_members = snapshot.members.size();
    snapshot.queued_jobs = snapshot.jobs.size();
    return snapshot;
}

// The pretty-printed text is built once, on first use; both read benchmarks parse exactly these
// bytes.
const std::string& document() {
    static const std::string text = [] {
        std::string pretty = zorla::json::to_pretty(make_snapshot(8u << 20));
        return pretty;
    }();
    return text;
}

// Read back from document() rather than built by make_snapshot, so the writers serialise exactly
// what the typed reader produced.
const LiveStatusSnapshot& snapshot() {
    static const LiveStatusSnapshot value = *zorla::json::read_document<LiveStatusSnapshot>(document());
    return value;
}

// Each iteration reads the whole document. Throughput is iterations times the document size.
void BM_TypedRead(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) {
        auto result = zorla::json::read_document<LiveStatusSnapshot>(text);
        if (!result.ok()) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TypedRead)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) {
        auto value = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

// `out` is cleared each iteration but keeps its buffer, so after the first pass little growth is
// timed. Bytes are summed from the actual output because compact and pretty output differ in size.
void write_benchmark(benchmark::State& state, zorla::json::Style style) {
    const LiveStatusSnapshot& value = snapshot();
    std::string out;
    std::size_t bytes = 0;
    for (auto _ : state) {
        out.clear();
        zorla::json::write_document(out, value, style);
        bytes += out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_WriteCompact(benchmark::State& state) { write_benchmark(state, zorla::json::Style::compact); }
BENCHMARK(BM_WriteCompact)->Unit(benchmark::kMillisecond);

void BM_WritePretty(benchmark::State& state) { write_benchmark(state, zorla::json::Style::pretty); }
BENCHMARK(BM_WritePretty)->Unit(benchmark::kMillisecond);

}  // namespace

// Building the document and snapshot here keeps their cost out of every timing. Results are then
// looked up by exact name, since these benchmarks add no options to their names.
int main(int argc, char** argv) {
    const auto& snap = snapshot();
    std::printf("document: %zu bytes, %zu members, %zu jobs, %zu automations\n", document().size(),
                snap.members.size(), snap.jobs.size(), snap.automations.size());
    auto results = zorla::bench::run_and_collect(argc, argv);
    auto typed = results.find("BM_TypedRead");
    auto dom = results.find("BM_NlohmannParse");
    // Requiring both results and a non-zero typed time avoids a division by zero. A ratio above 1
    // means the typed reader was faster.
    if (typed != results.end() && dom != results.end() && typed->second.real_ns > 0) {
        const double ratio = dom->second.real_ns / typed->second.real_ns;
        std::printf("typed reader vs nlohmann DOM parse: %.2fx faster (target >= 1.5x)\n", ratio);
    }
    for (const char* name : {"BM_WriteCompact", "BM_WritePretty"}) {
        auto it = results.find(name);
        if (it != results.end()) {
            std::printf("%s: %.0f MB/s (target >= 500 MB/s)\n", name, it->second.bytes_per_second / 1e6);
        }
    }
    return 0;
}
