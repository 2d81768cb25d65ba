/*
 * Fetches and decodes the account usage summary. It builds the summary address from the API base,
 * sends one authorised GET with bounded timeouts and body size, and reads the JSON envelope into
 * an AccountUsage. The private records mirror the answer's nesting (envelope, summary, quota
 * block, windows), and their RecordInfo specialisations drive the JSON reader. Transport failures,
 * rejected sessions, error answers and missing quota blocks each become a distinct message.
 */
#include "account_usage/account_usage_client.hpp"

#include <chrono>
#include <optional>
#include <tuple>

#include "account_usage/plan_label.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "platform/http_client.hpp"
#include "util/text.hpp"
#include "util/unix_time.hpp"

namespace zorla::account_usage {

namespace {

// Serves as the connect timeout and is doubled for the total, so a request may take up to 20
// seconds.
constexpr std::chrono::milliseconds k_window{10000};
constexpr std::size_t k_body_limit = 1024 * 1024;

struct QuotaBlock {
    std::optional<std::string> tier;
    std::optional<std::string> display_name;
    std::optional<std::string> access_state;
    std::optional<QuotaWindow> window5h;
    std::optional<QuotaWindow> window24h;
    std::optional<QuotaWindow> week;
    std::optional<QuotaWindow> month;
};

struct Summary {
    std::optional<QuotaBlock> quota;
};

// Every field is optional, so an error answer lacking a summary still reads and its detail can be
// reported.
struct SummaryEnvelope {
    std::optional<bool> success;
    std::optional<Summary> summary;
    std::optional<json::Value> error;
};

}  // namespace

}  // namespace zorla::account_usage

namespace zorla::json {

template <>
struct RecordInfo<account_usage::QuotaWindow> {
    using R = account_usage::QuotaWindow;
    static constexpr std::string_view name = "QuotaWindow";
    static constexpr bool sequence_form = false;
    // A window without "used" reads as 0; the other fields stay empty when absent.
    static constexpr auto fields = std::tuple{
        defaulted("used", &R::used),
        optional("remaining", &R::remaining),
        optional("limit", &R::limit),
        optional("resetAt", &R::reset_at),
    };
};

template <>
struct RecordInfo<account_usage::QuotaBlock> {
    using R = account_usage::QuotaBlock;
    static constexpr std::string_view name = "QuotaBlock";
    static constexpr bool sequence_form = false;
    static constexpr auto fields = std::tuple{
        optional("tier", &R::tier),
        optional("displayName", &R::display_name),
        optional("accessState", &R::access_state),
        optional("window5h", &R::window5h),
        optional("window24h", &R::window24h),
        optional("week", &R::week),
        optional("month", &R::month),
    };
};

template <>
struct RecordInfo<account_usage::Summary> {
    using R = account_usage::Summary;
    static constexpr std::string_view name = "Summary";
    static constexpr bool sequence_form = false;
    static constexpr auto fields = std::tuple{optional("quota", &R::quota)};
};

template <>
struct RecordInfo<account_usage::SummaryEnvelope> {
    using R = account_usage::SummaryEnvelope;
    static constexpr std::string_view name = "SummaryEnvelope";
    static constexpr bool sequence_form = false;
    static constexpr auto fields = std::tuple{
        optional("success", &R::success),
        optional("summary", &R::summary),
        optional("error", &R::error),
    };
};

}  // namespace zorla::json

namespace zorla::account_usage {

std::string account_summary_url(std::string_view api_base) {
    while (api_base.ends_with('/')) api_base.remove_suffix(1);
    return std::string(api_base) + "/v1/console/summary";
}

Result<AccountUsage> read_account_usage_answer(std::uint16_t status, std::string_view body, std::string_view url) {
    Result<SummaryEnvelope> envelope = json::read_document<SummaryEnvelope>(body);
    // The body is parsed before the status is judged, so an unparsable body fails as a parse error
    // even on a non-2xx status.
    if (!envelope) return std::move(envelope).error().context("parse account usage from " + std::string(url));
    // Only an explicit false counts; a 2xx answer with no success field is accepted.
    if (status < 200 || status > 299 || envelope->success == false) {
        std::string message = "account usage request failed with HTTP " + std::to_string(status);
        // A string error is appended only when non-empty; other non-null JSON is appended as its
        // dump, e.g. {"code":5} on status 500 gives "...HTTP 500: {"code":5}".
        if (envelope->error && !envelope->error->is_null()) {
            if (envelope->error->is_string()) {
                const std::string& text = envelope->error->get_ref<const std::string&>();
                if (!text.empty()) message += ": " + text;
            } else {
                message += ": " + envelope->error->dump();
            }
        }
        return Error::message(message);
    }
    if (!envelope->summary || !envelope->summary->quota) return Error::message("account usage response has no quota block");
    const QuotaBlock& block = *envelope->summary->quota;
    AccountUsage usage;
    // Absent windows become empty ones with used 0.
    usage.window5h = block.window5h.value_or(QuotaWindow{});
    usage.window24h = block.window24h.value_or(QuotaWindow{});
    usage.week = block.week.value_or(QuotaWindow{});
    usage.month = block.month.value_or(QuotaWindow{});
    usage.tier = block.tier.value_or("");
    usage.plan_label = plan_display_name(block.display_name, block.tier);
    usage.access_state = block.access_state.value_or("");
    // Stamped when the answer is read, not when the request was sent.
    usage.fetched_at = util::unix_time_secs();
    return usage;
}

Result<AccountUsage> fetch_account_usage(std::string_view api_base, std::string_view token) {
    const std::string url = account_summary_url(api_base);
    Result<platform::HttpClient> client = platform::HttpClient::create();
    if (!client) return std::move(client).error().context("build account usage client");

    platform::HttpRequest request;
    request.method = "GET";
    request.url = url;
    // The token is trimmed so surrounding whitespace never reaches the header.
    request.headers.emplace_back("authorization", "Bearer " + std::string(util::trim(token)));
    platform::HttpOptions options;
    options.connect_timeout = k_window;
    options.total_timeout = 2 * k_window;
    options.body_limit = k_body_limit;
    Result<platform::HttpResponse> sent = client->send(request, options);
    if (!sent) return std::move(sent).error().context("fetch " + url);
    const platform::HttpResponse& response = *sent;
    const bool over_limit = response.failure && response.failure->kind() == ErrorKind::too_large;
    // Without a complete head there is no status to judge; the message is the failure text unless
    // there is none or the body limit was hit, which both read "no answer".
    if (!response.head_complete) {
        return Error::message(over_limit || !response.failure ? std::string("no answer") : response.failure->to_string())
            .context("fetch " + url);
    }
    // Rejections are judged before any body failure, so a 401 with a broken body still asks to
    // sign in again.
    if (response.status == 401 || response.status == 403) {
        return Error::message("the account session was rejected (HTTP " + std::to_string(response.status) + "); sign in again");
    }
    // A failure after a complete head, including an over-limit body, surfaces as a parse error.
    if (response.failure) return Error(*response.failure).context("parse account usage from " + url);
    return read_account_usage_answer(response.status, response.body, url);
}

}  // namespace zorla::account_usage
