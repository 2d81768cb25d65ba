/*
 * Tests the readers and writers of the state records kept under a StateLayout: the daemon, web
 * server and channels records, the device id file, the telemetry log and the live status snapshot.
 * The tolerant readers turn a missing or unparsable file into an absent result and print one
 * "ignoring unreadable state record" line to standard error. Operating system failures and
 * non-UTF-8 bytes come back as errors instead. The writers create the layout's bin, queue and runs
 * folders and replace records so that no temporary is left behind. Telemetry is appended as one
 * compact line per event and read back by taking the last lines. The live status reader stays
 * silent and accepts only a fresh regular file within its size limit.
 */
#include "state/records.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "json/record.hpp"
#include "support/file_state.hpp"
#include "support/temp_dir.hpp"
#include "version.hpp"

namespace zorla::state {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using records::DaemonRecord;
using records::TelemetryEvent;
using testing::read_file;
using testing::set_age;
using testing::TempDir;
using testing::write_file;

// This gives only the cause text of an errno value, which is the suffix every expected error
// string ends with.
std::string os_text(int code) { return Error::os(code).cause_text(); }

// The set of names in the folder shows that no temporary file is left after a write or a failed
// write.
std::set<std::string> entries(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// This is the record that k_sample_daemon_json spells out. drain_requested_at is left unset, which
// is written as null.
DaemonRecord sample_daemon_record() {
    DaemonRecord record;
    record.pid = 4242;
    record.host = "127.0.0.1";
    record.port = 19821;
    record.url = "http://127.0.0.1:19821";
    record.accepting_work = true;
    record.started_at = "unix-ms:1700000000000";
    return record;
}

// This is the exact pretty form the writer must produce: two-space indent, fixed field order and a
// final line feed.
constexpr const char* k_sample_daemon_json =
    "{\n"
    "  \"pid\": 4242,\n"
    "  \"host\": \"127.0.0.1\",\n"
    "  \"port\": 19821,\n"
    "  \"url\": \"http://127.0.0.1:19821\",\n"
    "  \"acceptingWork\": true,\n"
    "  \"startedAt\": \"unix-ms:1700000000000\",\n"
    "  \"drainRequestedAt\": null\n"
    "}\n";

/// What one tolerant read gave, as text, with what it printed.
struct ReadOutcome {
    std::string result;  ///< "absent", "error: <chain>" or "pid <n>"
    // This holds whatever the read printed to standard error, which is empty unless the file was
    // ignored.
    std::string printed;
};

ReadOutcome read_daemon(const StateLayout& layout) {
    ::testing::internal::CaptureStderr();
    const auto read = read_daemon_record(layout);
    ReadOutcome outcome;
    outcome.printed = ::testing::internal::GetCapturedStderr();
    if (!read.ok()) {
        outcome.result = "error: " + read.error().to_string();
    } else if (!read->has_value()) {
        outcome.result = "absent";
    } else {
        outcome.result = "pid " + std::to_string((*read)->pid);
    }
    return outcome;
}

TEST(ReadDaemonRecord, IsTolerantOfMissingAndUnparsableFilesOnly) {
    TempDir dir;
    const StateLayout layout = state_layout_for_root(dir.path());
    const std::string path = layout.daemon_file.string();
    struct Case {
        const char* name;
        void (*prepare)(const fs::path& file);
        std::string result;
        std::string printed;
    };
    // The pattern is that parse failures give "absent" plus a printed line, while a folder or
    // non-UTF-8 bytes give an error and print nothing. A dangling link counts as missing.
    const Case cases[] = {
        {"missing", [](const fs::path&) {}, "absent", ""},
        {"lone opening brace", [](const fs::path& f) { write_file(f, "{"); }, "absent",
         "ignoring unreadable state record " + path + ": EOF while parsing an object at line 1 column 1\n"},
        {"empty file", [](const fs::path& f) { write_file(f, ""); }, "absent",
         "ignoring unreadable state record " + path + ": EOF while parsing a value at line 1 column 0\n"},
        {"wrong record", [](const fs::path& f) { write_file(f, "{\"pid\":1}\n"); }, "absent",
         "ignoring unreadable state record " + path + ": missing field `host` at line 1 column 9\n"},
        {"folder in its place", [](const fs::path& f) { fs::create_directories(f); },
         "error: read " + path + ": " + os_text(EISDIR), ""},
        {"bytes that are not UTF-8", [](const fs::path& f) { write_file(f, "{\"host\":\"\xff\"}"); },
         "error: read " + path + ": not valid UTF-8 text", ""},
        {"link to nowhere", [](const fs::path& f) { fs::create_symlink(f.parent_path() / "nowhere", f); }, "absent",
         ""},
        {"valid", [](const fs::path& f) { write_file(f, k_sample_daemon_json); }, "pid 4242", ""},
    };
    for (const auto& c : cases) {
        // remove_all also clears the folder left by the "folder in its place" case before the next
        // case prepares its file.
        fs::remove_all(layout.daemon_file);
        c.prepare(layout.daemon_file);
        const ReadOutcome outcome = read_daemon(layout);
        EXPECT_EQ(outcome.result, c.result) << c.name;
        EXPECT_EQ(outcome.printed, c.printed) << c.name;
    }
    // Reading never repairs or removes what it could not use.
    write_file(layout.daemon_file, "{");
    (void)read_daemon(layout);
    // The unusable file is still there afterwards, byte for byte.
    EXPECT_EQ(read_file(layout.daemon_file), "{");
}

TEST(ReadDaemonRecord, GivesTheWholeRecord) {
    TempDir dir;
    const StateLayout layout = state_layout_for_root(dir.path());
    write_file(layout.daemon_file, k_sample_daemon_json);
    const auto read = read_daemon_record(layout);
    ASSERT_TRUE(read.ok());
    ASSERT_TRUE(read->has_value());
    const DaemonRecord& record = **read;
    const DaemonRecord expected = sample_daemon_record();
    EXPECT_EQ(record.pid, expected.pid);
    EXPECT_EQ(record.host, expected.host);
    EXPECT_EQ(record.port, expected.port);
    EXPECT_EQ(record.url, expected.url);
    EXPECT_EQ(record.accepting_work, expected.accepting_work);
    EXPECT_EQ(record.started_at, expected.started_at);
    EXPECT_EQ(record.drain_requested_at, std::nullopt);
}

TEST(ReadWebServerRecordAndChannelsState, ReadTheirOwnFiles) {
    TempDir dir;
    const StateLayout layout = state_layout_for_root(dir.path());

    write_file(layout.web_server_file,
               R"({"pid":7,"host":"h","port":1,"url":"u","serverPath":"p","dev":true,"startedAt":"t"})");
    // The trailing " x" after a complete document is rejected with its column, so the whole
    // channels state reads as absent.
    write_file(layout.channels_file, R"({"channels":[{"id":"c","name":"n"}],"threads":[]} x)");
    ::testing::internal::CaptureStderr();
    const auto web = read_web_server_record(layout);
    const auto channels = read_channels_state(layout);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "ignoring unreadable state record " + layout.channels_file.string() +
                  ": trailing characters at line 1 column 51\n");
    ASSERT_TRUE(web.ok());
    ASSERT_TRUE(web->has_value());
    EXPECT_EQ((*web)->pid, 7u);
    EXPECT_TRUE((*web)->dev);
    ASSERT_TRUE(channels.ok());
    EXPECT_FALSE(channels->has_value());

    // A web server record with only a pid is missing fields and is ignored. A channels document
    // without "threads" still reads.
    write_file(layout.web_server_file, R"({"pid":7})");
    write_file(layout.channels_file, R"({"channels":[{"id":"c","name":"n"}]})");
    ::testing::internal::CaptureStderr();
    const auto web_again = read_web_server_record(layout);
    const auto channels_again = read_channels_state(layout);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "ignoring unreadable state record " + layout.web_server_file.string() +
                  ": missing field `host` at line 1 column 9\n");
    ASSERT_TRUE(web_again.ok());
    EXPECT_FALSE(web_again->has_value());
    ASSERT_TRUE(channels_again.ok());
    ASSERT_TRUE(channels_again->has_value());
    ASSERT_EQ((*channels_again)->channels.size(), 1u);
    // A channel without a visibility reads as "public".
    EXPECT_EQ((*channels_again)->channels[0].visibility, "public");
}

