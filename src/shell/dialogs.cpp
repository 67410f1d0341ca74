// The native file and message dialogs behind the built-in "plugin:dialog|" commands, and the
// answers the end-to-end tests queue for them.

#include "shell/shell.h"

namespace korvo_studio_shell {

// Returns true when a queued answer has stood in for the dialog, so none needs to be shown.
// Answers are used in the order they were queued, and only under automation.
bool Builder::Shell::take_dialog_answer(const Answer& answer)
{
    if (!automation || dialog_answers.empty())
        return false;
    Json given = std::move(dialog_answers.front());
    // Removed before the answer is called, so a dialog requested from within that call would get
    // the next entry.
    dialog_answers.pop_front();
    answer(given);
    return true;
}

// A missing argument and one that is not a string both give an empty text, which the callers treat
// as not given.
std::string Builder::Shell::text_arg(const Json& args, const char* name)
{
    if (args.contains(name) && args[name].is_string())
        return args[name].get<std::string>();
    return {};
}

// Shows the chooser and returns without waiting; the answer comes from the response handler.
// Saving takes precedence over "directory" and ignores "multiple".
void Builder::Shell::show_file_dialog(const Answer& answer, const Json& args, bool save)
{
    bool directory = args.value("directory", false) == true;
    bool multiple = !save && args.value("multiple", false) == true;
    GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = text_arg(args, "title");
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title.empty() ? nullptr : title.c_str(), GTK_WINDOW(window),
                                                    action, "_Cancel", GTK_RESPONSE_CANCEL,
                                                    save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    if (save)
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (args.contains("filters") && args["filters"].is_array()) {
        for (const auto& entry : args["filters"]) {
            if (!entry.is_object())
                continue;
            // The extensions come without a dot or star: "png" becomes the pattern "*.png".
            // Entries that are not objects, and extensions that are not strings, are skipped.
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, text_arg(entry, "name").c_str());
            if (entry.contains("extensions") && entry["extensions"].is_array())
                for (const auto& extension : entry["extensions"])
                    if (extension.is_string())
                        gtk_file_filter_add_pattern(filter, ("*." + extension.get<std::string>()).c_str());
            gtk_file_chooser_add_filter(chooser, filter);
        }
    }
    if (std::string path = text_arg(args, "defaultPath"); !path.empty()) {
        std::error_code error;
        // The error_code overload does not throw, so a path that does not exist or cannot be
        // examined counts as a file. For saving, "/home/a/x.txt" then opens the folder "/home/a"
        // with "x.txt" filled in as the name.
        if (std::filesystem::is_directory(path, error)) {
            gtk_file_chooser_set_current_folder(chooser, path.c_str());
        } else {
            std::filesystem::path file(path);
            if (file.has_parent_path())
                gtk_file_chooser_set_current_folder(chooser, file.parent_path().c_str());
            if (save)
                gtk_file_chooser_set_current_name(chooser, file.filename().c_str());
            else
                gtk_file_chooser_set_filename(chooser, path.c_str());
        }
    }
    // The response handler is a plain C callback and cannot capture, and its data pointer already
    // carries the answer, so this flag travels on the dialog itself.
    g_object_set_data(G_OBJECT(dialog), "korvo-multiple", GINT_TO_POINTER(multiple ? 1 : 0));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* source, gint response, gpointer data) {
                         // Takes over the heap copy made when the signal was connected, and frees
                         // it when the handler returns. Destroying the dialog below keeps the
                         // handler from running a second time with the freed pointer.
                         std::unique_ptr<Answer> pending(static_cast<Answer*>(data));
                         auto* chooser = GTK_FILE_CHOOSER(source);
                         bool many = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(source), "korvo-multiple")) != 0;
                         // Null tells the page that nothing was chosen: cancelling and closing the
                         // window both end here. An accepted multiple selection is an array even
                         // for one file, a single one is a plain string.
                         Json answer = nullptr;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             if (many) {
                                 answer = Json::array();
                                 GSList* names = gtk_file_chooser_get_filenames(chooser);
                                 for (GSList* node = names; node; node = node->next) {
                                     answer.push_back(static_cast<char*>(node->data));
                                     // GTK hands over both the names and the list: each name is
                                     // freed here after being copied into the JSON, the list nodes
                                     // after the loop.
                                     g_free(node->data);
                                 }
                                 g_slist_free(names);
                             } else if (char* file = gtk_file_chooser_get_filename(chooser)) {
                                 answer = file;
                                 g_free(file);
                             }
                         }
                         // The chooser must go only after its file names have been read.
                         gtk_widget_destroy(GTK_WIDGET(source));
                         (*pending)(answer);
                     }),
                     new Answer(answer));
    gtk_widget_show(dialog);
}

void Builder::Shell::show_message_dialog(const Answer& answer, const Json& args)
{
    std::string kind = text_arg(args, "kind");
    // An unknown or missing kind shows as information. A cancel label without any kind makes it a
    // question, while an explicit kind keeps its own icon.
    GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                          : kind == "warning" ? GTK_MESSAGE_WARNING
                                              : GTK_MESSAGE_INFO;
    std::string cancel = text_arg(args, "cancelLabel");
    std::string ok = text_arg(args, "okLabel");
    if (!cancel.empty() && kind.empty())
        type = GTK_MESSAGE_QUESTION;
    // The message is passed through "%s" so that percent signs in it are not read as format
    // directives. GTK adds no buttons of its own, since the labels come from the arguments.
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                               text_arg(args, "message").c_str());
    if (std::string title = text_arg(args, "title"); !title.empty())
        gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    // Without a cancel label the dialog has a single button.
    if (!cancel.empty())
        gtk_dialog_add_button(GTK_DIALOG(dialog), cancel.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), ok.empty() ? "OK" : ok.c_str(), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* source, gint response, gpointer data) {
                         // Owns the copied answer, as in the file dialog. Only the OK button gives
                         // true; cancelling, Escape and closing the window all give false.
                         std::unique_ptr<Answer> pending(static_cast<Answer*>(data));
                         gtk_widget_destroy(GTK_WIDGET(source));
                         (*pending)(Json(response == GTK_RESPONSE_OK));
                     }),
                     new Answer(answer));
    gtk_widget_show(dialog);
}

} // namespace korvo_studio_shell
