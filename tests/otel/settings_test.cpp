/*
 * Tests how the exporter settings are read from the environment: endpoint, headers, timeout, level
 * threshold, host name and resource attributes. The fixture unsets every variable these readers
 * use, so the host shell cannot leak in. Table cases add a ScopedEnv per iteration, which restores
 * the variable before the next case.
 */
#include "otel/settings.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>
#include <memory>
#include <vector>

#include "support/scoped_env.hpp"
#include "version.hpp"

namespace zorla::otel {
namespace {

using testing::ScopedEnv;

/// Every variable the settings read, unset for the test unless it sets one.
class OtelSettingsTest : public ::testing::Test {
protected:
    OtelSettingsTest() {
        for (const char* name :
             {"OTEL_EXPORTER_OTLP_LOGS_ENDPOINT", "OTEL_EXPORTER_OTLP_ENDPOINT", "OTEL_EXPORTER_OTLP_HEADERS",
              "OTEL_EXPORTER_OTLP_LOGS_HEADERS", "OTEL_EXPORTER_OTLP_TIMEOUT", "OTEL_SERVICE_NAME",
              "OTEL_RESOURCE_ATTRIBUTES", "OTEL_LOG_LEVEL", "HOSTNAME", "COMPUTERNAME"}) {
            set(name, std::nullopt);
        }
    }
    void set(const std::string& name, const std::optional<std::string>& value) {
        m_env.push_back(std::make_unique<ScopedEnv>(name, value));
    }

    std::vector<std::unique_ptr<ScopedEnv>> m_env;
};

// A non-blank logs endpoint is trimmed and used as is, trailing slash included. Otherwise the base
// endpoint is trimmed, stripped of trailing slashes and given "/v1/logs". When both are blank or
// unset, no config is returned; the "\xff" case also gives none.
TEST_F(OtelSettingsTest, Endpoint) {
    struct Case {
        std::optional<std::string> logs_endpoint;
        std::optional<std::string> base_endpoint;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, "http://collector:4318///", "http://collector:4318/v1/logs"},
        {std::nullopt, "  http://collector:4318  ", "http://collector:4318/v1/logs"},
        {"http://logs:4318/custom/", "http://collector:4318///", "http://logs:4318/custom/"},
        {" \t http://logs:4318/x \n", std::nullopt, "http://logs:4318/x"},
        {"   ", "http://collector:4318", "http://collector:4318/v1/logs"},
        {"   ", "  ", std::nullopt},
        {"", "", std::nullopt},
        {"\xff", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logs_endpoint.value_or("<unset>") + " | " + c.base_endpoint.value_or("<unset>"));
        ScopedEnv logs("OTEL_EXPORTER_OTLP_LOGS_ENDPOINT", c.logs_endpoint);
        ScopedEnv base("OTEL_EXPORTER_OTLP_ENDPOINT", c.base_endpoint);
        const auto config = read_otlp_exporter_config();
        ASSERT_EQ(config.has_value(), c.expected.has_value());
        if (config) {
            EXPECT_EQ(config->endpoint, *c.expected);
        }
    }
}

// The general header list comes before the logs-specific one, and a duplicate "a" is kept. Pieces
// with no '=' or an empty key are dropped. A value splits at the first '=', keys and values are
// trimmed, and percent escapes stay literal.
TEST_F(OtelSettingsTest, HeadersOfBothVariablesGoOutWholeInOrder) {
    set("OTEL_EXPORTER_OTLP_ENDPOINT", "http://collector");
    set("OTEL_EXPORTER_OTLP_HEADERS", " a = b ,c=,=d,e,k=a=b,,x%20y=%41");
    set("OTEL_EXPORTER_OTLP_LOGS_HEADERS", "a=2");
    const auto config = read_otlp_exporter_config();
    ASSERT_TRUE(config.has_value());
    const OtlpHeaders expected = {{"a", "b"}, {"c", ""}, {"k", "a=b"}, {"x%20y", "%41"}, {"a", "2"}};
    EXPECT_EQ(config->headers, expected);

    EXPECT_EQ(parse_otlp_key_value_list(""), OtlpHeaders{});
}

// Only digits with at most one leading '+' are accepted, up to the uint64 maximum, which is not
// clamped here. Anything else, including zero, white space, '-', a fraction or overflow, falls
// back to 10000 ms.
TEST_F(OtelSettingsTest, TimeoutInMilliseconds) {
    set("OTEL_EXPORTER_OTLP_ENDPOINT", "http://collector");
    const auto max = std::numeric_limits<std::uint64_t>::max();
    const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> cases = {
        {"2500", 2500},
        {"+7", 7},
        {"18446744073709551615", max},
        {std::nullopt, 10000},
        {"", 10000},
        {"0", 10000},
        {"+", 10000},
        {" 2500", 10000},
        {"2500 ", 10000},
        {"-5", 10000},
        {"1.5", 10000},
        {"++5", 10000},
        {"18446744073709551616", 10000},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text.value_or("<unset>"));
        ScopedEnv timeout("OTEL_EXPORTER_OTLP_TIMEOUT", text);
        const auto config = read_otlp_exporter_config();
        ASSERT_TRUE(config.has_value());
        EXPECT_EQ(config->timeout.count(), expected);
    }
}