TEST(WriteDaemonRecord, WritesPrettyJsonThatReadsBack) {
    TempDir dir;
    // The root does not exist yet, so the write must create every folder on the way.
    const StateLayout layout = state_layout_for_root(dir / "fresh" / "state");
    ASSERT_TRUE(write_daemon_record(layout, sample_daemon_record()).ok());
    EXPECT_EQ(read_file(layout.daemon_file), k_sample_daemon_json);
    EXPECT_TRUE(fs::is_directory(layout.bin_dir));
    EXPECT_TRUE(fs::is_directory(layout.queue_dir));
    EXPECT_TRUE(fs::is_directory(layout.runs_dir));

    // A rewrite with a shorter record leaves nothing of the longer one.
    DaemonRecord drained = sample_daemon_record();
    drained.accepting_work = false;
    drained.drain_requested_at = "unix-ms:1";
    drained.url = "u";
    ASSERT_TRUE(write_daemon_record(layout, drained).ok());
    const auto read = read_daemon_record(layout);
    ASSERT_TRUE(read.ok());
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ((*read)->url, "u");
    EXPECT_FALSE((*read)->accepting_work);
    EXPECT_EQ((*read)->drain_requested_at, "unix-ms:1");
    // There is still no temporary after two writes.
    EXPECT_EQ(entries(layout.root), (std::set<std::string>{"bin", "daemon.json", "queue", "runs"}));
}

