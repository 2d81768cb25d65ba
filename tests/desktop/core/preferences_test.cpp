/*
 * Checks how desktop preferences are read from the settings file of the current state layout. With
 * no file every default applies, and a well-formed object overrides only the keys it names. A file
 * that breaks any rule shown here falls back entirely to the defaults. When the ownership context
 * may not write, the file is not applied and quick chat and its usage are off. The `with` helper
 * builds each expected value as the defaults plus one edit.
 */
#include "desktop/core/preferences.hpp"

#include <gtest/gtest.h>

#include "desktop/support/desktop_fixture.hpp"

namespace zorla::desktop::core {
namespace {

using testing::DesktopFixture;
using testing::OwnershipFixtureOptions;

// Starts from the defaults and applies one edit, so the expected value differs from the defaults
// only in the fields the lambda sets. A captureless lambda converts to this function pointer.
Preferences with(void (*change)(Preferences&)) {
    Preferences preferences = default_preferences();
    change(preferences);
    return preferences;
}

TEST(Preferences, ReadFromTheCurrentDataSet) {
    DesktopFixture desktop;
    const state::StateLayout& layout = desktop.shell()->layout();
    // No file: every default, quick chat and usage on.
    EXPECT_EQ(read_desktop_preferences(layout), default_preferences());
    // Pins the default text values themselves, since every comparison against
    // default_preferences() would otherwise follow a changed default unnoticed.
    EXPECT_EQ(default_preferences().quick_chat_menu_bar_mode, "single");
    EXPECT_EQ(default_preferences().quick_chat_appearance, "glass");
    EXPECT_EQ(default_preferences().avatar_style, "flat");
    EXPECT_EQ(default_preferences().startup_theme, "system");

    struct Case {
        const char* file;
        Preferences expected;
    };
    // Each case is the whole text of the file. After the first two, every case voids the entire
    // file, even where a valid quickChatEnabled is present: a string where a boolean belongs,
    // null, a repeated key, a leading byte-order mark, a second value after the object, a byte
    // that is not valid UTF-8, and an empty file.
    const Case cases[] = {
        {R"({"quickChatEnabled": false})", with([](Preferences& p) { p.quick_chat_enabled = false; })},
        {" {\"startupTheme\":\"dark\",\"menuBarAttention\":true,\"avatarStyle\":\"round\"}\n",
         with([](Preferences& p) {
             // Leading space, trailing newline and the unknown menuBarAttention key are tolerated;
             // only the two named keys change.
             p.startup_theme = "dark";
             p.avatar_style = "round";
         })},
        {R"({"quickChatShowUsage": "false", "quickChatEnabled": false})", default_preferences()},
        {R"({"quickChatEnabled": null})", default_preferences()},
        {R"({"quickChatEnabled": false, "quickChatEnabled": false})", default_preferences()},
        {"\xEF\xBB\xBF{\"quickChatEnabled\": false}", default_preferences()},
        {R"({"quickChatEnabled": false} {})", default_preferences()},
        {"{\"quickChatMenuBarMode\": \"\xff\"}", default_preferences()},
        {"", default_preferences()},
    };
    // Each case writes the settings file and reads it back through the same layout; SCOPED_TRACE
    // names the file text of a failing case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        desktop.write_settings(c.file);
        EXPECT_EQ(read_desktop_preferences(layout), c.expected);
    }
    // A file larger than 1 MiB is not read at all.
    const std::string setting = R"({"quickChatEnabled": false})";
    // Spaces pad the file to exactly 1024 * 1024 bytes, which is still read; the next write adds
    // one more space, and that file is ignored, so the limit is inclusive.
    desktop.write_settings(std::string(1024 * 1024 - setting.size(), ' ') + setting);
    EXPECT_FALSE(read_desktop_preferences(layout).quick_chat_enabled);
    desktop.write_settings(std::string(1024 * 1024 - setting.size() + 1, ' ') + setting);
    EXPECT_EQ(read_desktop_preferences(layout), default_preferences());
}

TEST(Preferences, WithoutAContextThatMayWriteQuickChatIsOff) {
    OwnershipFixtureOptions options;
    options.can_write = false;
    DesktopFixture desktop(options);
    // The file asks for quick chat, its usage and a round avatar, yet the expected value is the
    // defaults with both quick-chat flags off, so avatarStyle is not applied either.
    desktop.write_settings(R"({"quickChatEnabled": true, "quickChatShowUsage": true, "avatarStyle": "round"})");
    const Preferences closed = with([](Preferences& p) {
        p.quick_chat_enabled = false;
        p.quick_chat_show_usage = false;
    });
    EXPECT_EQ(read_desktop_preferences(desktop.shell()->layout()), closed);
    // Neither removing nor corrupting the receipt changes the result; it stays the same closed
    // set.
    desktop.remove_receipt();
    EXPECT_EQ(read_desktop_preferences(desktop.shell()->layout()), closed);
    desktop.break_receipt();
    EXPECT_EQ(read_desktop_preferences(desktop.shell()->layout()), closed);
}

}  // namespace
}  // namespace zorla::desktop::core
