#pragma once

// The client of the maker's account API that asks for the signed-in
// account's usage summary: one blocking HTTPS request per call, never on
// the thread that runs the windows. It checks nothing about the host it is
// given: the caller decides where the bearer token may go.
//
// Errors, in the order they can arise (outermost message first):
//   "build account usage client: <cause>"
//   "fetch <address>: <cause>"                     no connection, no answer head in time
//   "the account session was rejected (HTTP <status>); sign in again"   401, 403
//   "parse account usage from <address>: <cause>"  body unreadable, too long or not the answer
//   "account usage request failed with HTTP <status>[: <detail>]"       non-2xx, or success false
//   "account usage response has no quota block"

#include <cstdint>
#include <string>
#include <string_view>

#include "account_usage/account_usage.hpp"
#include "util/error.hpp"

namespace zorla::account_usage {

/// The summary address: `api_base` without trailing "/" plus
/// "/v1/console/summary".
std::string account_summary_url(std::string_view api_base);

/// Reads an answer body of the summary request with its status, as the
/// request does after the head arrived (401 and 403 are judged before).
/// `url` names the request in the parse error.
Result<AccountUsage> read_account_usage_answer(std::uint16_t status, std::string_view body, std::string_view url);

/// One GET of the summary with `authorization: Bearer <token, trimmed>`,
/// 10 s for the head and 10 s for the body, a body of at most 1 MiB.
Result<AccountUsage> fetch_account_usage(std::string_view api_base, std::string_view token);

}  // namespace zorla::account_usage