TEST(WriteDaemonRecord, FailedReplaceLeavesNoTemporary) {
    TempDir dir;
    const StateLayout layout = state_layout_for_root(dir.path());
    // A non-empty folder sits where daemon.json goes, so the final replace fails with EISDIR.
    write_file(layout.daemon_file / "keep", "x");
    const auto result = write_daemon_record(layout, sample_daemon_record());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().to_string(), "replace " + layout.daemon_file.string() + ": " + os_text(EISDIR));
    // The temporary was removed after the failed replace. The only "daemon.json" left is the
    // folder.
    EXPECT_EQ(entries(layout.root), (std::set<std::string>{"bin", "daemon.json", "queue", "runs"}));
}

TEST(WriteDaemonRecord, FailedFolderCreationWritesNothing) {
    TempDir dir;
    // The state root is a regular file, so creating bin_dir under it fails with ENOTDIR before any
    // record is written.
    write_file(dir / "state", "not a folder");
    const StateLayout layout = state_layout_for_root(dir / "state");
    const auto result = write_daemon_record(layout, sample_daemon_record());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().to_string(), "create " + layout.bin_dir.string() + ": " + os_text(ENOTDIR));
    // The file standing in for the root is left untouched.
    EXPECT_EQ(read_file(dir / "state"), "not a folder");
}

TEST(WriteWebServerRecord, WritesPrettyJsonThatReadsBack) {
    TempDir dir;
    const StateLayout layout = state_layout_for_root(dir.path());
    records::WebServerRecord record;
    record.pid = 9;
    record.host = "127.0.0.1";
    record.port = 19822;
    record.url = "http://127.0.0.1:19822";
    record.server_path = "/opt/zorla/server.mjs";
    record.dev = false;
    record.started_at = "unix-ms:2";
    ASSERT_TRUE(write_web_server_record(layout, record).ok());
    EXPECT_EQ(read_file(layout.web_server_file),
              "{\n"
              "  \"pid\": 9,\n"
              "  \"host\": \"127.0.0.1\",\n"
              "  \"port\": 19822,\n"
              "  \"url\": \"http://127.0.0.1:19822\",\n"
              "  \"serverPath\": \"/opt/zorla/server.mjs\",\n"
              "  \"dev\": false,\n"
              "  \"startedAt\": \"unix-ms:2\"\n"
              "}\n");
    const auto read = read_web_server_record(layout);
    ASSERT_TRUE(read.ok());
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ((*read)->server_path, "/opt/zorla/server.mjs");
    // Writing the web server record creates no daemon.json.
    EXPECT_EQ(entries(layout.root), (std::set<std::string>{"bin", "queue", "runs", "web-server.json"}));
}

