/*
 * Checks the release-record readers and writers by reading JSON text, writing the value back in
 * compact form and comparing the result, or the "error: " line, with an exact expected string. The
 * helpers `through` and `listing` turn each read-then-write pair into one string-to-string
 * function, so every case is a table row of input and expected text that a single loop runs. The
 * cases cover the keyed-object form and the positional-array form of each record, required and
 * optional fields, duplicate and foreign keys, integer ranges, trailing input, and the line and
 * column that each error carries.
 */
#include "records/release_feed.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace zorla::records {
namespace {

// One table row. It holds the input text and either its compact rewrite or the full error line
// expected for it. Both point at string literals, which outlive the loop that reads them.
struct Case {
    const char* input;
    const char* expected;
};

/// Reads `input` with the named reader and writes the value back compact
/// with the named writer; "error: " and the full error text on a failure.
template <class T>
std::string through(Result<T> (*read)(std::string_view), void (*write)(const T&, std::string&, json::Style),
                    std::string_view input) {
    // A failed read returns at once, so the writer never sees a partial value. to_string gives the
    // message followed by "at line L column C".
    auto value = read(input);
    if (!value.ok()) return "error: " + value.error().to_string();
    std::string out;
    // Every expected string in this file is compact, so no whitespace from the input survives into
    // the output.
    write(*value, out, json::Style::compact);
    return out;
}

// Reads a whole listing and writes each release compact inside brackets, separated by commas. A
// fault in any element fails the whole parse, so only the error line comes back.
std::string listing(std::string_view input) {
    auto releases = parse_github_releases(input);
    if (!releases.ok()) return "error: " + releases.error().to_string();
    std::string out = "[";
    for (const auto& release : *releases) {
        // out holds only "[" until the first release is written, so size() > 1 means a comma is
        // needed. Two releases give "[{...},{...}]".
        if (out.size() > 1) out += ',';
        serialize_github_release(release, out, json::Style::compact);
    }
    // An empty listing yields "[]", which matches the first two listing rows.
    return out + "]";
}

// Each wrapper binds `through` to one reader and writer pair, so a test table can call a plain
// string-to-string function.
std::string release(std::string_view input) {
    return through(&deserialize_github_release, &serialize_github_release, input);
}
std::string github_asset(std::string_view input) {
    return through(&deserialize_github_asset, &serialize_github_asset, input);
}
// The manifest is read here with parse_release_feed. WholeDocumentReaderMatchesTheManifestParser
// compares deserialize_release_feed against it.
std::string feed(std::string_view input) { return through(&parse_release_feed, &serialize_release_feed, input); }
std::string asset(std::string_view input) {
    return through(&deserialize_release_asset, &serialize_release_asset, input);
}

// The shape of a real listing answer: many keys the reader does not know,
// with values of every JSON type, spread over several lines.
constexpr const char* k_listing = R"([
  {"url":"https://h/r/2","id":2,"tag_name":"v0.2.0-canary.1","html_url":"https://h/r/v0.2.0-canary.1","draft":false,"prerelease":true,"published_at":null,"author":{"login":"bot","site_admin":false},"assets":[],"reactions":[1,[2,{"x":null}]],"body":null},
  {"tag_name":"v0.1.27","html_url":"https://h/r/v0.1.27","draft":false,"prerelease":false,"published_at":"2025-01-02T03:04:05Z","body":"Fixes \"quotes\"\nand lines","assets":[{"name":"checksums.txt","browser_download_url":"https://h/d/v0.1.27/checksums.txt","size":120,"content_type":"text/plain","uploader":{"id":7},"download_count":3.5,"label":null}]}
]
)";

