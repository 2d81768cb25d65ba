// `tray.json` as written (pretty, one line feed) and as read.

#include "cli/tray_record.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/client_record_catalog.hpp"

namespace zorla::cli {
namespace {

using testing::client_probe_output;

// The pretty form of a record, plus the single line feed the file ends with, must read back and
// print again byte for byte.
TEST(TrayRecordFile, WhatIsWrittenReadsBack) {
    // The members print in the order pid, host, daemon port, open URL, start time.
    const TrayRecord record{4321, "127.0.0.1", 19821, "http://127.0.0.1:19821", "unix-ms:1700000000000"};
    const std::string file = json::to_pretty(record) + "\n";
    EXPECT_EQ(file,
              "{\n"
              "  \"pid\": 4321,\n"
              "  \"host\": \"127.0.0.1\",\n"
              "  \"daemonPort\": 19821,\n"
              "  \"openUrl\": \"http://127.0.0.1:19821\",\n"
              "  \"startedAt\": \"unix-ms:1700000000000\"\n"
              "}\n");
    // The trailing line feed does not make the read fail.
    auto read = parse_tray_record_json(file);
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    EXPECT_EQ(json::to_pretty(*read) + "\n", file);
}

// Every member must be present in the object form. In the array form exactly five elements, in
// member order, are needed and then print as the compact object. The error columns are the text
// lengths: column 27 for the 27-character object and column 13 for the 13-character array.
TEST(TrayRecordFile, EveryMemberIsRequired) {
    EXPECT_EQ(client_probe_output("tray-record", R"({"host":"h","daemonPort":1})"),
              "error: missing field `pid` at line 1 column 27");
    EXPECT_EQ(client_probe_output("tray-record", R"([1,"h",2,"u"])"),
              "error: invalid length 4, expected struct TrayRecord with 5 elements at line 1 column 13");
    EXPECT_EQ(client_probe_output("tray-record", R"([1,"h",2,"u","s"])"),
              R"({"pid":1,"host":"h","daemonPort":2,"openUrl":"u","startedAt":"s"})");
}

}  // namespace
}  // namespace zorla::cli