TEST(RemoveDaemonRecord, RemovesOrReportsWhy) {
    TempDir dir;
    const StateLayout layout = state_layout_for_root(dir.path());
    // Removing a record that is not there counts as success.
    EXPECT_TRUE(remove_daemon_record(layout).ok()) << "missing is success";
    write_file(layout.daemon_file, k_sample_daemon_json);
    ASSERT_TRUE(remove_daemon_record(layout).ok());
    EXPECT_FALSE(fs::exists(layout.daemon_file));

    // A non-empty folder cannot be removed as a file, so the error is reported with the path.
    write_file(layout.daemon_file / "keep", "x");
    const auto result = remove_daemon_record(layout);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().to_string(), "remove " + layout.daemon_file.string() + ": " + os_text(EISDIR));
}

// A fresh id has the form "device-<pid>-<digits>". With pid 321, "device-321-1700" passes, while
// "device-321-" fails because nothing follows the prefix.
bool is_new_device_id(const std::string& id) {
    const std::string prefix = "device-" + std::to_string(::getpid()) + "-";
    if (id.rfind(prefix, 0) != 0 || id.size() == prefix.size()) return false;
    return id.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

TEST(LoadOrCreateDeviceId, CreatesOnceThenReuses) {
    TempDir dir;
    const StateLayout layout = state_layout_for_root(dir / "state");
    // Nothing exists yet, so the call must create the folders and the file.
    const auto created = load_or_create_device_id(layout);
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    EXPECT_TRUE(is_new_device_id(*created)) << *created;
    // The file holds exactly the id, with no line feed.
    EXPECT_EQ(read_file(layout.device_id_file), *created) << "no line end";
    EXPECT_TRUE(fs::is_directory(layout.runs_dir));
    const auto again = load_or_create_device_id(layout);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *created);
}

TEST(LoadOrCreateDeviceId, TrimsReusesOrReplacesWhatIsThere) {
    TempDir dir;
    const StateLayout layout = state_layout_for_root(dir.path());
    const std::string path = layout.device_id_file.string();
    struct Case {
        const char* name;
        void (*prepare)(const fs::path& file);
        /// "new" for a fresh identity, else the exact result text.
        std::string result;
        /// The file afterwards; "new" for the fresh identity, nullptr when it
        /// is no file to read.
        const char* file;
    };
    // Ids are trimmed when loaded but the file keeps its spacing. A blank or empty file is
    // replaced with a fresh id. A folder, invalid bytes or a link give errors.
    const Case cases[] = {
        {"kept as written", [](const fs::path& f) { write_file(f, "device-7-9"); }, "device-7-9", "device-7-9"},
        {"trimmed but not rewritten", [](const fs::path& f) { write_file(f, "  device-abc \r\n"); }, "device-abc",
         "  device-abc \r\n"},
        {"Unicode white space trimmed", [](const fs::path& f) { write_file(f, "\xe2\x80\x83id\xc2\xa0"); }, "id",
         "\xe2\x80\x83id\xc2\xa0"},
        {"blank is replaced", [](const fs::path& f) { write_file(f, " \n\t "); }, "new", "new"},
        {"empty is replaced", [](const fs::path& f) { write_file(f, ""); }, "new", "new"},
        {"folder in its place", [](const fs::path& f) { fs::create_directories(f); },
         "error: read " + path + ": " + os_text(EISDIR), nullptr},
        {"bytes that are not UTF-8", [](const fs::path& f) { write_file(f, "id\xff"); },
         "error: read " + path + ": not valid UTF-8 text", "id\xff"},
        // Never written through: a link in a state file's place could
        // lead anywhere.
        {"link in its place is never followed",
         [](const fs::path& f) { fs::create_symlink(f.parent_path() / "elsewhere", f); },
         "error: write " + path + ": " + os_text(ELOOP), nullptr},
    };
    for (const auto& c : cases) {
        fs::remove_all(layout.device_id_file);
        c.prepare(layout.device_id_file);
        const auto loaded = load_or_create_device_id(layout);
        // A result and an error are folded into one string so each case can name either one.
        const std::string result = loaded.ok() ? *loaded : "error: " + loaded.error().to_string();
        if (c.result == "new") {
            EXPECT_TRUE(is_new_device_id(result)) << c.name << ": " << result;
            EXPECT_EQ(read_file(layout.device_id_file), result) << c.name;
        } else {
            EXPECT_EQ(result, c.result) << c.name;
            // A null file means there is nothing to read back, because the path is a folder or a
            // link.
            if (c.file != nullptr) {
                EXPECT_EQ(read_file(layout.device_id_file), c.file) << c.name;
            }
        }
    }
    // The link's target was never created, which shows that the write did not follow the link.
    EXPECT_FALSE(fs::exists(layout.device_id_file.parent_path() / "elsewhere"));
}

