/*
 * Checks that a stop which cannot show the owned web bridge finished draining exits with 1, leaves
 * the broker process running and keeps the web-server record unchanged. A FakeHttpServer plays the
 * bridge, answering the health path with this state directory's identity and the shutdown path
 * with one of four replies, while a sleeping child plays the recorded broker. The test writes the
 * ownership control record and the web-server record the stop reads, then checks what it printed
 * and the one shutdown request it sent.
 */
#include "cli/stop_sequence.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "support/child.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/zorla_program.hpp"

namespace zorla::cli {
namespace {

namespace fs = std::filesystem;
using zorla::testing::answer;
using zorla::testing::FakeHttpServer;
using zorla::testing::read_file;
using zorla::testing::Script;
using zorla::testing::SeenRequest;
using zorla::testing::write_file;
using zorla::testing::ZorlaProgram;

/// A process standing for the bridge's recorded broker: the stop may ask
/// the bridge to end, but must never signal this process itself.
zorla::testing::Child start_broker() {
    // Both streams go to the null device; the 60 s sleep outlasts the stop, so the process can be
    // checked as still running afterwards.
    return zorla::testing::Child({"/bin/sleep", "60"}, {.input = zorla::testing::ChildStream::null_device(),
                                                       .output = zorla::testing::ChildStream::null_device()});
}

TEST(OwnedBridgeShutdown, AStopThatIsRefusedOrNotFinishedKillsNothingAndKeepsTheRecords) {
    // Written to the ownership control record; it must reach the shutdown header, yet never appear
    // in the error output.
    const std::string token(64, 'a');
    enum class Reply { refused, not_json, unproven, drained };
    for (const Reply reply : {Reply::refused, Reply::not_json, Reply::unproven, Reply::drained}) {
        ZorlaProgram zorla;
        zorla::testing::Child broker = start_broker();
        const std::string pid = std::to_string(broker.pid());
        // Shared by the health answer, the drained reply and the expected shutdown body; the pid
        // is the broker's real pid.
        const std::string identity =
            R"("brokerId":"broker-1","pid":)" + pid + R"(,"startedAt":"2026-01-01T00:00:00.000Z")";
        // The health answer claims this state directory, so the bridge passes as this directory's
        // own and the stop goes on to ask it to shut down.
        const std::string health = R"({"success":true,"service":"varnholt-zorla-bridge","ownership":1,"stateDir":")" +
                                   zorla.state().string() + "\"," + identity + "}";
        // Refused outright, an answer that is not JSON, a proof whose pid is
        // text, or "drained" while its listener keeps answering; with what
        // the stop says of each.
        struct Case {
            Script shutdown;
            std::string said;
        };
        // The lambda picks the reply and the words the stop must print for it; drained leaves the
        // switch and uses the return after it.
        const Case c = [&]() -> Case {
            switch (reply) {
            case Reply::refused:
                return {answer(403, "{}"),
                        "Zorla did not authorize or finish its service drain; no process was force-stopped"};
            case Reply::not_json: return {answer(200, "drained"), "expected value at line 1 column 1"};
            case Reply::unproven:
                // The pid is quoted, a string instead of a number, so the proof does not match the
                // broker.
                return {answer(200, R"({"success":true,"drained":true,"brokerId":"broker-1","pid":")" + pid +
                                        R"(","startedAt":"2026-01-01T00:00:00.000Z"})"),
                        "Zorla did not prove that this service finished draining"};
            case Reply::drained: break;
            }
            // A correct drained reply, but the fake keeps answering afterwards, so the stop finds
            // the listener still up.
            return {answer(200, R"({"success":true,"drained":true,)" + identity + "}"),
                    "Zorla's listener did not stop, or another service replaced it; records were preserved"};
        }();
        // Routes by target; any other path gets 404.
        FakeHttpServer bridge([&](const SeenRequest& request) {
            if (request.target == "/api/health") return answer(200, health);
            if (request.target == "/api/shutdown") return c.shutdown;
            return answer(404, "{}");
        });
        // Points the tool at the fake bridge.
        zorla.m_web = bridge.port();
        write_file(zorla.state() / "ownership-control.json",
                   R"({"version":1,"brokerId":"broker-1","token":")" + token + "\"}");
        // The record names the broker's pid and the fake's port; it is compared byte for byte
        // after the stop.
        const std::string web_record = R"({"pid":)" + std::to_string(broker.pid()) +
                                       R"(,"host":"127.0.0.1","port":)" + std::to_string(bridge.port()) +
                                       R"(,"url":"x","serverPath":"x","dev":false,"startedAt":"x"})" + "\n";
        write_file(zorla.state() / "web-server.json", web_record);

        const auto stop = zorla.run({"stop"});
        SCOPED_TRACE(c.said);
        EXPECT_EQ(stop.exit_code, 1);
        EXPECT_NE(stop.err.find(c.said), std::string::npos) << stop.err;
        // No stopped line may be printed when the drain is not proven.
        EXPECT_EQ(stop.out.find("stopped at"), std::string::npos) << stop.out;
        EXPECT_EQ(stop.err.find(token), std::string::npos);
        // A zero wait returns no value while the broker still runs, so the stop signalled nothing.
        EXPECT_FALSE(broker.wait(std::chrono::milliseconds(0)).has_value());
        EXPECT_EQ(read_file(zorla.state() / "web-server.json"), web_record);

        const auto asked = bridge.requests_to("/api/shutdown");
        // Exactly one shutdown request: the stop does not retry.
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].header("x-zorla-ownership-control"), token);
        // The body is the identity fields followed by "version":1.
        EXPECT_EQ(asked[0].body, "{" + identity + ",\"version\":1}");
    }
}

}  // namespace
}  // namespace zorla::cli
