// The native menu bar: the setup hook's menu model made into GTK menus with their accelerators.

#include "shell/shell.h"

#include <cctype>

namespace korvo_studio_shell {

namespace {

// Splits a text such as "Ctrl+Shift+S" into a modifier mask and a key value: each part before a
// plus must be a known modifier, and what remains is the key. Names longer than one character,
// such as "F5", are looked up by GDK's key names. On false, the outputs may be partly filled and
// must not be used.
bool parse_accelerator(std::string_view text, guint& key, GdkModifierType& modifiers)
{
    modifiers = static_cast<GdkModifierType>(0);
    std::string_view rest = text;
    while (true) {
        // The search starts at the second character, so a plus in first place is the key and not a
        // separator: "Ctrl++" leaves "+" after the modifier is removed.
        auto plus = rest.find('+', 1);
        if (plus == std::string_view::npos)
            break;
        auto modifier = rest.substr(0, plus);
        if (modifier == "CmdOrCtrl" || modifier == "Ctrl" || modifier == "CommandOrControl")
            modifiers = static_cast<GdkModifierType>(modifiers | GDK_CONTROL_MASK);
        else if (modifier == "Shift")
            modifiers = static_cast<GdkModifierType>(modifiers | GDK_SHIFT_MASK);
        else if (modifier == "Alt")
            modifiers = static_cast<GdkModifierType>(modifiers | GDK_MOD1_MASK);
        else
            return false;
        rest.remove_prefix(plus + 1);
    }
    if (rest == ",")
        key = GDK_KEY_comma;
    else if (rest.size() == 1)
        key = gdk_unicode_to_keyval(static_cast<guint32>(std::tolower(static_cast<unsigned char>(rest[0]))));
    else
        key = gdk_keyval_from_name(std::string(rest).c_str());
    // GDK returns VoidSymbol for a name it does not know, which is how a misspelt or empty key is
    // refused.
    return key != 0 && key != GDK_KEY_VoidSymbol;
}


} // namespace

// Builds the whole bar first and packs it into the window's box at the end, so an invalid
// accelerator returns its error before any of the bar is shown.
std::expected<void, std::string> Builder::Shell::install(const std::vector<Submenu>& menu_bar)
{
    GtkWidget* bar = gtk_menu_bar_new();
    for (const auto& submenu : menu_bar) {
        GtkWidget* top = gtk_menu_item_new_with_label(submenu.label.c_str());
        GtkWidget* menu = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(menu), accelerators);
        for (const auto& item : submenu.items) {
            GtkWidget* widget = nullptr;
            switch (item.kind) {
            case MenuItem::Kind::Separator:
                widget = gtk_separator_menu_item_new();
                break;
            case MenuItem::Kind::Custom: {
                widget = gtk_menu_item_new_with_label(item.label.c_str());
                guint key = 0;
                GdkModifierType modifiers;
                if (!item.accelerator.empty()) {
                    if (!parse_accelerator(item.accelerator, key, modifiers))
                        return std::unexpected("invalid accelerator " + item.accelerator);
                    // The key combination emits the same "activate" signal as a click, so both
                    // reach the handler connected below.
                    gtk_widget_add_accelerator(widget, "activate", accelerators, key, modifiers,
                                               GTK_ACCEL_VISIBLE);
                }
                // The widget gets its own copy of the id, freed along with it, so the menu model
                // need not outlive this call.
                g_object_set_data_full(G_OBJECT(widget), "korvo-menu-id", g_strdup(item.id.c_str()), g_free);
                g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* source, gpointer data) {
                                     auto* shell = static_cast<Shell*>(data);
                                     const char* id =
                                         static_cast<const char*>(g_object_get_data(G_OBJECT(source), "korvo-menu-id"));
                                     // Every handler is called for every custom item and has to
                                     // tell them apart by the id.
                                     for (auto& handler : shell->menu_handlers)
                                         handler(*shell, id);
                                 }),
                                 this);
                break;
            }
            case MenuItem::Kind::Standard: {
                widget = gtk_menu_item_new_with_label(item.label.c_str());
                // The clipboard items only show their keys; the keys themselves go to the page.
                guint hint = 0;
                switch (item.standard) {
                case StandardItem::Cut: hint = GDK_KEY_x; break;
                case StandardItem::Copy: hint = GDK_KEY_c; break;
                case StandardItem::Paste: hint = GDK_KEY_v; break;
                case StandardItem::SelectAll: hint = GDK_KEY_a; break;
                default: gtk_widget_set_sensitive(widget, FALSE); break;
                }
                // Only the text beside the label is set; nothing is added to the accelerator
                // group. The cast relies on GTK giving a menu item created with a label a
                // GtkAccelLabel as its child.
                if (hint)
                    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(widget))), hint,
                                              GDK_CONTROL_MASK);
                break;
            }
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
        }
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    }
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    // Packing puts the bar after the children already in the box; position 0 moves it above them.
    gtk_box_reorder_child(GTK_BOX(box), bar, 0);
    return {};
}

} // namespace korvo_studio_shell
