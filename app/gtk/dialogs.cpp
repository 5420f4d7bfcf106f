/*
 * Runs file choosers on GTK's main thread for workers that block until the user answers. show
 * packs the request, a promise and the shared state into an Open and queues show_on_main;
 * on_response or cancel_on_main later fulfils the promise, then frees the dialog and the Open.
 * Both show and show_on_main test closing, so a request still queued when the program starts to
 * close is answered as cancelled. show must not be called on the main thread: its wait would stop
 * the loop that delivers the response.
 */
#include "gtk/dialogs.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>

namespace kelvorn::desktop {

// Passed to the GTK callbacks as a bare pointer, so the path that ends the dialog must delete it.
// Its own hold on the state keeps the set alive even if GtkDialogs goes first.
struct GtkDialogs::Open {
    DialogRequest request;
    std::promise<DialogAnswer> answer;
    GtkFileChooserNative* native = nullptr;
    std::shared_ptr<DialogsState> state;
    bool answered = false;

    void finish(DialogAnswer a) {
        // A promise takes one value and a second set_value would throw, so the first answer
        // stands.
        if (answered) return;
        answered = true;
        answer.set_value(std::move(a));
    }
};

// Main-thread state: the dialogs open now, and whether the program is closing.
struct DialogsState {
    // Read by show on the worker, hence atomic; the set is touched on the main thread alone and
    // needs no lock.
    std::atomic<bool> closing{false};
    std::set<GtkDialogs::Open*> open;
};

namespace {

// Call finish first: deleting an unanswered promise makes the waiting get() throw broken_promise.
void close_native(GtkDialogs::Open* open) {
    open->state->open.erase(open);
    if (open->native) {
        gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(open->native));
        g_object_unref(open->native);
        open->native = nullptr;
    }
    delete open;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* open = static_cast<GtkDialogs::Open*>(data);
    DialogAnswer answer = DialogAnswer::cancelled();
    if (response == GTK_RESPONSE_ACCEPT) {
        GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
        // A location without a local path gives null here and is answered as no_path, not as a
        // cancel.
        char* path = file ? g_file_get_path(file) : nullptr;
        answer = path ? DialogAnswer::chosen(path) : DialogAnswer::no_path();
        g_free(path);
        if (file) g_object_unref(file);
    }
    open->finish(std::move(answer));
    close_native(open);
}

gboolean show_on_main(gpointer data) {
    auto* open = static_cast<GtkDialogs::Open*>(data);
    // cancel_all cannot reach this one: it is not in the set yet.
    if (open->state->closing) {
        open->finish(DialogAnswer::cancelled());
        delete open;
        return G_SOURCE_REMOVE;
    }
    const DialogRequest& r = open->request;
    GtkFileChooserAction action = r.kind == DialogKind::save_file ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : r.kind == DialogKind::choose_folder
                                      ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                      : GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* accept = r.kind == DialogKind::save_file ? "_Save"
                         : r.kind == DialogKind::choose_folder ? "_Select"
                                                               : "_Open";
    // GTK 3 titles an untitled dialog with the program's name.
    std::string title = r.title ? *r.title : std::string(dialog_title(r.kind));
    open->native = gtk_file_chooser_native_new(title.c_str(), nullptr, action, accept, "_Cancel");
    GtkNativeDialog* native = GTK_NATIVE_DIALOG(open->native);
    gtk_native_dialog_set_modal(native, FALSE);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(open->native);
    if (r.kind == DialogKind::save_file) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    for (const auto& f : r.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& e : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + e).c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    if (r.start_folder) gtk_file_chooser_set_current_folder(chooser, r.start_folder->c_str());
    if (r.suggested_name) gtk_file_chooser_set_current_name(chooser, r.suggested_name->c_str());
    g_signal_connect(open->native, "response", G_CALLBACK(on_response), open);
    open->state->open.insert(open);
    gtk_native_dialog_show(native);
    return G_SOURCE_REMOVE;
}

gboolean cancel_on_main(gpointer data) {
    auto* state = static_cast<std::shared_ptr<DialogsState>*>(data);
    (*state)->closing = true;
    // A copy, because close_native erases from the set while this loop runs.
    auto open = (*state)->open;
    for (auto* o : open) {
        o->finish(DialogAnswer::cancelled());
        close_native(o);
    }
    delete state;
    return G_SOURCE_REMOVE;
}

}  // namespace

GtkDialogs::GtkDialogs() : state_(std::make_shared<DialogsState>()) {}
GtkDialogs::~GtkDialogs() = default;

DialogAnswer GtkDialogs::show(const DialogRequest& request) {
    if (state_->closing) return DialogAnswer::cancelled();
    auto* open = new Open{request, {}, nullptr, state_, false};
    // Taken before the hand-over, after which the main thread may already have deleted open.
    std::future<DialogAnswer> answer = open->answer.get_future();
    g_main_context_invoke(nullptr, show_on_main, open);
    return answer.get();
}

void GtkDialogs::cancel_all() {
    // Called on the main thread by the close sequence: the dialogs end now.
    cancel_on_main(new std::shared_ptr<DialogsState>(state_));
}

}  // namespace kelvorn::desktop
