// The setup hook fixes the language once and builds the menu in it.

#include "i18n/i18n.h"
#include "lib/setup.h"
#include "support/fakes.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace korvo_studio_lib;
using korvo_studio_lib::testing::FakeApplication;
using korvo_studio_lib::testing::TempDir;
using korvo_studio_lib::testing::write_all;

class RecordingMenus : public MenuFacility {
public:
    std::vector<Submenu> installed;
    std::optional<std::string> failure;
    std::expected<void, std::string> install(const std::vector<Submenu>& menu_bar) override
    {
        if (failure)
            return std::unexpected(*failure);
        installed = menu_bar;
        return {};
    }
};

std::string shape(const Submenu& submenu)
{
    std::string out = submenu.label + (submenu.id ? "#" + *submenu.id : "") + ":";
    for (const auto& item : submenu.items) {
        switch (item.kind) {
        case MenuItem::Kind::Separator: out += " |"; break;
        case MenuItem::Kind::Custom: out += " [" + item.id + " " + item.label + " " + item.accelerator + "]"; break;
        case MenuItem::Kind::Standard: out += " " + item.label; break;
        }
    }
    return out;
}

// One process, one language: this binary chooses German once and checks everything against it.
TEST(Setup, ChoosesTheLanguageOnceAndBuildsTheMenuInIt)
{
    TempDir config, resource;
    write_all(config / "settings.json", R"({"language": "de"})");
    // A German table that lacks menu.zoom, and a file with the id in other letter case.
    write_all(resource / "locales" / "de.json", R"({"id": "de", "name": "Deutsch", "monaco": "de", "strings": {
        "menu.file": "Datei", "menu.edit": "Bearbeiten", "menu.window": "Fenster",
        "menu.newProject": "Neues Projekt…", "menu.openProject": "Projekt öffnen…",
        "menu.settings": "Einstellungen…", "menu.quit": "Beenden", "menu.undo": "Rückgängig",
        "menu.redo": "Wiederholen", "menu.cut": "Ausschneiden", "menu.copy": "Kopieren",
        "menu.paste": "Einfügen", "menu.selectAll": "Alles auswählen", "menu.minimize": "Minimieren",
        "menu.closeWindow": "Fenster schließen"}})");
    write_all(resource / "locales" / "upper.json", R"({"id": "DE", "name": "Falsch", "monaco": "", "strings": {"menu.file": "X"}})");
    FakeApplication application;
    application.config = config.path();
    application.resource = resource.path();

    RecordingMenus menus;
    ASSERT_TRUE(setup(application, menus));
    ASSERT_EQ(menus.installed.size(), 3u);
    EXPECT_EQ(shape(menus.installed[0]), "Datei: [new_project Neues Projekt… CmdOrCtrl+N] [open_project Projekt "
                                         "öffnen… CmdOrCtrl+O] | [settings Einstellungen… CmdOrCtrl+,] | Beenden");
    EXPECT_EQ(shape(menus.installed[1]),
              "Bearbeiten: Rückgängig Wiederholen | Ausschneiden Kopieren Einfügen Alles auswählen");
    // The missing key keeps its English text; the window menu carries the reserved id.
    EXPECT_EQ(shape(menus.installed[2]), "Fenster#__WINDOW_SUBMENU__: Minimieren Zoom | Fenster schließen");

    auto language = i18n::get_language();
    EXPECT_EQ(language["id"], "de");
    EXPECT_EQ(language["monaco"], "de");
    EXPECT_EQ(language["strings"]["common.readFailed"], "Can't read {path}: {error}");

    // The table is fixed: a second setup with another language changes nothing.
    write_all(config / "settings.json", R"({"language": "en"})");
    ASSERT_TRUE(setup(application, menus));
    EXPECT_EQ(i18n::translate("menu.file"), "Datei");

    // A menu that cannot be installed is the hook's error.
    menus.failure = "no menu bar";
    EXPECT_EQ(setup(application, menus).error(), "no menu bar");
}

TEST(Setup, MenuEventsGoToThePageWithTheItemId)
{
    FakeApplication application;
    on_menu_event(application, "new_project");
    on_menu_event(application, "anything else");
    ASSERT_EQ(application.emitted.size(), 2u);
    EXPECT_EQ(application.emitted[0].first, "menu");
    EXPECT_EQ(application.emitted[0].second, "new_project");
    EXPECT_EQ(application.emitted[1].second, "anything else");
}

} // namespace
