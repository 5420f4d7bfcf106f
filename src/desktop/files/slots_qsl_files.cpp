// The QSL-file commands and the erasing of trashed contacts. export_qsl and
// export_qsl_folder come only from the shell's save dialogs (the gate refuses
// them from the page); every file is created whole or not at all and never
// replaces anything.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/uuid.hpp"
#include "desktop/desktop.hpp"
#include "desktop/handlers.hpp"
#include "desktop/log/log_cache.hpp"
#include "desktop/log/view_cells.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "qsl_file/qsl_file.hpp"
#include "store/store.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::desktop {

namespace {

namespace fs = std::filesystem;

// A failure before any byte was written names the dialog's remedy, with the
// system's reason beneath; a later one (the write, the flush) is the system's
// own reason. Either way nothing is left at the path or beside it.
void create(const fs::path& path, const std::string& bytes, std::string_view refusal) {
    try {
        base::create_new_file(path, bytes, 0666);
    } catch (const Error& e) {
        if (e.has_marker(base::FILE_EXISTS_MARKER) || base::not_created(e)) throw Error(std::string(refusal), e);
        if (e.has_marker(base::FILE_NOT_DURABLE_MARKER)) throw;
        if (const std::optional<int> err = base::system_error_of(e)) throw Error(std::system_category().message(*err));
        throw;
    }
}

std::string cannot_save_file() {
    return i18n::text("Nie można zapisać pliku. Wybierz nową nazwę i katalog z prawem zapisu.",
                      "Cannot save the file. Choose a new name and a folder you can write to.");
}
std::string cannot_save_folder() {
    return i18n::text("Nie można zapisać pliku. Wybierz katalog z prawem zapisu.",
                      "Cannot save the file. Choose a folder you can write to.");
}

bool taken(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

json::Value texts(const std::vector<std::string>& list) {
    json::Value out = json::Value::array();
    for (const std::string& t : list) out.push(json::Value(t));
    return out;
}

}  // namespace

void fill_qsl_files(Handlers& h) {
    h.set("export_qsl", [](Desktop& d, Request& r) -> json::Value {
        const std::string path = r.get<std::string>("path");
        // ".qsl" alone is a name without extension; the case counts.
        if (fs::path(path).extension() != ".qsl")
            throw Error(i18n::text("Wybierz nazwę z rozszerzeniem .qsl.", "Choose a name with the .qsl extension."));
        std::string bytes;
        {
            store::Store s = d.open();
            bytes = qsl_file::export_file(s, r.get<std::vector<base::Uuid>>("ids"));
        }
        create(path, bytes, cannot_save_file());
        return json::Value(path);
    });
    h.set("qsl_file_name", [](Desktop& d, Request& r) -> json::Value {
        store::Store s = d.open();
        return json::Value(qsl_file::file_name(s, r.get<std::vector<base::Uuid>>("ids")));
    });
    h.set("export_qsl_folder", [](Desktop& d, Request& r) -> json::Value {
        const std::vector<base::Uuid>& ids = r.get<std::vector<base::Uuid>>("ids");
        const fs::path directory(r.get<std::string>("directory"));
        store::Store s = d.open();
        std::map<std::string, std::vector<base::Uuid>> groups;
        for (const base::Uuid& id : ids) {
            const model::QsoView view = s.view(id);
            const model::Qso* qso = view.qso();
            if (!qso) throw Error(i18n::text("QSO nie istnieje albo jest w koszu", "the QSO does not exist or is in the trash"));
            groups[unicode::ascii_upper(qso->call)].push_back(id);
        }
        std::vector<std::string> files;
        for (const auto& [call, group] : groups) {
            const std::string bytes = qsl_file::export_file(s, group);
            const std::string name = qsl_file::file_name(s, group);
            std::string stem = name;
            while (stem.ends_with(".qsl")) stem.resize(stem.size() - 4);
            fs::path candidate = directory / name;
            for (int n = 2; taken(candidate); ++n) candidate = directory / fmt::format("{}-{}.qsl", stem, n);
            create(candidate, bytes, cannot_save_folder());
            files.push_back(candidate.string());
        }
        json::Value answer = json::Value::object();
        answer.set("files", texts(files));
        return answer;
    });
    h.set("preview_qsl", [](Desktop& d, Request& r) -> json::Value {
        store::Store s = d.open();
        // The facade's cached views: one committed state, the overlaid views
        // the store would read again, in ascending contact id.
        const std::shared_ptr<const LogCache> log = d.log(s);
        // Through the contact-history index (kept by call for each cache
        // value): only the senders' contacts, not the whole log, per file.
        const qsl_file::ViewsOfCalls views_of = [&](std::span<const std::string> base_calls) {
            const std::shared_ptr<const HistoryIndex> history = history_index(*log);
            std::vector<const model::QsoView*> views;
            for (const std::string& call : base_calls)
                if (const auto it = history->by_base_call.find(call); it != history->by_base_call.end())
                    for (const std::uint32_t at : it->second) views.push_back((*log->views)[at].get());
            std::sort(views.begin(), views.end(),
                      [](const model::QsoView* a, const model::QsoView* b) { return a->id < b->id; });
            views.erase(std::unique(views.begin(), views.end()), views.end());
            return views;
        };
        return json::to_value(qsl_file::preview(s, r.get<std::string>("text"), views_of));
    });
    h.set("accept_qsl", [](Desktop& d, Request& r) -> json::Value {
        store::Store s = d.open();
        const std::vector<base::Uuid> accepted =
            qsl_file::accept(s, r.get<std::string>("text"), r.get<std::vector<qsl_file::Selection>>("selected"),
                             r.get<bool>("recognize"));
        json::Value out = json::Value::array();
        for (const base::Uuid& id : accepted) out.push(json::Value(id.to_string()));
        return out;
    });
    h.set("purge_contacts", [](Desktop& d, Request& r) -> json::Value {
        const std::vector<base::Uuid>& ids = r.get<std::vector<base::Uuid>>("ids");
        json::Value answer = json::Value::object();
        if (ids.empty()) {
            answer.set("erased", json::Value(std::uint64_t{0}));
            return answer;
        }
        store::Store s = d.open();
        // An id named twice is erased once: two purge events of one contact
        // built from the same heads would refuse the second.
        std::vector<std::pair<base::Uuid, std::vector<std::string>>> entries;
        std::set<base::Uuid> seen;
        for (const base::Uuid& id : ids) {
            const model::QsoView view = s.view(id);
            if (seen.insert(id).second) entries.emplace_back(id, view.heads());
        }
        answer.set("erased", json::Value(static_cast<std::uint64_t>(s.purge(entries))));
        return answer;
    });
}

}  // namespace kelvorn::desktop
