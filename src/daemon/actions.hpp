#pragma once

// The service actions of the local API: sign-in and sign-out, the draining
// restart, the update admission pause and the launch-at-login request, and
// the reader of the `autoCheckUpdates` preference.
//
// The handlers run where the router runs (the pool for blocking work) and
// never fail: every refusal is a status and a body. They take the update
// admission lock before the native drain lock, like every other changer of
// `accepting_work`.
//
// Account state: `account_email` sits behind a plain `std::mutex`, which a
// holder that fails cannot leave "poisoned", and its critical sections only
// assign an optional text. So the account state is never unusable here:
// sign-in has no 503 answer and sign-out always sees the stored address.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "daemon/context/service_context.hpp"
#include "daemon/http/reply.hpp"
#include "daemon/service.hpp"
#include "json/reader.hpp"
#include "records/work_requests.hpp"
#include "state/admission.hpp"
#include "state/drain.hpp"

namespace zorla::daemon {

/// How often the restart task looks at the work in flight.
inline constexpr std::chrono::milliseconds k_restart_poll{250};
/// How long an update admission pause lasts unless it is resumed first.
inline constexpr std::chrono::seconds k_update_pause_limit{900};

/// POST /auth/login: stores the trimmed `email` as the signed-in account,
/// records "account.login_requested" and answers 200 {true, "logged in as
/// <email>"}. A blank email: 400 {false, "email is required"}, nothing
/// stored, no event.
http::Reply handle_auth_login(ServiceContext& context, const records::LoginRequest& request);

/// POST /auth/logout: clears the signed-in account, records
/// "account.logout_requested" with the previous address (trimmed; null when
/// none or blank) and answers 200 {true, "logged out <email>"}, or {true,
/// "already logged out"} when there was none.
http::Reply handle_auth_logout(ServiceContext& context);

/// POST /restart: ends any update pause, requests the native stop, switches
/// `accepting_work` off, records "daemon.restart_requested" with the work in
/// flight, rewrites `daemon.json` with `acceptingWork` false and
/// `drainRequestedAt` now (a record that cannot be read is left as it is,
/// a failed write is logged; neither stops the restart) and answers 202
/// {true, "drain requested; daemon will stop accepting new work before
/// restart"}. The restart task starts when the reply is released, so the
/// answer is written before the service can end: with the context's
/// executors it is `run_restart_task` on the scheduler; without them (a
/// context built without a runtime) the stop fires at once when no work is
/// in flight, and otherwise nothing waits for the work and no stop follows.
/// Every request answers 202; the stop signal fires at most once.
http::Reply handle_restart_request(ServiceContext& context);

/// Waits until no native work is in flight, looking at once and then every
/// 250 ms, and fires `stop` (a stop already fired stays as it was). Holds no
/// lock while it waits. `drain` and `stop` must outlive the task:
/// `keep_alive` (from `keep_context_alive`) sees to that.
asio::awaitable<void> run_restart_task(std::shared_ptr<const void> keep_alive, state::NativeDrainState& drain,
                                       StopSignal& stop);

/// Whether `token` can own an update admission pause: exactly 36 bytes, each
/// an ASCII hexadecimal digit (either case) or '-', dashes anywhere.
bool is_update_owner_token(std::string_view token);

/// The token of an update admission body: its top-level "token" member when
/// that is a JSON string, else the empty text.
std::string update_admission_token(const json::Value& body);

/// POST /updates/pause (`pause` true) and /updates/resume (false). The body
/// is a JSON object: {"paused": <bool>, "success": true} when granted, or
/// {"error": <text>, "success": false} with 400 for a malformed token and 409
/// for a pause while admission is closed or work is active or pending
/// (`has_pending_work` of the current ownership context's dataset), and for
/// a resume by a token that does not hold the pause (compared byte for
/// byte). The update admission lock is held across the whole decision.
///
/// A granted pause closes admission and starts `run_admission_pause_task`
/// with `pause_limit` on the context's executors; the route always uses the
/// default, tests a shorter one. Without executors no timer runs and only a
/// resume (or a restart or stop) ends the pause.
http::Reply handle_update_admission(ServiceContext& context, std::string_view token, bool pause,
                              std::chrono::steady_clock::duration pause_limit = k_update_pause_limit);

/// Sleeps `limit`, then, under the update admission lock (taken on the
/// `blocking` pool, so no scheduler thread waits for it), ends the pause when
/// `token` still owns it: the owner is cleared and `accepting_work` becomes
/// the opposite of `native_drain_blocks_work`. Otherwise changes nothing. The
/// three references must outlive the task (`keep_alive` sees to that).
asio::awaitable<void> run_admission_pause_task(std::shared_ptr<const void> keep_alive, state::AdmissionOwner& admission,
                                               std::atomic<bool>& accepting_work,
                                               state::NativeDrainState& drain, std::string token,
                                               std::chrono::steady_clock::duration limit, BlockingExecutor blocking);

/// POST /launch-at-login/toggle: records "launch_at_login.toggle_requested"
/// with the configured policy and answers 200 {true, "launch at login policy
/// is <policy>"}. Nothing else changes.
http::Reply handle_launch_at_login_toggle(ServiceContext& context);

/// The `autoCheckUpdates` preference from `settings.json` in `state_root`:
/// the member's value when it is a boolean; true when the file cannot be
/// read, is not JSON, or has no boolean member of that name. Only reads.
bool read_auto_check_updates(const std::filesystem::path& state_root);

}  // namespace zorla::daemon
