/*
 * Tests the ownership records (receipt, actor, owner, pointer and ownership control) and two
 * checks, is_lowercase_uuid and ownership_control_token_matches. The readers check JSON types and
 * required keys but not what the values mean. Each case either round-trips through
 * round_trip<Receipt> or goes through a deserialize function and to_compact, with failures turned
 * into "error: " strings. Errors carry the same line-and-column wording as the other record
 * readers.
 */
#include "records/ownership.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/record_testing.hpp"

namespace zorla::records {
namespace {

using testing::round_trip;

// One table row: the input text and the exact string expected back.
struct Case {
    std::string input;
    std::string expected;
};

// The receipt is only ever read; writing it back merely shows what was read.
const std::string k_receipt =
    R"({"version":1,"state":"ready","generation":"123e4567-e89b-12d3-a456-426614174000","scopeKey":"k",)"
    R"("datasetId":"d","actor":{"issuer":"https://id.example","id":"u","email":"u@example.com"},)"
    R"("owner":{"kind":"user","issuer":"https://id.example","id":"u"},"canWrite":true,)"
    R"("credentialFingerprint":"f","expiresAt":"2030-01-01T00:00:00Z","dataRoot":"/s/owners/k/datasets/d/state",)"
    R"("appRoot":"/s/owners/k/datasets/d/app","workspaceRoot":"/s/owners/k/datasets/d/member-homes"})";

// Replaces only the first occurrence of from. A missing from fails the test and leaves the text
// unchanged. So replaced(k_receipt, "{", ...) changes only the receipt's opening brace, not the
// nested ones.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Error suffix for a one-line document whose error is reported at its last column, as a missing
// field found at the closing brace is.
std::string at_end_of(const std::string& document) {
    return " at line 1 column " + std::to_string(document.size());
}

TEST(Receipt, ReadsTypesOnlyAndLeavesValuesToTheResolver) {
    const std::string no_identities =
        R"({"version":1,"state":"ready","generation":"g","scopeKey":"k","datasetId":"d","actor":null,"canWrite":false,"credentialFingerprint":"f","expiresAt":"x","dataRoot":"a","appRoot":"b","workspaceRoot":"c"})";
    const std::string wrong_case = replaced(k_receipt, R"("version")", R"("Version")");
    // k_receipt is already in the writer's field order, so it comes back unchanged. version 2 and
    // an unparseable expiresAt still read. actor and owner may be null, and an absent owner is
    // written as null. Unknown keys are skipped however deeply nested, but must still be
    // well-formed JSON. Key matching is case-sensitive, so "Version" is unknown and version counts
    // as missing. Path fields report "path string" in type errors.
    const Case cases[] = {
        {k_receipt, k_receipt},
        // Values the resolver refuses still read.
        {replaced(replaced(k_receipt, R"("version":1)", R"("version":2)"), "2030-01-01T00:00:00Z", "tomorrow"),
         replaced(replaced(k_receipt, R"("version":1)", R"("version":2)"), "2030-01-01T00:00:00Z", "tomorrow")},
        {no_identities, replaced(no_identities, R"("actor":null,)", R"("actor":null,"owner":null,)")},
        {replaced(k_receipt, "{", R"({"extra":{"a":[1,{"b":[[[]]]}]},"more":[],)"), k_receipt},
        {wrong_case, "error: missing field `version`" + at_end_of(wrong_case)},
        {R"({"version":1,"state":"ready"})", "error: missing field `generation` at line 1 column 29"},
        {R"({"extra":[1,}})", "error: expected value at line 1 column 13"},
        {R"({"version":256})", "error: invalid value: integer `256`, expected u8 at line 1 column 14"},
        {R"({"version":-1})", "error: invalid value: integer `-1`, expected u8 at line 1 column 13"},
        {R"({"version":1.5})", "error: invalid type: floating point `1.5`, expected u8 at line 1 column 14"},
        {R"({"version":"1"})", "error: invalid type: string \"1\", expected u8 at line 1 column 14"},
        {R"({"canWrite":null})", "error: invalid type: null, expected a boolean at line 1 column 16"},
        {R"({"canWrite":1})", "error: invalid type: integer `1`, expected a boolean at line 1 column 13"},
        {R"({"expiresAt":null})", "error: invalid type: null, expected a string at line 1 column 17"},
        {R"({"dataRoot":1})", "error: invalid type: integer `1`, expected path string at line 1 column 13"},
        {R"({"actor":null,"actor":null})", "error: duplicate field `actor` at line 1 column 21"},
        // The identity slots: null, or a record in either form.
        {R"({"owner":"x"})", "error: invalid type: string \"x\", expected struct Owner at line 1 column 12"},
        {R"({"actor":nope})", "error: expected ident at line 1 column 11"},
        {R"({"owner":{"kind":"user","issuer":"i"}})", "error: missing field `id` at line 1 column 37"},
        {R"({"owner":[]})", "error: invalid length 0, expected struct Owner with 3 elements at line 1 column 11"},
        {R"({"actor":{"issuer":"i","id":"u","email":null}})",
         "error: invalid type: null, expected a string at line 1 column 44"},
        // The sequence form needs all 13 elements, the identities included.
        {R"([1,"ready","g","k","d",["i","u"],["team","i","o"],false,"f","e","/a","/b","/c"])",
         R"({"version":1,"state":"ready","generation":"g","scopeKey":"k","datasetId":"d","actor":{"issuer":"i","id":"u","email":""},"owner":{"kind":"team","issuer":"i","id":"o"},"canWrite":false,"credentialFingerprint":"f","expiresAt":"e","dataRoot":"/a","appRoot":"/b","workspaceRoot":"/c"})"},
        {R"([1,"ready","g","k","d",null,null,true,"f","e","/a","/b"])",
         "error: invalid length 12, expected struct Receipt with 13 elements at line 1 column 56"},
        {R"([1,"ready","g","k","d"])", "error: invalid length 5, expected struct Receipt with 13 elements at line 1 column 23"},
        {"[]", "error: invalid length 0, expected struct Receipt with 13 elements at line 1 column 2"},
        {"\"receipt\"", "error: invalid type: string \"receipt\", expected struct Receipt at line 1 column 9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_trip<Receipt>(c.input), c.expected) << c.input;
    }
}

TEST(Receipt, KeepsTextsAndPathsUnchanged) {
    // The receipt is read directly here to check the mapped members, not the written text.
    const auto receipt = deserialize_receipt(k_receipt);
    ASSERT_TRUE(receipt.ok()) << receipt.error().to_string();
    EXPECT_EQ(receipt->version, 1);
    EXPECT_TRUE(receipt->can_write);
    ASSERT_TRUE(receipt->actor.has_value());
    EXPECT_EQ(receipt->actor->email, "u@example.com");
    ASSERT_TRUE(receipt->owner.has_value());
    EXPECT_EQ(receipt->owner->kind, "user");
    // workspace_root is held as a filesystem path that compares equal to the JSON text.
    EXPECT_EQ(receipt->workspace_root, std::filesystem::path("/s/owners/k/datasets/d/member-homes"));
}

TEST(OwnerAndActor, ReadAsIdentities) {
    // In either form, an actor's email defaults to "" when left out, but an explicit null email is
    // refused. The sequence form needs at least issuer and id, and key names are case-sensitive.
    const Case actors[] = {
        {R"({"issuer":"i","id":"u"})", R"({"issuer":"i","id":"u","email":""})"},
        {R"(["i","u"])", R"({"issuer":"i","id":"u","email":""})"},
        {R"(["i","u","e"])", R"({"issuer":"i","id":"u","email":"e"})"},
        {R"({"issuer":"i","id":"u","email":null})", "error: invalid type: null, expected a string at line 1 column 35"},
        {R"(["i"])", "error: invalid length 1, expected struct Actor with 3 elements at line 1 column 5"},
        {R"({"issuer":"i"})", "error: missing field `id` at line 1 column 14"},
        {R"({"Issuer":"i","id":"u"})", "error: missing field `issuer` at line 1 column 23"},
    };
    for (const auto& c : actors) {
        const auto actor = deserialize_actor(c.input);
        // Writes the actor compact on success; otherwise uses the error text, as the other helpers
        // do.
        EXPECT_EQ(actor.ok() ? json::to_compact(*actor) : "error: " + actor.error().to_string(), c.expected) << c.input;
    }
    // An owner drops an unknown email key and needs all three elements in sequence form. A bare
    // null is refused here, though a receipt's owner slot accepts null.
    const Case owners[] = {
        {R"({"kind":"team","issuer":"https://i","id":"o","email":"ignored"})", R"({"kind":"team","issuer":"https://i","id":"o"})"},
        {R"(["user","i"])", "error: invalid length 2, expected struct Owner with 3 elements at line 1 column 12"},
        {"null", "error: invalid type: null, expected struct Owner at line 1 column 4"},
    };
    for (const auto& c : owners) {
        const auto owner = deserialize_owner(c.input);
        EXPECT_EQ(owner.ok() ? json::to_compact(*owner) : "error: " + owner.error().to_string(), c.expected) << c.input;
    }
}

TEST(Pointer, ReadsAsWholeDocument) {
    // Unknown keys are dropped, version accepts its u8 maximum 255, and a second document after
    // the first counts as trailing characters.
    const Case cases[] = {
        {R"({"version":1,"ownerKey":"k","datasetId":"d","extra":1})", R"({"version":1,"ownerKey":"k","datasetId":"d"})"},
        {R"({"version":255,"ownerKey":"k","datasetId":"d"})", R"({"version":255,"ownerKey":"k","datasetId":"d"})"},
        {R"([1,"k","d"])", R"({"version":1,"ownerKey":"k","datasetId":"d"})"},
        {R"([1,"k"])", "error: invalid length 2, expected struct Pointer with 3 elements at line 1 column 7"},
        {R"({"version":1,"ownerKey":"k"})", "error: missing field `datasetId` at line 1 column 28"},
        {R"({"version":1,"ownerKey":"k","datasetId":"d"} {})", "error: trailing characters at line 1 column 46"},
        {"true", "error: invalid type: boolean `true`, expected struct Pointer at line 1 column 4"},
    };
    for (const auto& c : cases) {
        const auto pointer = deserialize_pointer(c.input);
        EXPECT_EQ(pointer.ok() ? json::to_compact(*pointer) : "error: " + pointer.error().to_string(), c.expected)
            << c.input;
    }
}

TEST(OwnershipControl, TakesOnlyBrokerIdAndToken) {
    // The version key is accepted but not kept; only brokerId and token are written, and both are
    // required.
    const Case cases[] = {
        {R"({"version":1,"brokerId":"b","token":"t"})", R"({"brokerId":"b","token":"t"})"},
        {R"(["b","t"])", R"({"brokerId":"b","token":"t"})"},
        {R"(["b"])", "error: invalid length 1, expected struct OwnershipControl with 2 elements at line 1 column 5"},
        {R"({"brokerId":"b"})", "error: missing field `token` at line 1 column 16"},
        {R"({"brokerId":null,"token":"t"})", "error: invalid type: null, expected a string at line 1 column 16"},
    };
    for (const auto& c : cases) {
        const auto control = deserialize_ownership_control(c.input);
        EXPECT_EQ(control.ok() ? json::to_compact(*control) : "error: " + control.error().to_string(), c.expected)
            << c.input;
    }
}

TEST(IsLowercaseUuid, AcceptsOnlyTheCanonicalLowerCaseForm) {
    // A case is accepted only at exactly 36 characters, with hyphens in the four canonical
    // positions and lowercase hex digits everywhere else. Any uppercase digit, braces, missing or
    // shifted hyphens, a non-hex letter, one character too few or too many, or the empty string
    // are refused.
    const struct {
        const char* text;
        bool accepted;
    } cases[] = {
        {"123e4567-e89b-12d3-a456-426614174000", true},
        {"00000000-0000-0000-0000-000000000000", true},
        {"ffffffff-ffff-0fff-ffff-ffffffffffff", true},  // version and variant not examined
        {"123E4567-E89B-12D3-A456-426614174000", false},
        {"123e4567-e89b-12d3-a456-42661417400A", false},
        {"{123e4567-e89b-12d3-a456-426614174000}", false},
        {"123e4567e89b12d3a456426614174000", false},
        {"123e456-7e89b-12d3-a456-426614174000", false},
        {"123e4567-e89b1-2d3-a456-426614174000", false},
        {"123e4567-e89b-12d3-a456-4266141740-0", false},
        {"123e4567-e89b-12d3-a456-42661417400g", false},
        {"123e4567-e89b-12d3-a456-42661417400", false},
        {"123e4567-e89b-12d3-a456-4266141740000", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_lowercase_uuid(c.text), c.accepted) << c.text;
    }
}

TEST(OwnershipControl, TokenMatchesOnlyAtExactly64EqualBytes) {
    // The token matches only when both strings are exactly 64 bytes long and every byte is equal.
    // A difference in the first or last byte fails, as does a presented value one byte longer or
    // shorter. Equal strings of 63 or 65 bytes also fail, so equal content alone is not enough,
    // and two empty strings do not match.
    const std::string token(64, 'k');
    std::string first = token;
    first.front() = 'j';
    std::string last = token;
    last.back() = 'j';
    const struct {
        std::string token;
        std::string presented;
        bool matches;
    } cases[] = {
        {token, token, true},
        {token, first, false},
        {token, last, false},
        {token, token + " ", false},
        {token, token.substr(1), false},
        {std::string(63, 'k'), std::string(63, 'k'), false},
        {std::string(65, 'k'), std::string(65, 'k'), false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ownership_control_token_matches(c.token, c.presented), c.matches)
            << c.token.size() << " / " << c.presented.size();
    }
}

}  // namespace
}  // namespace zorla::records
