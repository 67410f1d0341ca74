/*
 * Chooses the interface language at startup, builds the translated menu bar and passes on menu
 * choices. setup() settles the language first and then installs the result of build_menu_bar().
 * When a menu item is chosen, on_menu_event() emits its id unchanged as the payload of a "menu"
 * event.
 */
#include "lib/setup.h"

#include "i18n/i18n.h"
#include "settings.h"

namespace korvo_studio_lib {

using i18n::translate;

namespace {

MenuItem custom(std::string id, std::string_view label_key, std::string accelerator)
{
    return MenuItem{MenuItem::Kind::Custom, std::move(id), translate(label_key), std::move(accelerator)};
}

// Leaves id and accelerator empty; the StandardItem value alone says which ready-made item is
// meant.
MenuItem standard(StandardItem item, std::string_view label_key)
{
    return MenuItem{MenuItem::Kind::Standard, {}, translate(label_key), {}, item};
}

MenuItem separator()
{
    // The default kind is Separator, so an untouched MenuItem already is one.
    return MenuItem{};
}

} // namespace

std::vector<Submenu> build_menu_bar()
{
    // Built in this order so every label is made after the table is fixed.
    auto new_project = custom("new_project", "menu.newProject", "CmdOrCtrl+N");
    auto open_project = custom("open_project", "menu.openProject", "CmdOrCtrl+O");
    auto settings_item = custom("settings", "menu.settings", "CmdOrCtrl+,");

    Submenu edit{translate("menu.edit"),
                 std::nullopt,
                 {standard(StandardItem::Undo, "menu.undo"), standard(StandardItem::Redo, "menu.redo"), separator(),
                  standard(StandardItem::Cut, "menu.cut"), standard(StandardItem::Copy, "menu.copy"),
                  standard(StandardItem::Paste, "menu.paste"), standard(StandardItem::SelectAll, "menu.selectAll")}};
    Submenu window{translate("menu.window"),
                   std::string(window_submenu_id),
                   {standard(StandardItem::Minimize, "menu.minimize"), standard(StandardItem::Maximize, "menu.zoom"),
                    separator(), standard(StandardItem::CloseWindow, "menu.closeWindow")}};
    Submenu file{translate("menu.file"),
                 std::nullopt,
                 {std::move(new_project), std::move(open_project), separator(), std::move(settings_item), separator(),
                  standard(StandardItem::Quit, "menu.quit")}};
    // The bar lists File, Edit, Window, which is not the order they were built in above.
    return {std::move(file), std::move(edit), std::move(window)};
}

std::expected<void, std::string> setup(const Application& application, MenuFacility& menus)
{
    auto language = settings::load_settings(application).language;
    auto english = i18n::load_locale();
    auto files = i18n::list_locale_files(application);
    // Must come before build_menu_bar(): translate() runs while the menu is built and the labels
    // are stored as finished strings, so a language set later would not reach them.
    i18n::set_current_language(i18n::choose_language(language, std::move(english), files));
    return menus.install(build_menu_bar());
}

void emit_menu_event(Application& application, std::string_view id)
{
    application.emit("menu", Json(id));
}

void on_menu_event(Application& application, std::string_view id)
{
    emit_menu_event(application, id);
}

} // namespace korvo_studio_lib