// The threshold is a severity number. Names are trimmed and case-insensitive, with "warning" and
// "err" also accepted; unset, empty or unknown names such as "off" and "errors" give 9, the INFO
// number.
TEST_F(OtelSettingsTest, LevelThreshold) {
    const std::vector<std::pair<std::optional<std::string>, int>> cases = {
        {std::nullopt, 9}, {"", 9},      {"trace", 1},   {"Debug", 5},     {"INFO", 9},
        {"warn", 13},      {"  warning\t", 13}, {"ERROR", 17}, {"err", 17}, {"fatal", 21},
        {"off", 9},        {"errors", 9}, {"\xff", 9},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text.value_or("<unset>"));
        ScopedEnv level("OTEL_LOG_LEVEL", text);
        EXPECT_EQ(log_level_threshold(), expected);
    }
}

// HOSTNAME is used untrimmed unless it is blank, then COMPUTERNAME if not blank, and otherwise
// "localhost".
TEST_F(OtelSettingsTest, HostName) {
    struct Case {
        std::optional<std::string> hostname;
        std::optional<std::string> computername;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, "localhost"},
        {" box ", "pc", " box "},
        {"  ", "pc", "localhost"},
        {std::nullopt, "pc", "pc"},
        {std::nullopt, " ", "localhost"},
    };
    for (const auto& c : cases) {
        ScopedEnv hostname("HOSTNAME", c.hostname);
        ScopedEnv computername("COMPUTERNAME", c.computername);
        EXPECT_EQ(otel_host_name(), c.expected);
    }
}

// Turns attributes into key and value pairs so a whole list can be compared in one assertion.
std::vector<std::pair<std::string, json::Value>> pairs(const std::vector<LogAttribute>& attributes) {
    std::vector<std::pair<std::string, json::Value>> out;
    for (const auto& attribute : attributes) out.emplace_back(attribute.key, attribute.value);
    return out;
}

TEST_F(OtelSettingsTest, ResourceAttributes) {
    set("HOSTNAME", "box");
    const auto pid = static_cast<std::uint64_t>(::getpid());
    const std::string instance = "box-" + std::to_string(pid);
    using Pairs = std::vector<std::pair<std::string, json::Value>>;

    // process.pid is held as an unsigned integer value, while the instance id embeds it as text.
    EXPECT_EQ(pairs(otel_resource_attributes("varnholt-zorla-daemon")),
              (Pairs{{"service.name", "varnholt-zorla-daemon"},
                     {"service.version", ZORLA_VERSION},
                     {"service.instance.id", instance},
                     {"host.name", "box"},
                     {"os.type", "linux"},
                     {"process.pid", pid}}));

    // A blank service name leaves the default; a name with spaces keeps
    // them. Pairs of OTEL_RESOURCE_ATTRIBUTES follow as text, a built-in
    // key included, an empty value too (the OTLP list drops it later).
    {
        ScopedEnv name("OTEL_SERVICE_NAME", " \t ");
        EXPECT_EQ(otel_resource_attributes("d").front().value, "d");
    }
    set("OTEL_SERVICE_NAME", " svc ");
    set("OTEL_RESOURCE_ATTRIBUTES", "service.name=other, deployment = prod ,empty=");
    // The service name override stays untrimmed, but the extra pairs are trimmed around '='.
    EXPECT_EQ(pairs(otel_resource_attributes("d")), (Pairs{{"service.name", " svc "},
                                                            {"service.version", ZORLA_VERSION},
                                                            {"service.instance.id", instance},
                                                            {"host.name", "box"},
                                                            {"os.type", "linux"},
                                                            {"process.pid", pid},
                                                            {"service.name", "other"},
                                                            {"deployment", "prod"},
                                                            {"empty", ""}}));
}

// Duplicate keys are both kept, a value keeps any later '=', and empty pieces are skipped, so ",,"
// yields nothing.
TEST(ParseOtlpKeyValueList, PiecesWithAKey) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(parse_otlp_key_value_list(" a = b ,c=,=d,e"), (Pairs{{"a", "b"}, {"c", ""}}));
    EXPECT_EQ(parse_otlp_key_value_list("k=v=w,k=x"), (Pairs{{"k", "v=w"}, {"k", "x"}}));
    EXPECT_EQ(parse_otlp_key_value_list(""), Pairs{});
    EXPECT_EQ(parse_otlp_key_value_list(",,"), Pairs{});
}

}  // namespace
}  // namespace zorla::otel