// Splits on line feeds. An unterminated last line is marked "<no line end>", so a missing final
// line feed shows in comparisons. A final line feed adds no empty line, and an empty file gives no
// lines.
std::vector<std::string> file_lines(const fs::path& path) {
    std::vector<std::string> lines;
    const std::string text = read_file(path);
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start) + "<no line end>");
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

TEST(AppendTelemetryEvent, AppendsOneCompactLinePerEvent) {
    TempDir dir;
    const StateLayout layout = state_layout_for_root(dir / "state");

    TelemetryEvent stamped;
    stamped.event = "daemon.started";
    stamped.timestamp = "unix-ms:5";
    stamped.client_type = "zorla";
    stamped.version = "9.9.9";
    // The keys are given out of order, and the written line shows them sorted as "a" then "b".
    stamped.metadata = json::Value::object({{"b", 1}, {"a", "x"}});
    ASSERT_TRUE(append_telemetry_event(layout, stamped).ok());

    TelemetryEvent bare;
    bare.event = "queue.created";
    // The time is taken before the append, so the timestamp the writer fills in must be at least
    // this value.
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    ASSERT_TRUE(append_telemetry_event(layout, bare).ok());

    const auto lines = file_lines(layout.telemetry_file);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              R"({"event":"daemon.started","timestamp":"unix-ms:5","clientType":"zorla","surface":null,)"
              R"("version":"9.9.9","deviceId":null,"metadata":{"a":"x","b":1}})");
    // The bare event gets null for unset fields, the build's ZORLA_VERSION, and a "unix-ms:"
    // timestamp whose digits are checked between head and tail.
    const std::string head = R"({"event":"queue.created","timestamp":"unix-ms:)";
    const std::string tail = R"(","clientType":null,"surface":null,"version":")" ZORLA_VERSION
                             R"(","deviceId":null,"metadata":null})";
    ASSERT_EQ(lines[1].rfind(head, 0), 0u) << lines[1];
    ASSERT_GT(lines[1].size(), head.size() + tail.size());
    EXPECT_EQ(lines[1].substr(lines[1].size() - tail.size()), tail);
    // This is what lies between head and tail. It must be all digits.
    const std::string ms = lines[1].substr(head.size(), lines[1].size() - head.size() - tail.size());
    ASSERT_EQ(ms.find_first_not_of("0123456789"), std::string::npos) << lines[1];
    EXPECT_GE(std::stoll(ms), before);
}

TEST(AppendTelemetryEvent, OpenFailureNamesTheFile) {
    TempDir dir;
    const StateLayout layout = state_layout_for_root(dir.path());
    // A folder at the telemetry path makes the open fail with EISDIR, and the error names the
    // file.
    fs::create_directories(layout.telemetry_file);
    TelemetryEvent event;
    event.event = "e";
    const auto result = append_telemetry_event(layout, event);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().to_string(), "open " + layout.telemetry_file.string() + ": " + os_text(EISDIR));
}

