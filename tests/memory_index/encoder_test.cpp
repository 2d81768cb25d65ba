/*
 * Checks the text encoder in several steps: how a feature string maps to a slot and sign, and how
 * text is split, lower-cased and cut into token and adjacent-pair features. It then checks that
 * the hashed sums are normalised to unit length, how a collection is fingerprinted, and how
 * build_memory_vectors stores its rows. vector_of and token_features rebuild the expected vector
 * from the slot rule alone. As a result, most tests compare encode_memory_text against a token
 * list written out by hand rather than against fixed numbers. Fixed values pin the slot rule in
 * one test and the Hello World vector in another.
 */
#include "memory_index/encoder.hpp"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "util/sha256.hpp"

namespace zorla::memory_index {
namespace {

using Features = std::vector<std::pair<std::string, float>>;

/// The unit vector of the given features, built from the slot rule alone:
/// the oracle against which tokenisation is checked.
std::optional<MemoryVector> vector_of(const Features& features) {
    // Starts from zeros and lets hash_memory_feature add each weight into its slot, so a feature
    // that occurs repeatedly accumulates, as RepeatedFeaturesAddUp expects.
    MemoryVector working{};
    for (const auto& [feature, weight] : features) hash_memory_feature(working, feature, weight);
    float sum = 0.0F;
    for (const float value : working) sum += value * value;
    const float length = std::sqrt(sum);
    // A length at or below this threshold counts as nothing to normalise; the negated comparison
    // also treats a NaN that way. This mirrors the encoder returning no vector, and dividing by
    // such a length would give infinities or NaNs.
    if (!(length > 1.1920929e-7F)) return std::nullopt;
    for (float& value : working) value = value / length;
    return working;
}

/// The features of a token sequence as the encoder forms them.
Features token_features(const std::vector<std::string>& tokens) {
    Features features;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        // Each token adds weight 1 and each adjacent pair, joined by one space, adds 0.5. For
        // example, hello and world give token:hello, pair:hello world and token:world.
        features.emplace_back("token:" + tokens[i], 1.0F);
        if (i > 0) features.emplace_back("pair:" + tokens[i - 1] + " " + tokens[i], 0.5F);
    }
    return features;
}

TEST(MemoryFeatureSlot, WorkedValues) {
    struct Case {
        const char* feature;
        const char* hex;
        std::uint64_t fold;
        std::uint32_t slot;
        bool negative;
    };
    // Each row pins the first 16 hex digits of the feature's SHA-256 together with the fold, slot
    // and sign derived from it. A change to either the hashing or the slot rule therefore fails
    // here first.
    const Case cases[] = {
        {"token:abc", "fdf0a89c4b86c3e6", 10594076561731256010ULL, 714, true},
        {"token:hello", "7fb39a71f496d07c", 14469246496959832971ULL, 1419, true},
        {"token:world", "fa817a9ff3d3f8f0", 16790853498873890251ULL, 1483, true},
        {"pair:hello world", "f34efaab43d8a9a4", 8910776303302954766ULL, 782, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::sha256_hex(c.feature).substr(0, 16), c.hex) << c.feature;
        const FeatureSlot slot = memory_feature_slot(c.feature);
        EXPECT_EQ(slot.fold, c.fold) << c.feature;
        EXPECT_EQ(slot.slot, c.slot) << c.feature;
        EXPECT_EQ(slot.negative, c.negative) << c.feature;
    }
}

TEST(EncodeMemoryText, HelloWorldGivesThreeSlots) {
    const auto vector = encode_memory_text("Hello, World!", k_document_token_limit);
    ASSERT_TRUE(vector.has_value());
    for (std::size_t slot = 0; slot < k_dimensions; ++slot) {
        float expected = 0.0F;
        // The tokens hello and world fall on the table's slots 1419 and 1483 with negative signs,
        // and their pair falls on slot 782 as positive. The raw entries are -1, -1 and 0.5, so the
        // length is sqrt(1 + 1 + 0.25) = 1.5.
        if (slot == 1419 || slot == 1483) expected = -1.0F / 1.5F;
        if (slot == 782) expected = 0.5F / 1.5F;
        EXPECT_EQ((*vector)[slot], expected) << "slot " << slot;
    }
    // Exact float values catch any change in rounding, such as multiplying by a reciprocal instead
    // of dividing.
    EXPECT_EQ((*vector)[1419], -0.6666667F);
    EXPECT_EQ((*vector)[782], 0.33333334F);
}

TEST(EncodeMemoryText, NothingToMeasureGivesNoVector) {
    // Blank text, punctuation, underscores, whitespace and symbols that are not letters or digits
    // all yield no tokens, so no vector is produced.
    for (const char* text : {"", "   ", "...!?", "_-_", "\xF0\x9F\x98\x80 \xE2\x9C\x93", "\t\n"}) {
        EXPECT_FALSE(encode_memory_text(text, k_document_token_limit).has_value()) << text;
    }
}

TEST(EncodeMemoryText, SplitsAtEveryCharacterThatIsNotAlphanumeric) {
    struct Case {
        const char* text;
        std::vector<std::string> tokens;
    };
    const Case cases[] = {
        {"abc123", {"abc123"}},
        {"a_b", {"a", "b"}},
        {"e-mail", {"e", "mail"}},
        {"don't", {"don", "t"}},
        {"x.y", {"x", "y"}},
        {"  Hello,,,  World!!  ", {"hello", "world"}},
        // Feminine ordinal (Lo) and superscript two (No) are word characters.
        {"\xC2\xAA\xC2\xB2", {"\xC2\xAA\xC2\xB2"}},
        {"\xC3\x89" "COLE", {"\xC3\xA9" "cole"}},
        // Letters and digits of other scripts.
        {"\xD0\x9C\xD0\xB8\xD1\x80 \xD9\xA3\xD9\xA4", {"\xD0\xBC\xD0\xB8\xD1\x80", "\xD9\xA3\xD9\xA4"}},
        // Capital sigma lower-cases alone, without the final-form rule.
        {"\xCE\x9F\xCE\xA3", {"\xCE\xBF\xCF\x83"}},
        // U+0130 lower-cases to two characters: i and a combining dot.
        {"\xC4\xB0" "Z", {"i\xCC\x87z"}},
        // The no-break space and the em dash separate.
        {"a\xC2\xA0" "b\xE2\x80\x94" "c", {"a", "b", "c"}},
        {"word word", {"word", "word"}},
        {"Ab, AB. ab", {"ab", "ab", "ab"}},
    };
    for (const auto& c : cases) {
        // The whole encoded vector must equal the one built from the hand-written lower-case
        // tokens. A wrong split or a wrong case fold changes at least one slot.
        EXPECT_EQ(encode_memory_text(c.text, k_document_token_limit), vector_of(token_features(c.tokens))) << c.text;
    }
}

TEST(EncodeMemoryText, RepeatedFeaturesAddUp) {
    // "Ab, AB. ab": the token slot collects 3 and the pair slot 1.
    const auto vector = encode_memory_text("Ab, AB. ab", k_document_token_limit);
    ASSERT_TRUE(vector.has_value());
    const FeatureSlot token = memory_feature_slot("token:ab");
    const FeatureSlot pair = memory_feature_slot("pair:ab ab");
    // If both features shared a slot, 3 and 1 would merge into 4 and the expected values below
    // would not hold.
    ASSERT_NE(token.slot, pair.slot);
    // The three ab tokens give 3, and the two ab ab pairs at 0.5 each give 1, so the length is
    // sqrt(10).
    const float length = std::sqrt(3.0F * 3.0F + 1.0F * 1.0F);
    EXPECT_EQ((*vector)[token.slot], (token.negative ? -3.0F : 3.0F) / length);
    EXPECT_EQ((*vector)[pair.slot], (pair.negative ? -1.0F : 1.0F) / length);
}

TEST(EncodeMemoryText, KeepsTheFirst64CharactersOfAToken) {
    const std::string seventy(70, 'Q');
    const std::string sixty_four(64, 'q');
    // Seventy Q's become sixty-four q's: the kept token is both truncated and lower-cased.
    EXPECT_EQ(encode_memory_text(seventy, k_document_token_limit), vector_of(token_features({sixty_four})));
    // Characters, not bytes: 70 two-byte letters keep 64 of them.
    std::string wide;
    std::string wide_kept;
    for (int i = 0; i < 70; ++i) wide += "\xC3\x89";
    for (int i = 0; i < 64; ++i) wide_kept += "\xC3\xA9";
    // The trailing x shows that the separator after the long token is still found, and the
    // expected pair joins the truncated token to x.
    EXPECT_EQ(encode_memory_text(wide + " x", k_document_token_limit), vector_of(token_features({wide_kept, "x"})));
}

TEST(EncodeMemoryText, TakesAtMostTheTokenLimit) {
    std::string text;
    std::vector<std::string> tokens;
    // The text holds 5000 tokens cycling through 97 names, with a comma after every third, which
    // exceeds both limits. The expected vectors show that only the first 4096 or 512 tokens count,
    // and that pairs form only among kept tokens.
    for (int i = 0; i < 5000; ++i) {
        const std::string token = "w" + std::to_string(i % 97);
        text += token + (i % 3 == 0 ? ", " : " ");
        tokens.push_back(token);
    }
    std::vector<std::string> first_4096(tokens.begin(), tokens.begin() + 4096);
    std::vector<std::string> first_512(tokens.begin(), tokens.begin() + 512);
    EXPECT_EQ(encode_memory_text(text, k_document_token_limit), vector_of(token_features(first_4096)));
    EXPECT_EQ(encode_memory_text(text, k_query_token_limit), vector_of(token_features(first_512)));
}

TEST(EncodeMemoryText, VectorsHaveUnitLength) {
    const auto vector = encode_memory_text("The quick brown fox jumps over the lazy dog, the end.", 4096);
    ASSERT_TRUE(vector.has_value());
    double sum = 0.0;
    // The sum is taken in double so that rounding of the squares does not mask an error. The 1e-6
    // tolerance covers the encoder's own float rounding.
    for (const float value : *vector) sum += static_cast<double>(value) * value;
    EXPECT_NEAR(sum, 1.0, 1e-6);
}

TEST(MemoryCollectionFingerprint, CoversEveryByteAndTheFieldBoundaries) {
    // An empty collection hashes only the encoder name.
    EXPECT_EQ(memory_collection_fingerprint({}), util::sha256_hex("zorla-lexical-tokens-bigrams-v1"));

    const MemoryCollection base = {{"a", "hello"}, {"b", "world"}};
    // SHA-256 of the name, then u64 LE length + bytes for each id and text.
    std::string stream = "zorla-lexical-tokens-bigrams-v1";
    for (const auto& [id, text] : base) {
        for (const std::string* part : {&id, &text}) {
            // Each length is written as eight bytes, least significant first. This keeps "hell"
            // plus "oworld" apart from "hello" plus "world".
            for (int b = 0; b < 8; ++b) stream += static_cast<char>((part->size() >> (8 * b)) & 0xFF);
            stream += *part;
        }
    }
    EXPECT_EQ(memory_collection_fingerprint(base), util::sha256_hex(stream));

    // Each variant changes one byte, changes an id, drops or adds a document, or moves the
    // boundary between texts or between an id and a text. Every one of them must change the
    // fingerprint.
    const std::vector<MemoryCollection> variants = {
        {{"a", "hellp"}, {"b", "world"}},
        {{"a", "hello"}, {"c", "world"}},
        {{"a", "hello"}},
        {{"a", "hello"}, {"b", "world"}, {"c", ""}},
        {{"a", "hell"}, {"b", "oworld"}},
        {{"a", "hellob"}, {"c", "world"}},
    };
    for (const auto& variant : variants) EXPECT_NE(memory_collection_fingerprint(variant), memory_collection_fingerprint(base));
}

TEST(BuildMemoryVectors, HoldsEveryDocumentUnderItsVectorId) {
    MemoryCollection collection;
    // The 300 documents have only seven distinct texts, so many rows hold identical vectors under
    // distinct ids.
    for (int i = 0; i < 300; ++i) collection.emplace("m" + std::to_string(i), "memory text " + std::to_string(i % 7));
    collection.emplace("empty", "");
    collection.emplace("punct", "?!");
    auto built = build_memory_vectors(collection);
    ASSERT_TRUE(built.ok()) << built.error().to_string();
    // Documents without tokens still get a row, so the size equals the collection's size.
    EXPECT_EQ(built->size(), collection.size());
    EXPECT_EQ(built->dimensions(), k_dimensions);
    EXPECT_EQ(built->bit_width(), k_bit_width);
    // Rows stand in id order.
    std::vector<std::uint64_t> expected;
    // The expected ids follow the collection's own iteration order.
    for (const auto& [id, text] : collection) expected.push_back(memory_vector_id(id));
    EXPECT_EQ(built->ids(), expected);
    for (const char* id : {"empty", "punct"}) {
        // Text without tokens is stored as an all-zero row rather than left out, so reconstruct
        // still finds its id.
        const auto row = built->reconstruct(memory_vector_id(id));
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(*row, std::vector<float>(k_dimensions, 0.0F)) << id;
    }

    auto empty = build_memory_vectors({});
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->size(), 0U);
    // An empty index serializes to the same length that the manifest tests see for a two-document
    // vector file.
    EXPECT_EQ(empty->serialize().size(), 1666516U);
}

}  // namespace
}  // namespace zorla::memory_index
