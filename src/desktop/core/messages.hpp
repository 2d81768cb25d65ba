/*
 * Every text here is an inline constexpr std::string_view, so each has one definition shared by
 * all translation units and costs no allocation until a caller copies it into a std::string. The
 * texts are grouped by the command or report that uses them. Full sentences go to the web UI as
 * they stand. Texts ending in a space or ": " are prefixes that a caller completes by appending a
 * detail. navigation.cpp, for example, builds std::string(k_web_ui_open_failed) +
 * opened.error().to_string() before writing it to standard error.
 */
#pragma once

// Every text the shell's logic shows to the web UI or writes on standard
// error, in one place so they can be reviewed together. The web UI shows
// the command failures as they stand.

#include <string_view>

namespace zorla::desktop::core::messages {

// ---- ownership context guards -------------------------------------------------------
inline constexpr std::string_view k_context_changed = "The selected Zorla changed. Reopen it and try again.";
// Goes with the context guards, next to the "changed" texts, for a selection whose account cannot
// be confirmed.
inline constexpr std::string_view k_account_unverified = "Zorla's account could not be verified.";
inline constexpr std::string_view k_select_verified = "Select a verified Zorla first.";
// One text for two outcomes: the selection moved, or the current selection may not perform the
// action. Both resolve the same way, by reopening.
inline constexpr std::string_view k_context_changed_or_denied =
    "The selected Zorla changed or cannot perform this action. Reopen it and try again.";

// ---- commands shared ---------------------------------------------------------------------
inline constexpr std::string_view k_still_starting = "Zorla is still starting.";
// A single lowercase word rather than a sentence, unlike every other text in the command groups.
inline constexpr std::string_view k_unknown = "unknown";

// ---- the framework's own refusals (our wording) --------------------------------------
/// "invalid args `{key}` for command `{name}`: missing required key {key}"
inline constexpr std::string_view k_missing_key_detail = "missing required key ";

// ---- system reset ------------------------------------------------------------------------
inline constexpr std::string_view k_reset_main_window_only = "Reset is only available from Zorla's main window.";
// Refuses a second reset while one confirmation is still open. The artifact group has its own
// shorter wording (k_finish_reset_first).
inline constexpr std::string_view k_reset_confirmation_first = "Finish the current reset confirmation first.";

// ---- artifact preview ------------------------------------------------------------------
inline constexpr std::string_view k_artifact_context_changed = "The selected Zorla changed. Reopen the artifact.";
inline constexpr std::string_view k_finish_reset_first = "Finish the reset first.";
inline constexpr std::string_view k_choose_saved_artifact = "Choose a saved artifact.";
inline constexpr std::string_view k_artifact_main_window_only = "Open artifacts from Zorla's main window.";
inline constexpr std::string_view k_artifact_unavailable = "The saved artifact is unavailable.";
// Used when the system browser cannot be launched for a saved artifact.
inline constexpr std::string_view k_browser_not_opened = "The browser could not be opened.";

// ---- quit for update ---------------------------------------------------------------------
inline constexpr std::string_view k_finish_reset_before_update = "Finish the reset before installing an update.";
inline constexpr std::string_view k_update_main_window_only = "Updates can only restart Zorla from its main window.";
// Tells the user the app stays running when no checked update exists, so a failed restart is not
// mistaken for a crash.
inline constexpr std::string_view k_no_verified_update = "No verified update is ready to install. Zorla was left open.";
inline constexpr std::string_view k_update_restart_cancelled = "The update restart was cancelled.";

// ---- window and quick-chat commands ----------------------------------------------
inline constexpr std::string_view k_titlebar_wrong_caller = "Change the window from Zorla's main local window.";
// Like the other macOS-only texts, it names the platform the preference needs rather than the one
// that refused it.
inline constexpr std::string_view k_titlebar_macos_only = "This window preference is available on macOS.";
inline constexpr std::string_view k_settings_context_changed = "The selected Zorla changed. Reopen Settings.";
// Unlike its neighbours, it has no final full stop.
inline constexpr std::string_view k_invalid_bridge_url = "Invalid bridge URL";
// Uses a typographic apostrophe (U+2019), while the other texts use the ASCII one. Any text
// comparison must match that exact byte sequence.
inline constexpr std::string_view k_quick_chat_main_window_only =
    "Quick Chat settings must be changed from Zorla\u2019s main window.";
inline constexpr std::string_view k_badge_main_window_only = "The Inbox badge is managed by Zorla's main window.";
inline constexpr std::string_view k_badge_not_local = "The badge request is not from the local Zorla app.";
// Reported when an Inbox count is too large for the platform badge.
inline constexpr std::string_view k_badge_count_too_large = "The Inbox count exceeds the supported badge range.";

// ---- notifications -------------------------------------------------------------------------
inline constexpr std::string_view k_notifications_wrong_window = "Notification controls are only available in Zorla.";
// The origin check's refusal, returned by check_notification_request in native_notifications.cpp.
inline constexpr std::string_view k_notification_not_local = "Notification request is not from the local Zorla app.";
inline constexpr std::string_view k_notification_settings_managed =
    "Native notification permissions are managed by your operating system.";
// The fixed answer of notification_test once all its checks pass.
inline constexpr std::string_view k_notification_test_elsewhere =
    "Use the platform notification test in Zorla Settings.";

// ---- computer use -------------------------------------------------------------------------
inline constexpr std::string_view k_computer_use_main_window_only =
    "Computer Use permission must be requested from Zorla's main window.";
// Covers any malformed local request before platform-specific handling.
inline constexpr std::string_view k_invalid_computer_use_request = "Invalid local Computer Use request.";
inline constexpr std::string_view k_computer_use_setup_macos_only =
    "Native Computer Use permission setup is available on macOS.";
inline constexpr std::string_view k_computer_use_consent_macos_only =
    "Native Computer Use consent is available on macOS.";

// ---- text export ---------------------------------------------------------------------------
inline constexpr std::string_view k_export_main_window_only = "Save exports from Zorla's main window.";
inline constexpr std::string_view k_export_bad_name = "Choose a Markdown or JSON export with a valid filename.";
// The 32 MB figure is part of the text itself, so it must be kept in step with whatever limit the
// export enforces.
inline constexpr std::string_view k_export_too_large =
    "This text export is larger than 32 MB. Export a smaller conversation.";
inline constexpr std::string_view k_no_downloads_folder = "The Downloads folder could not be found.";
inline constexpr std::string_view k_export_unfinished = "Zorla could not finish the export.";
// A prefix: the reason why Downloads cannot be used follows after the colon and space.
inline constexpr std::string_view k_downloads_unavailable = "Downloads is unavailable: ";
inline constexpr std::string_view k_invalid_export_name = "Invalid export filename.";
// Ends in a space so that a file name follows. Joined as k_could_not_save + "a.md" +
// k_in_downloads + detail, it reads "Could not save a.md in Downloads: detail".
inline constexpr std::string_view k_could_not_save = "Could not save ";
inline constexpr std::string_view k_in_downloads = " in Downloads: ";
// Another name-first prefix, for a save that began but could not be completed.
inline constexpr std::string_view k_could_not_finish = "Could not finish saving ";
// Given when every candidate name for an export is already taken in Downloads.
inline constexpr std::string_view k_too_many_exports =
    "Too many exports have the same name in Downloads. Rename an earlier export and try again.";

// ---- standard error lines ----------------------------------------------------------------
inline constexpr std::string_view k_about_window_failed = "about window failed: ";
inline constexpr std::string_view k_sign_in_reset_failed = "sign-in reset failed: ";
inline constexpr std::string_view k_external_link_failed = "external link failed: ";
inline constexpr std::string_view k_information_link_failed = "information link failed: ";
inline constexpr std::string_view k_information_scheduling_failed = "information window scheduling failed: ";
inline constexpr std::string_view k_update_menu_scheduling_failed = "update menu scheduling failed: ";
inline constexpr std::string_view k_information_window_failed = "information window failed: ";
inline constexpr std::string_view k_bootstrap_failed = "bootstrap failed: ";
// Logged on quit when the local services could not be stopped.
inline constexpr std::string_view k_quit_left_services_running = "quit: the local services were left running: ";
inline constexpr std::string_view k_web_ui_open_failed = "web UI open failed: ";
// Starts with a space: the caller puts the action's name in front, giving lines such as "name
// failed: detail".
inline constexpr std::string_view k_action_failed = " failed: ";
// Logged when the logs folder cannot be opened.
inline constexpr std::string_view k_logs_folder_failed = "logs folder failed: ";
/// Written once, when `main` is closed on a desktop without a tray host.
inline constexpr std::string_view k_no_tray_host =
    "No tray host runs on this desktop, so Varnholt Zorla has no tray icon and keeps running with its window "
    "closed. Start Varnholt Zorla again to bring the window back; quit it with File \u25b8 Quit Varnholt Zorla "
    "(Ctrl+Q).";

}  // namespace zorla::desktop::core::messages