TEST(AppendTelemetryEvent, ConcurrentAppendsNeverInterleave) {
    TempDir dir;
    const StateLayout layout = state_layout_for_root(dir.path());
    // Worked count: 8 threads times 150 events gives 1200 lines, each with a distinct event name.
    constexpr int k_threads = 8;
    constexpr int k_events = 150;
    std::vector<std::thread> threads;
    std::vector<int> failures(k_threads, 0);
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < k_events; ++i) {
                TelemetryEvent event;
                event.event = "t" + std::to_string(t) + "-" + std::to_string(i);
                // Some lines are longer than a pipe buffer, where a split
                // write would show.
                event.metadata = json::Value(std::string(static_cast<std::size_t>((i % 7) * 1500), 'm'));
                if (!append_telemetry_event(layout, event).ok()) ++failures[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < k_threads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;

    const auto lines = file_lines(layout.telemetry_file);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(k_threads * k_events));
    std::map<std::string, int> seen;
    for (const auto& line : lines) {
        auto event = records::deserialize_telemetry_event(line);
        // A line mixed from two appends would fail to parse here.
        ASSERT_TRUE(event.ok()) << line.substr(0, 200) << ": " << event.error().to_string();
        ++seen[event->event];
    }
    // 1200 distinct names means no line was lost or duplicated.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(k_threads * k_events));
}

TEST(ReadTelemetryEvents, TakesTheLastLinesAndDropsBadOnes) {
    TempDir dir;
    const StateLayout layout = state_layout_for_root(dir.path());
    EXPECT_TRUE(read_telemetry_events(layout, 250).empty()) << "missing file";

    // The five lines are a, a bad one, an empty one, b ending in \r\n, and c with no line end.
    const std::string lines =
        "{\"event\":\"a\"}\n"
        "not json\n"
        "\n"
        "{\"event\":\"b\",\"version\":\"1\"}\r\n"
        "{\"event\":\"c\"}";
    struct Case {
        std::size_t limit;
        std::vector<std::string> events;
    };
    // The limit counts every line, including the bad and empty ones. For example, limit 4 takes
    // "not json", "", b and c, which yields b and c.
    const Case cases[] = {
        {0, {}}, {1, {"c"}}, {2, {"b", "c"}}, {4, {"b", "c"}}, {5, {"a", "b", "c"}}, {250, {"a", "b", "c"}},
    };
    // A final line feed adds no empty line to count.
    for (const std::string& text : {lines, lines + "\n"}) {
        write_file(layout.telemetry_file, text);
        for (const auto& c : cases) {
            std::vector<std::string> names;
            for (const auto& event : read_telemetry_events(layout, c.limit)) names.push_back(event.event);
            EXPECT_EQ(names, c.events) << "limit " << c.limit << " in " << text;
        }
    }
    // Reading "1" as the version shows that the \r before the line feed was not kept in the last
    // field.
    EXPECT_EQ(read_telemetry_events(layout, 2).front().version, "1") << "the \\r before the line feed is dropped";

    write_file(layout.telemetry_file, "{\"event\":\"a\"}\n{\"event\":\"\xff\"}\n");
    // One line that is not UTF-8 makes the whole read empty, good lines included.
    EXPECT_TRUE(read_telemetry_events(layout, 250).empty()) << "not UTF-8";
    fs::remove(layout.telemetry_file);
    fs::create_directories(layout.telemetry_file);
    // A folder at the path also reads as no events.
    EXPECT_TRUE(read_telemetry_events(layout, 250).empty()) << "a folder";
}

TEST(ReadTelemetryEvents, AFlushTakesTheNewestLinesInFileOrder) {
    TempDir dir;
    const StateLayout layout = state_layout_for_root(dir.path());
    std::string text;
    for (int i = 1; i <= 300; ++i) text += "{\"event\":\"e" + std::to_string(i) + "\"}\n";
    write_file(layout.telemetry_file, text);
    auto events = read_telemetry_events(layout, 250);
    ASSERT_EQ(events.size(), 250u);
    EXPECT_EQ(events.front().event, "e51");
    EXPECT_EQ(events.back().event, "e300");

    // A corrupt last line still takes its place among the 250.
    write_file(layout.telemetry_file, text + "{\"event\":");
    events = read_telemetry_events(layout, 250);
    // The corrupt line uses one of the 250 places, so only 249 events remain, from e52 to e300.
    ASSERT_EQ(events.size(), 249u);
    EXPECT_EQ(events.front().event, "e52");
    EXPECT_EQ(events.back().event, "e300");
}

