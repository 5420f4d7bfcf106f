// Shows one real GTK dialog through the window's dialog facility, asked from a
// worker thread as the commands ask, and prints the answer as one JSON line:
// {"outcome":"cancelled"|"path"|"not_a_path","path":...}. Arguments: the kind
// (open, save, folder), then optionally the suggested name.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <thread>

#include "gtk/dialogs.hpp"
#include "json/json.hpp"
#include "webview/webview.hpp"

using namespace kelvorn::desktop;

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv) || argc < 2) return 2;
    std::string kind = argv[1];
    DialogRequest request;
    request.kind = kind == "save" ? DialogKind::save_file
                   : kind == "folder" ? DialogKind::choose_folder
                                      : DialogKind::open_file;
    if (request.kind == DialogKind::open_file)
        request.filters = {{"ADIF / Cabrillo", {"adi", "adif", "cbr", "log", "ADI", "ADIF", "CBR", "LOG"}}};
    if (argc > 2) request.suggested_name = argv[2];
    GtkDialogs dialogs;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::thread worker([&] {
        DialogAnswer a = dialogs.show(request);
        static const char* OUTCOMES[] = {"cancelled", "path", "not_a_path"};
        kelvorn::json::Value out = kelvorn::json::Value::object();
        out.set("outcome", kelvorn::json::Value(OUTCOMES[static_cast<int>(a.outcome)]));
        out.set("path", kelvorn::json::Value(kelvorn::webview::path_text(a.path)));
        std::printf("%s\n", kelvorn::json::to_text(out).c_str());
        std::fflush(stdout);
        g_main_loop_quit(loop);
    });
    g_main_loop_run(loop);
    worker.join();
    return 0;
}
