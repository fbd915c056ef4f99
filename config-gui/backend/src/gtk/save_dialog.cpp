// The native save dialog.

#include "save_dialog.hpp"

#include <memory>

#include "gobject_ref.hpp"

namespace ostedit::gtk {

namespace {

// A missing key and a value that is not a string both give an empty text, so callers need no
// checks of their own.
std::string text_member(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// What waits for the dialog's answer: the dialog itself and the caller's callback.
struct PendingDialog {
    // Holds the dialog's only reference here, since a native chooser is returned owned, not
    // floating. Without it the dialog would go before the user answered.
    ObjectRef<GtkFileChooserNative> dialog;
    std::function<void(std::optional<std::string>)> done;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    // Takes back what show_save_dialog released, so the dialog and the callback are freed on every
    // way out.
    std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(data));
    // A second response would otherwise be given data that is already freed.
    g_signal_handlers_disconnect_by_data(dialog, data);
    std::optional<std::string> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        const OwnedText file(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
        // The name is null when the choice has no local path; that counts as cancelled.
        if (file.get() != nullptr) chosen = file.get();
    }
    pending->done(std::move(chosen));
}

}  // namespace

void show_save_dialog(GtkWindow* parent, const Json& options, std::function<void(std::optional<std::string>)> done) {
    const std::string title = text_member(options, "title");
    auto pending = std::make_unique<PendingDialog>();
    pending->dialog = ObjectRef<GtkFileChooserNative>(gtk_file_chooser_native_new(
        title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr));
    pending->done = std::move(done);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(pending->dialog.get());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(pending->dialog.get()), TRUE);

    if (const auto filters = options.find("filters"); filters != options.end() && filters->is_array()) {
        for (const Json& f : *filters) {
            if (!f.is_object()) continue;
            GtkFileFilter* filter = gtk_file_filter_new();  // floating: the chooser takes it
            gtk_file_filter_set_name(filter, text_member(f, "name").c_str());
            if (const auto extensions = f.find("extensions"); extensions != f.end() && extensions->is_array()) {
                for (const Json& extension : *extensions) {
                    if (extension.is_string()) {
                        // "txt" becomes the pattern "*.txt".
                        gtk_file_filter_add_pattern(filter, ("*." + extension.get<std::string>()).c_str());
                    }
                }
            }
            gtk_file_chooser_add_filter(chooser, filter);
        }
    }

    // The proposed file: its folder when it names one that exists, and its name.
    const std::string proposed = text_member(options, "defaultPath");
    // "/home/a/out.txt" is cut at 7: folder "/home/a", name "out.txt". For "/out.txt" the cut is 0
    // and the folder "/". A path not starting with "/", such as "dir/out.txt", gives only its
    // name.
    const std::size_t cut = proposed.find_last_of("/\\");
    const std::string name = cut == std::string::npos ? proposed : proposed.substr(cut + 1);
    if (cut != std::string::npos && proposed.front() == '/') {
        const std::string folder = cut == 0 ? std::string("/") : proposed.substr(0, cut);
        if (g_file_test(folder.c_str(), G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    }
    if (!name.empty()) gtk_file_chooser_set_current_name(chooser, name.c_str());

    // Fetched before release(), which leaves `pending` empty.
    GtkNativeDialog* dialog = GTK_NATIVE_DIALOG(pending->dialog.get());
    // From here the signal owns the data, and on_response frees it.
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending.release());
    gtk_native_dialog_show(dialog);
}

}  // namespace ostedit::gtk