TEST(ReadTelemetryEvents, ReadsWhatAppendWrote) {
    TempDir dir;
    const StateLayout layout = state_layout_for_root(dir.path());
    for (const char* name : {"one", "two", "three"}) {
        TelemetryEvent event;
        event.event = name;
        event.device_id = "device-1-2";
        ASSERT_TRUE(append_telemetry_event(layout, event).ok());
    }
    // With limit 2, the last two appended events come back in file order.
    const auto events = read_telemetry_events(layout, 2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, "two");
    EXPECT_EQ(events[1].event, "three");
    EXPECT_EQ(events[1].device_id, "device-1-2");
    // An event appended without a version reads back with the build's version.
    EXPECT_EQ(events[1].version, ZORLA_VERSION);
}

TEST(ReadLiveStatusSnapshot, ReadsTheLayoutsWebStatusFile) {
    TempDir dir;
    const StateLayout layout = state_layout_for_root(dir.path());
    // The layout overload reads web_status_file, and a missing file gives no snapshot.
    EXPECT_FALSE(read_live_status_snapshot(layout).has_value());
    write_file(layout.web_status_file, R"({"queueDepth":3})");
    const auto snapshot = read_live_status_snapshot(layout);
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->queue_depth, 3u);
}

// ---- reading web-status.json -------------------------------------------------


// Reads the file and also checks that nothing at all was printed.
std::optional<records::LiveStatusSnapshot> read_silently(const std::filesystem::path& path) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // This is the overload that takes a path directly. Standard output and error are both captured
    // around it.
    auto snapshot = read_live_status_snapshot(path);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The live status reader must never print, whatever the file holds.
    EXPECT_EQ(out + err, "") << path;
    return snapshot;
}

// This is what "{}" reads as: null strings, zero counts and empty lists.
constexpr const char* k_empty_snapshot =
    R"({"source":null,"updatedAt":null,"lastActivityAt":null,"currentRoute":null,"onlineMembers":0,"workingAgents":0,"queuedJobs":0,"scheduledJobs":0,"activeWork":0,"queueDepth":0,"totalRuns":0,"members":[],"jobs":[],"automations":[]})";

class WebStatusFile : public ::testing::Test {
protected:
    TempDir m_dir;
    std::filesystem::path m_path = m_dir / "web-status.json";
};

TEST_F(WebStatusFile, FreshDocumentReads) {
    testing::write_file(m_path, R"({"onlineMembers":2,"members":[{"id":"a","name":"b","status":"c"}],"currentRoute":"/x"})"
                                "\n");
    const auto snapshot = read_silently(m_path);
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->online_members, 2u);
    ASSERT_EQ(snapshot->members.size(), 1u);
    EXPECT_EQ(snapshot->members[0].name, "b");
    EXPECT_EQ(snapshot->current_route, "/x");

    testing::write_file(m_path, "{}");
    // An age of 85 seconds is still fresh.
    set_age(m_path, 85s);
    const auto empty = read_silently(m_path);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(json::to_compact(*empty), k_empty_snapshot);
}

TEST_F(WebStatusFile, StaleOrFutureDatedFileGivesNothing) {
    testing::write_file(m_path, "{}");
    // An age of 91 seconds is stale. Together with the 85-second case, this pins the cutoff
    // between the two.
    set_age(m_path, 91s);
    EXPECT_FALSE(read_silently(m_path).has_value());
    // A modification time an hour in the future is refused like a stale one.
    set_age(m_path, -3600s);
    EXPECT_FALSE(read_silently(m_path).has_value());
    set_age(m_path, 0s);
    EXPECT_TRUE(read_silently(m_path).has_value());
}

TEST_F(WebStatusFile, SizeLimitIsEightMebibytes) {
    std::string document = "{}";
    // The document is padded with spaces to exactly the limit, which still reads.
    document.resize(records::k_live_status_size_limit, ' ');
    testing::write_file(m_path, document);
    EXPECT_TRUE(read_silently(m_path).has_value());
    document += ' ';
    // One byte over the limit: 8 MiB is 8388608 bytes, so this is 8388609 bytes, and it is
    // refused.
    ASSERT_EQ(document.size(), 8388609u);
    testing::write_file(m_path, document);
    EXPECT_FALSE(read_silently(m_path).has_value());
}

