/*
 * Checks the install module's update records: parsing checksum-list text into a map from file name
 * to digest, and the JSON form of an update-check snapshot in compact and pretty styles. The
 * failed_snapshot helper gives the base value that each snapshot test serializes as is or edits
 * first, and the round trips compare the parsed result against it. The write tests point a state
 * layout at a temporary root, write a snapshot to its update file and compare the bytes with the
 * serializer's pretty output plus a line feed. A last test checks how release errors are kinded
 * and worded.
 */
#include "install/update_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/record_testing.hpp"
#include "support/temp_dir.hpp"
#include "version.hpp"

namespace zorla::install {
namespace {

// Sixty-four lowercase hex digits, the length an accepted digest must have; the cases below make
// too-short and too-long digests by trimming or appending one character.
const std::string k_digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The same digits in upper case; rows using it expect k_digest back, which shows the parser lowers
// digests.
const std::string k_upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

// One table row: a label printed on failure, the input text and the map the parser must return.
struct ChecksumCase {
    std::string label;
    std::string text;
    ChecksumMap expected;
};

TEST(ParseChecksums, ReadsDigestsOfWellFormedLinesOnly) {
    // From the rows, a line is read only when its digest has exactly 64 hex digits and is set
    // apart from the name by spaces or a tab. Leading stars are dropped from the name, and
    // trailing words and a carriage return are ignored. Other lines are skipped without failing
    // the parse. A repeated name keeps the later line, so "later line wins" expects 63 digits of
    // k_digest then a 0, lowered from k_upper.
    const std::vector<ChecksumCase> cases = {
        {"binary marker", k_digest + " *Name.msi\n", {{"Name.msi", k_digest}}},
        {"two spaces and more words", k_digest + "  Name.msi extra words\n", {{"Name.msi", k_digest}}},
        {"capital digest kept in lower case", k_upper + " Name.msi", {{"Name.msi", k_digest}}},
        {"crlf and tab", k_digest + "\tName.msi\r\n", {{"Name.msi", k_digest}}},
        {"several stars", k_digest + " **a.deb", {{"a.deb", k_digest}}},
        {"63 digits", k_digest.substr(1) + " Name.msi\n", {}},
        {"65 digits", k_digest + "0 Name.msi\n", {}},
        {"not hexadecimal", "g" + k_digest.substr(1) + " Name.msi\n", {}},
        {"one word", k_digest + "\n", {}},
        {"empty text", "", {}},
        {"later line wins",
         k_digest + " Name.msi\n" + k_upper.substr(0, 63) + "0 Name.msi\n",
         {{"Name.msi", k_digest.substr(0, 63) + "0"}}},
        {"names keep their case",
         k_digest + " name.msi\n" + k_upper + " Name.msi\n",
         {{"Name.msi", k_digest}, {"name.msi", k_digest}}},
        {"bad lines between good ones",
         "junk\n\n" + k_digest + " a.dmg\nshort b.dmg\n" + k_upper + " c.dmg",
         {{"a.dmg", k_digest}, {"c.dmg", k_digest}}},
    };
    for (const auto& c : cases) {
        // The label tells which row failed, since the loop otherwise reports only the two maps.
        EXPECT_EQ(parse_checksums(c.text), c.expected) << c.label;
    }
    // Names are keys as written: a file parsed as Name.msi is not found under name.msi.
    EXPECT_FALSE(parse_checksums(k_digest + " Name.msi").contains("name.msi"));
}

// Base value for a failed check: no latest version, no download members, an empty manifest URL and
// an error text. Tests copy and change it rather than build their own.
UpdateSnapshot failed_snapshot() {
    UpdateSnapshot snapshot;
    snapshot.success = false;
    snapshot.checked_at = "unix-ms:1700000000000";
    snapshot.channel = "stable";
    snapshot.client_type = "zorla";
    snapshot.surface = "zorla-daemon";
    snapshot.device_id = "device-1";
    snapshot.current_version = ZORLA_VERSION;
    snapshot.update_available = false;
    snapshot.manifest_url = "";
    snapshot.error = "Invalid Zorla API origin: empty host";
    snapshot.source = "zorla-api";
    return snapshot;
}

TEST(UpdateSnapshotRecord, FailedCheckWritesAllMembersWithNulls) {
    std::string compact;
    serialize_update_snapshot(failed_snapshot(), compact, json::Style::compact);
    // Compact output has no spaces and writes every member in a fixed order. Unset optional
    // members are written as null, not left out, while the empty manifest URL stays an empty
    // string, distinct from null.
    EXPECT_EQ(compact,
              R"({"success":false,"checkedAt":"unix-ms:1700000000000","channel":"stable","clientType":"zorla",)"
              R"("surface":"zorla-daemon","deviceId":"device-1","currentVersion":")" ZORLA_VERSION R"(",)"
              R"("latestAllowedVersion":null,"updateAvailable":false,"manifestUrl":"",)"
              R"("error":"Invalid Zorla API origin: empty host","source":"zorla-api","releaseUrl":null,)"
              R"("downloadUrl":null,"downloadName":null,"downloadSha256":null,"notes":null})");

    // Reading the text back must give a value equal to the original, so each null turns back into
    // an unset member.
    auto back = deserialize_update_snapshot(compact);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, failed_snapshot());
}

TEST(UpdateSnapshotRecord, SuccessfulCheckInPrettyForm) {
    UpdateSnapshot snapshot = failed_snapshot();
    snapshot.success = true;
    // With the error cleared it serializes as null, while every other optional member now has a
    // value.
    snapshot.error.reset();
    snapshot.latest_allowed_version = "0.1.27";
    snapshot.update_available = true;
    snapshot.manifest_url = "https://api.example/v1/releases/stable/manifest";
    snapshot.release_url = "https://github.com/varnholtai/zorla/releases/tag/v0.1.27";
    snapshot.download_url = "https://github.com/d/x.deb";
    snapshot.download_name = "x.deb";
    snapshot.download_sha256 = k_digest;
    snapshot.notes = "Fixes";
    std::string pretty;
    serialize_update_snapshot(snapshot, pretty, json::Style::pretty);
    // Pretty form indents by two spaces, puts a space after each colon, keeps the compact member
    // order and has no line feed after the closing brace.
    EXPECT_EQ(pretty, "{\n"
                      "  \"success\": true,\n"
                      "  \"checkedAt\": \"unix-ms:1700000000000\",\n"
                      "  \"channel\": \"stable\",\n"
                      "  \"clientType\": \"zorla\",\n"
                      "  \"surface\": \"zorla-daemon\",\n"
                      "  \"deviceId\": \"device-1\",\n"
                      "  \"currentVersion\": \"" ZORLA_VERSION "\",\n"
                      "  \"latestAllowedVersion\": \"0.1.27\",\n"
                      "  \"updateAvailable\": true,\n"
                      "  \"manifestUrl\": \"https://api.example/v1/releases/stable/manifest\",\n"
                      "  \"error\": null,\n"
                      "  \"source\": \"zorla-api\",\n"
                      "  \"releaseUrl\": \"https://github.com/varnholtai/zorla/releases/tag/v0.1.27\",\n"
                      "  \"downloadUrl\": \"https://github.com/d/x.deb\",\n"
                      "  \"downloadName\": \"x.deb\",\n"
                      "  \"downloadSha256\": \"" + k_digest + "\",\n"
                      "  \"notes\": \"Fixes\"\n"
                      "}");
}

TEST(UpdateSnapshotRecord, ReaderRequiresTheCoreMembersOnly) {
    // Holds only the members the reader insists on; latestAllowedVersion, error, source and the
    // download members are absent.
    const std::string core = R"({"success":false,"checkedAt":"c","channel":"beta","clientType":"zorla",)"
                             R"("surface":"zorla-daemon","deviceId":"d","currentVersion":")" ZORLA_VERSION R"(",)"
                             R"("updateAvailable":false,"manifestUrl":"m"})";
    // Absent optional members come back as null, but the absent source comes back as an empty
    // string, so source defaults to empty rather than to unset.
    EXPECT_EQ(testing::round_trip<UpdateSnapshot>(core),
              R"({"success":false,"checkedAt":"c","channel":"beta","clientType":"zorla","surface":"zorla-daemon",)"
              R"("deviceId":"d","currentVersion":")" ZORLA_VERSION
              R"(","latestAllowedVersion":null,"updateAvailable":false,)"
              R"("manifestUrl":"m","error":null,"source":"","releaseUrl":null,"downloadUrl":null,)"
              R"("downloadName":null,"downloadSha256":null,"notes":null})");
    // Without manifestUrl the read fails, and round_trip returns the error text, which names the
    // field and a position in the input.
    EXPECT_EQ(testing::round_trip<UpdateSnapshot>(
                  R"({"success":false,"checkedAt":"c","channel":"beta","clientType":"zorla",)"
                  R"("surface":"zorla-daemon","deviceId":"d","currentVersion":")" ZORLA_VERSION
                  R"(","updateAvailable":false})"),
              "error: missing field `manifestUrl` at line 1 column 161");
}

