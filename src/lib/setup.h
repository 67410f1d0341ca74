#pragma once

#include "lib/application.h"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace korvo_studio_lib {

// The menu facility's ready-made items.
enum class StandardItem : std::uint8_t { Quit, Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize, Maximize, CloseWindow };

struct MenuItem {
    enum class Kind : std::uint8_t { Custom, Standard, Separator };
    Kind kind = Kind::Separator;
    std::string id;          // custom items
    std::string label;
    std::string accelerator; // custom items: "CmdOrCtrl+N"
    StandardItem standard = StandardItem::Quit;
};

struct Submenu {
    std::string label;
    std::optional<std::string> id;
    std::vector<MenuItem> items;
};

// The framework's reserved identifier of the window menu.
inline constexpr std::string_view window_submenu_id = "__WINDOW_SUBMENU__";

// What the setup hook needs of the framework's menu facility.
class MenuFacility {
public:
    virtual ~MenuFacility() = default;
    virtual std::expected<void, std::string> install(const std::vector<Submenu>& menu_bar) = 0;
};

// Fixes the interface language for the life of the process, then builds and installs the menu.
std::expected<void, std::string> setup(const Application& application, MenuFacility& menus);
// The menu bar in the current language.
std::vector<Submenu> build_menu_bar();

void on_menu_event(Application& application, std::string_view id);
void emit_menu_event(Application& application, std::string_view id);

} // namespace korvo_studio_lib