TEST_F(WebStatusFile, AnythingButAFreshRegularFileGivesNothing) {
    EXPECT_FALSE(read_silently(m_path).has_value()) << "missing";

    std::filesystem::create_directory(m_path);
    EXPECT_FALSE(read_silently(m_path).has_value()) << "directory";
    std::filesystem::remove(m_path);

    const auto target = m_dir / "elsewhere.json";
    testing::write_file(target, "{}");
    // The target reads on its own, so refusing the link is about the link itself and not its
    // content.
    ASSERT_TRUE(read_silently(target).has_value());
    std::filesystem::create_symlink(target, m_path);
    EXPECT_FALSE(read_silently(m_path).has_value()) << "symbolic link";
    std::filesystem::remove(m_path);

    // Nobody writes to the FIFO: a blocking open or read would hang here.
    ASSERT_EQ(::mkfifo(m_path.c_str(), 0600), 0);
    EXPECT_FALSE(read_silently(m_path).has_value()) << "FIFO";
}

TEST_F(WebStatusFile, DocumentThatDoesNotReadGivesNothing) {
    // These are empty text, a null list, a member missing fields, an unclosed object, trailing
    // characters, and a top-level array.
    const char* documents[] = {
        "",
        R"({"members":null})",
        R"({"members":[{"id":"a"}]})",
        R"({"onlineMembers":1)",
        "{} x",
        "[null]",
    };
    for (const char* document : documents) {
        testing::write_file(m_path, document);
        EXPECT_FALSE(read_silently(m_path).has_value()) << document;
    }
}

// Joins event names with ";" after each one, so order and count show in one string.
std::string events_text(const std::vector<records::TelemetryEvent>& events) {
    std::string text;
    for (const auto& event : events) text += event.event + ";";
    return text;
}

// parse_telemetry_lines gives the newest event first, and collect_telemetry_batch puts them back
// in file order.
TEST(ParseTelemetryLines, LastLinesNewestFirst) {
    const std::string a = R"({"event":"A"})";
    const std::string b = R"({"event":"B"})";
    const std::string c = R"({"event":"C"})";
    struct Case {
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    // With a, b and an empty line at limit 2, the last two lines are b and the empty one, so only
    // B is kept.
    const Case cases[] = {
        {a + "\n" + b + "\n" + c + "\n", 2, "C;B;"},
        {a + "\n" + b + "\n" + c, 2, "C;B;"},
        {a + "\r\n" + b + "\r\n", 250, "B;A;"},
        // A bad or empty line is skipped but counts towards the limit.
        {a + "\n" + b + "\n\n", 2, "B;"},
        {a + "\nnot json\n" + c + "\n", 2, "C;"},
        {a + "\n" + b + "\n" + c + "\n", 0, ""},
        {"", 250, ""},
        {"\n", 250, ""},
    };
    // The case is named c_ because c already names the third line.
    for (const auto& c_ : cases) {
        EXPECT_EQ(events_text(parse_telemetry_lines(c_.text, c_.limit)), c_.expected) << c_.text;
    }
    EXPECT_EQ(events_text(collect_telemetry_batch(parse_telemetry_lines(a + "\n" + b + "\n" + c + "\n", 2))),
              "B;C;");
}

TEST(ParseTelemetryLines, ThreeHundredLinesKeepTheLast250) {
    std::string text;
    for (int i = 1; i <= 300; ++i) text += R"({"event":"e)" + std::to_string(i) + "\"}\n";
    auto batch = collect_telemetry_batch(parse_telemetry_lines(text, 250));
    ASSERT_EQ(batch.size(), 250u);
    EXPECT_EQ(batch.front().event, "e51");
    EXPECT_EQ(batch.back().event, "e300");
    text += "{corrupt\n";
    // An unparsable last line takes one of the 250 places, leaving 249 events.
    EXPECT_EQ(collect_telemetry_batch(parse_telemetry_lines(text, 250)).size(), 249u);
}

}  // namespace
}  // namespace zorla::state