TEST(WriteUpdateSnapshot, WritesPrettyJsonAndLineFeedInTheStateRoot) {
    testing::TempDir dir;
    // The state folder does not exist yet, so the write itself must create it.
    const auto layout = state::state_layout_for_root(dir / "state");
    ASSERT_TRUE(write_update_snapshot(layout, failed_snapshot()).ok());
    std::string expected;
    serialize_update_snapshot(failed_snapshot(), expected, json::Style::pretty);
    // The file holds exactly the pretty serialization followed by one line feed.
    EXPECT_EQ(testing::read_file(layout.update_file), expected + "\n");

    // A second, shorter snapshot replaces the whole file.
    UpdateSnapshot shorter = failed_snapshot();
    shorter.error = "x";
    ASSERT_TRUE(write_update_snapshot(layout, shorter).ok());
    // Cleared so the comparison holds only the second serialization.
    expected.clear();
    serialize_update_snapshot(shorter, expected, json::Style::pretty);
    EXPECT_EQ(testing::read_file(layout.update_file), expected + "\n");
}

TEST(WriteUpdateSnapshot, ReportsTheFolderItCannotCreate) {
    testing::TempDir dir;
    // A plain file where a folder is needed makes creating the state root beneath it fail.
    testing::write_file(dir / "blocker", "file");
    const auto layout = state::state_layout_for_root(dir / "blocker" / "state");
    auto written = write_update_snapshot(layout, failed_snapshot());
    ASSERT_FALSE(written.ok());
    // The last context names the step and the folder that could not be made, which is the state
    // root, not the blocking file.
    EXPECT_EQ(written.error().contexts().back(), "create " + (dir / "blocker" / "state").string());
}

TEST(ReleaseErrors, UnavailableIsAKindNotAText) {
    // Unavailability is known by error kind: a plain message with the same text does not count as
    // unavailable.
    EXPECT_TRUE(is_unavailable(unavailable_error()));
    EXPECT_EQ(unavailable_error().to_string(), "Zorla's release service is temporarily unavailable");
    EXPECT_FALSE(is_unavailable(Error::message("Zorla's release service is temporarily unavailable")));

    // Its message puts the added context before the JSON error text, then the given line and
    // column.
    const DiscoveryError failure{"zorla-api", "", Error::json("missing field `assets`", 1, 9)
                                                      .context("Invalid Zorla release metadata")};
    EXPECT_EQ(failure.message(), "Invalid Zorla release metadata: missing field `assets` at line 1 column 9");
}

}  // namespace
}  // namespace zorla::install