// The writer emits only the known fields, in a fixed order. Foreign keys such as url, id, author,
// reactions, content_type, uploader, download_count and label disappear, whatever their type: a
// float, a nested array or an object. A null published_at or body stays null, and the escaped
// quotes and newline in body are written back escaped.
TEST(GithubReleases, ListingReadsInOrderWithForeignKeysSkipped) {
    EXPECT_EQ(listing(k_listing),
              R"([{"tag_name":"v0.2.0-canary.1","html_url":"https://h/r/v0.2.0-canary.1","draft":false,"prerelease":true,"published_at":null,"body":null,"assets":[]},)"
              R"({"tag_name":"v0.1.27","html_url":"https://h/r/v0.1.27","draft":false,"prerelease":false,"published_at":"2025-01-02T03:04:05Z","body":"Fixes \"quotes\"\nand lines","assets":[{"name":"checksums.txt","browser_download_url":"https://h/d/v0.1.27/checksums.txt","size":120}]}])");
}

// Only a top-level array is accepted. Surrounding whitespace is fine, but a second value, a
// trailing comma or a non-object element fails. In the two-element row the second line is 62
// characters, and column 62 is its closing brace, where the missing draft is noticed.
TEST(GithubReleases, ListingShapeAndFirstFaultFailsAll) {
    const Case cases[] = {
        {"[]", "[]"},
        {" \n[ ]\n\n", "[]"},
        {"", "error: EOF while parsing a value at line 1 column 0"},
        {R"({"tag_name":"v1"})", "error: invalid type: map, expected a sequence at line 1 column 0"},
        {"null", "error: invalid type: null, expected a sequence at line 1 column 4"},
        {"[] []", "error: trailing characters at line 1 column 4"},
        {"[1]", "error: invalid type: integer `1`, expected struct GithubRelease at line 1 column 2"},
        // A good element followed by a broken one: nothing of the listing is returned.
        {R"([{"tag_name":"a","html_url":"h","draft":false,"prerelease":false,"assets":[]},)"
         "\n"
         R"({"tag_name":"b","html_url":"h","prerelease":false,"assets":[]}])",
         "error: missing field `draft` at line 2 column 62"},
        {R"([{"tag_name":"a","html_url":"h","draft":false,"prerelease":false,"assets":[]},])",
         "error: trailing comma at line 1 column 79"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(listing(c.input), c.expected) << c.input;
    }
}

// The fields are tag_name, html_url, draft, prerelease, published_at, body and assets, in that
// order. A missing field is reported at the closing brace, once the whole object is read; the
// first row is 61 characters long, hence column 61. A type error points at the last character of
// the bad value: {"tag_name":null is 16 characters, so its error is at column 16. An integer 0 or
// the string "false" is not taken as a boolean.
TEST(GithubRelease, EveryFieldButPublishedAtAndBodyIsRequired) {
    const Case cases[] = {
        {R"({"html_url":"h","draft":false,"prerelease":false,"assets":[]})",
         "error: missing field `tag_name` at line 1 column 61"},
        {R"({"tag_name":"t","draft":false,"prerelease":false,"assets":[]})",
         "error: missing field `html_url` at line 1 column 61"},
        {R"({"tag_name":"t","html_url":"h","prerelease":false,"assets":[]})",
         "error: missing field `draft` at line 1 column 62"},
        {R"({"tag_name":"t","html_url":"h","draft":true,"assets":[]})",
         "error: missing field `prerelease` at line 1 column 56"},
        {R"({"tag_name":"t","html_url":"h","draft":true,"prerelease":true})",
         "error: missing field `assets` at line 1 column 62"},
        // The first missing field in declaration order is named, whatever the text order.
        {R"({"assets":[],"published_at":"p"})", "error: missing field `tag_name` at line 1 column 32"},
        {R"({"tag_name":null,"html_url":"h","draft":false,"prerelease":false,"assets":[]})",
         "error: invalid type: null, expected a string at line 1 column 16"},
        {R"({"tag_name":"t","html_url":"h","draft":null,"prerelease":false,"assets":[]})",
         "error: invalid type: null, expected a boolean at line 1 column 43"},
        {R"({"tag_name":"t","html_url":"h","draft":0,"prerelease":false,"assets":[]})",
         "error: invalid type: integer `0`, expected a boolean at line 1 column 40"},
        {R"({"tag_name":"t","html_url":"h","draft":false,"prerelease":"false","assets":[]})",
         "error: invalid type: string \"false\", expected a boolean at line 1 column 65"},
        {R"({"tag_name":"t","html_url":"h","draft":false,"prerelease":false,"assets":null})",
         "error: invalid type: null, expected a sequence at line 1 column 77"},
        {R"({"tag_name":"t","html_url":"h","draft":false,"prerelease":false,"assets":{}})",
         "error: invalid type: map, expected a sequence at line 1 column 73"},
        {"7", "error: invalid type: integer `7`, expected struct GithubRelease at line 1 column 1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(release(c.input), c.expected) << c.input;
    }
}

// A null or missing published_at or body becomes an empty optional and is written back as null. An
// empty string stays a present, empty body. A key given twice fails even when one of the values is
// null, and the error is placed just after the repeated key: {"body":null,"body" is 19 characters.
// A type error in published_at is reported before any missing field.
TEST(GithubRelease, PublishedAtAndBodyAreAbsentWhenMissingOrNull) {
    const Case cases[] = {
        {R"({"tag_name":"t","html_url":"h","draft":true,"prerelease":false,"assets":[]})",
         R"({"tag_name":"t","html_url":"h","draft":true,"prerelease":false,"published_at":null,"body":null,"assets":[]})"},
        {R"({"published_at":null,"body":null,"tag_name":"t","html_url":"h","draft":true,"prerelease":false,"assets":[]})",
         R"({"tag_name":"t","html_url":"h","draft":true,"prerelease":false,"published_at":null,"body":null,"assets":[]})"},
        {R"({"tag_name":"t","html_url":"h","draft":false,"prerelease":false,"body":"","assets":[]})",
         R"({"tag_name":"t","html_url":"h","draft":false,"prerelease":false,"published_at":null,"body":"","assets":[]})"},
        {R"({"body":null,"body":"text"})", "error: duplicate field `body` at line 1 column 19"},
        {R"({"body":"text","body":null})", "error: duplicate field `body` at line 1 column 21"},
        {R"({"published_at":1})", "error: invalid type: integer `1`, expected a string at line 1 column 17"},
        // Keys are matched exactly: these are foreign keys, skipped.
        {R"({"tag_name":"t","Tag_Name":"x","html_url":"h","draft":false,"prerelease":false,"Body":"b","tag_name ":1,"assets":[]})",
         R"({"tag_name":"t","html_url":"h","draft":false,"prerelease":false,"published_at":null,"body":null,"assets":[]})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(release(c.input), c.expected) << c.input;
    }
}

// The array form is positional, in the same seven-field order, and assets inside it may also be
// positional. A shorter array fails with its length at the closing bracket. An eighth element
// counts as trailing characters at its first character: in the row with an extra null, that
// character is column 34.
TEST(GithubRelease, SequenceFormNeedsAllSevenElements) {
    const Case cases[] = {
        {R"(["t","h",false,true,null,null,[]])",
         R"({"tag_name":"t","html_url":"h","draft":false,"prerelease":true,"published_at":null,"body":null,"assets":[]})"},
        {R"(["t","h",false,true,"p","b",[["a","u",5]]])",
         R"({"tag_name":"t","html_url":"h","draft":false,"prerelease":true,"published_at":"p","body":"b","assets":[{"name":"a","browser_download_url":"u","size":5}]})"},
        {R"(["t","h",false,true,null,null])",
         "error: invalid length 6, expected struct GithubRelease with 7 elements at line 1 column 30"},
        {R"(["t","h",false,true])",
         "error: invalid length 4, expected struct GithubRelease with 7 elements at line 1 column 20"},
        {"[]", "error: invalid length 0, expected struct GithubRelease with 7 elements at line 1 column 2"},
        {R"(["t","h",false,true,null,null,[],null])", "error: trailing characters at line 1 column 34"},
        {R"(["t","h",false,true,null,null,[],])", "error: trailing comma at line 1 column 34"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(release(c.input), c.expected) << c.input;
    }
}

TEST(GithubRelease, LongBodyIsReadWhole) {
    // 4001 two-byte characters: the reader does not cut; the update check does.
    std::string body;
    // Each pass adds two bytes, so body is 8002 bytes long.
    for (int i = 0; i < 4001; ++i) body += "\xC3\xA9";
    const std::string document =
        R"({"tag_name":"t","html_url":"h","draft":false,"prerelease":false,"body":")" + body + R"(","assets":[]})";
    // The reader is called directly rather than through `through`, so the test checks the stored
    // optional and not a rewritten string.
    auto value = deserialize_github_release(document);
    ASSERT_TRUE(value.ok()) << value.error().to_string();
    ASSERT_TRUE(value->body.has_value());
    // Byte-for-byte equality shows that nothing was cut and no multi-byte sequence was altered.
    EXPECT_EQ(*value->body, body);
}

// size is read as u64. The maximum, 18446744073709551615, passes, and a negative integer is an
// invalid value. 1.5 and 18446744073709551616 are both reported as floating point, the second
// because one past the maximum no longer reads as an integer. Strings and null are not converted.
// "Name" with a capital does not count as name.
TEST(GithubAsset, FieldsAndIntegerRange) {
    const Case cases[] = {
        {R"({"name":"n","browser_download_url":"u","size":18446744073709551615,"state":"uploaded"})",
         R"({"name":"n","browser_download_url":"u","size":18446744073709551615})"},
        {R"(["n","u",0])", R"({"name":"n","browser_download_url":"u","size":0})"},
        {R"({"Name":"n","browser_download_url":"u","size":1})", "error: missing field `name` at line 1 column 48"},
        {R"({"name":"n","size":1})", "error: missing field `browser_download_url` at line 1 column 21"},
        {R"({"name":"n","browser_download_url":"u"})", "error: missing field `size` at line 1 column 39"},
        {R"({"name":"n","browser_download_url":"u","size":-1})",
         "error: invalid value: integer `-1`, expected u64 at line 1 column 48"},
        {R"({"name":"n","browser_download_url":"u","size":1.5})",
         "error: invalid type: floating point `1.5`, expected u64 at line 1 column 49"},
        {R"({"name":"n","browser_download_url":"u","size":18446744073709551616})",
         "error: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 66"},
        {R"({"name":"n","browser_download_url":"u","size":"120"})",
         "error: invalid type: string \"120\", expected u64 at line 1 column 51"},
        {R"({"name":"n","browser_download_url":"u","size":null})",
         "error: invalid type: null, expected u64 at line 1 column 50"},
        {R"(["n","u"])", "error: invalid length 2, expected struct GithubAsset with 3 elements at line 1 column 9"},
        {R"("n")", "error: invalid type: string \"n\", expected struct GithubAsset at line 1 column 3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(github_asset(c.input), c.expected) << c.input;
    }
}

// The manifest reader checks only type and presence. schemaVersion is a u32 up to 4294967295, any
// string passes for the other text fields, and foreign keys such as signature and extra are
// skipped however deeply nested. 1e0 is floating point even though its value is whole.
// SchemaVersion is a foreign key and does not count toward the duplicate, so the third key
// triggers the error at column 52.
TEST(Feed, ReadsTheManifestAndChecksOnlyItsShape) {
    const Case cases[] = {
        {"{\"schemaVersion\":1,\"channel\":\"stable\",\"version\":\"0.1.27\",\"releaseUrl\":\"https://h/r\","
         "\"releasedAt\":\"2025-01-02\",\"notes\":\"n\",\"assets\":[{\"os\":\"linux\",\"arch\":\"x64\",\"name\":\"z.deb\","
         "\"url\":\"https://h/z.deb\",\"sha256\":\"ab\",\"bytes\":42,\"signature\":{\"k\":[1]}}],\"extra\":[[[]]]}\n",
         R"({"schemaVersion":1,"channel":"stable","version":"0.1.27","releaseUrl":"https://h/r","releasedAt":"2025-01-02","notes":"n","assets":[{"os":"linux","arch":"x64","name":"z.deb","url":"https://h/z.deb","sha256":"ab","bytes":42}]})"},
        // Values are not judged here: schema 0, any channel, an empty version.
        {R"({"schemaVersion":0,"channel":"nightly","version":"","releaseUrl":"","releasedAt":"","notes":"","assets":[]})",
         R"({"schemaVersion":0,"channel":"nightly","version":"","releaseUrl":"","releasedAt":"","notes":"","assets":[]})"},
        {R"({"schemaVersion":4294967295,"channel":"c","version":"v","releaseUrl":"r","releasedAt":"t","notes":"n","assets":[]})",
         R"({"schemaVersion":4294967295,"channel":"c","version":"v","releaseUrl":"r","releasedAt":"t","notes":"n","assets":[]})"},
        {R"({"schemaVersion":4294967296})",
         "error: invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
        {R"({"schemaVersion":-1})", "error: invalid value: integer `-1`, expected u32 at line 1 column 19"},
        {R"({"schemaVersion":1e0})", "error: invalid type: floating point `1.0`, expected u32 at line 1 column 20"},
        {R"({"schemaVersion":"1"})", "error: invalid type: string \"1\", expected u32 at line 1 column 20"},
        {R"({"schemaVersion":1,"channel":"c","version":"v","releaseUrl":"r","releasedAt":"t","notes":null,"assets":[]})",
         "error: invalid type: null, expected a string at line 1 column 93"},
        {R"({"schemaVersion":1,"channel":"c","version":"v","releaseUrl":"r","releasedAt":"t","assets":[]})",
         "error: missing field `notes` at line 1 column 93"},
        {R"({"channel":"c"})", "error: missing field `schemaVersion` at line 1 column 15"},
        {R"({"schemaVersion":1,"channel":"c","version":"v","releaseUrl":"r","releasedAt":"t","notes":"n","assets":null})",
         "error: invalid type: null, expected a sequence at line 1 column 106"},
        {R"({"schemaVersion":1,"SchemaVersion":2,"schemaVersion":3})",
         "error: duplicate field `schemaVersion` at line 1 column 52"},
        {R"([1,"c","v","r","t","n",[]])",
         R"({"schemaVersion":1,"channel":"c","version":"v","releaseUrl":"r","releasedAt":"t","notes":"n","assets":[]})"},
        {R"([1,"c","v","r","t","n"])", "error: invalid length 6, expected struct Feed with 7 elements at line 1 column 23"},
        {"[]", "error: invalid length 0, expected struct Feed with 7 elements at line 1 column 2"},
        {R"({"schemaVersion":1,"channel":"c","version":"v","releaseUrl":"r","releasedAt":"t","notes":"n","assets":[]} x)",
         "error: trailing characters at line 1 column 107"},
        {"false", "error: invalid type: boolean `false`, expected struct Feed at line 1 column 5"},
        {"   ", "error: EOF while parsing a value at line 1 column 3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(feed(c.input), c.expected) << c.input;
    }
}

// Both manifest readers must give the same string for the same text. The asset here uses the
// six-element positional form, which the writer turns into the keyed object.
TEST(Feed, WholeDocumentReaderMatchesTheManifestParser) {
    const char* text =
        R"({"schemaVersion":1,"channel":"beta","version":"0.2.0","releaseUrl":"r","releasedAt":"t","notes":"n","assets":[["mac","arm64","z.dmg","u","ff",9]]})";
    EXPECT_EQ(through(&deserialize_release_feed, &serialize_release_feed, text), feed(text));
    EXPECT_EQ(feed(text),
              R"({"schemaVersion":1,"channel":"beta","version":"0.2.0","releaseUrl":"r","releasedAt":"t","notes":"n","assets":[{"os":"mac","arch":"arm64","name":"z.dmg","url":"u","sha256":"ff","bytes":9}]})");
}

// Release assets need all six fields, os, arch, name, url, sha256 and bytes, with bytes read as
// u64. [[]] fails on its first field's type before any length is checked, so the error is a type
// error and not a length error.
TEST(Asset, EveryFieldIsRequired) {
    const Case cases[] = {
        {R"(["linux","x64","z.deb","u","ab",18446744073709551615])",
         R"({"os":"linux","arch":"x64","name":"z.deb","url":"u","sha256":"ab","bytes":18446744073709551615})"},
        {R"(["linux","x64","z.deb","u","ab"])",
         "error: invalid length 5, expected struct Asset with 6 elements at line 1 column 32"},
        {R"(["linux","x64","z.deb","u","ab",1,2])", "error: trailing characters at line 1 column 35"},
        {R"({"os":"linux","arch":"x64","name":"z.deb","url":"u","bytes":1})",
         "error: missing field `sha256` at line 1 column 62"},
        {R"({"os":"linux","arch":"x64","name":"z.deb","url":"u","sha256":"ab","bytes":-1})",
         "error: invalid value: integer `-1`, expected u64 at line 1 column 76"},
        {R"({"os":"linux","arch":"x64","name":"z.deb","url":"u","sha256":null,"bytes":1})",
         "error: invalid type: null, expected a string at line 1 column 65"},
        {"[[]]", "error: invalid type: sequence, expected a string at line 1 column 1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(asset(c.input), c.expected) << c.input;
    }
}

}  // namespace
}  // namespace zorla::records
