// Preparing (plan over the log, keep the preview) and publishing (plan again,
// compare, write the kept texts into a new folder).
//
// Preparing reads and then writes, so it begins IMMEDIATE: under WAL a
// deferred read that later wants to write fails at once when another
// connection committed meanwhile, and the busy timeout does not cover that
// upgrade. Publishing writes nothing to the database and stays deferred; it
// commits before the first file is made, so no lock is held while writing.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "base/error.hpp"
#include "base/file.hpp"
#include "export/export.hpp"
#include "projection/parallel_map.hpp"
#include "sqlite/sqlite.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::export_ {

namespace {

// Gives the views' memory back on several threads: a log's views are many
// small blocks, most of them made on the threads that parsed them, and one
// thread freeing them all takes longer than reading them did.
void release(std::vector<model::QsoView>& views) {
    constexpr std::size_t PER_THREAD = 1024;
    const std::size_t parts =
        std::min(projection::usable_threads(), (views.size() + PER_THREAD - 1) / PER_THREAD);
    const auto clear = [&views, parts](std::size_t part) {
        const std::size_t begin = views.size() * part / parts, end = views.size() * (part + 1) / parts;
        for (std::size_t i = begin; i < end; ++i) {
            std::vector<model::Variant>().swap(views[i].variants);
            std::vector<std::string>().swap(views[i].stale);
        }
    };
    projection::for_each_index(parts, clear);
    std::vector<model::QsoView>().swap(views);
}

std::string os_error(int err) { return std::strerror(err); }

class PublishCountingSink final : public json::ByteSink {
public:
    void write(std::string_view bytes) override { total += bytes.size(); }
    std::size_t total = 0;
};

// The compact text of the preview, made in a buffer of its exact length:
// grown by doubling, the text of a large package would hold its old and its
// new buffer at once. Counting is one more pass of the writer, without a text.
std::string preview_text(const PreparedExport& prepared) {
    PublishCountingSink size;
    json::write_to(prepared, size);
    std::string text;
    text.reserve(size.total);
    json::CompactWriter w(text);
    prepared.write(w);
    return text;
}

// Removes the temporary second names a write left in the package's folder:
// where the no-replace rename is refused (NFS, FUSE) a file is linked to its
// name, and a share may keep the temporary name it was asked to remove. The
// folder is the package's own, made by this publish, so every such name in it
// is the program's.
void sweep_temporaries(const std::filesystem::path& folder) noexcept {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().native();
        if (!base::is_left_temporary(name, "")) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(it->path().c_str());
    }
}

}  // namespace

void write_new(const std::filesystem::path& path, std::string_view bytes) {
    base::create_new_file(path, bytes, 0600);
}

Manifest prepare(store::Store& store, const RuleSource& source, std::string_view recipe,
                 const Selection& selection, std::string_view created_at, const Limits& limits,
                 const PrepareHooks& hooks) {
    sqlite::Connection& conn = store.connection();
    sqlite::Transaction tx(conn);
    const model::Context context = store.context();
    check_selection(selection, limits);
    // In the table's own order: walking the id index, as views() does, looks
    // every row up once more, and planning puts the views in id order itself.
    std::vector<model::QsoView> views = store.views_as_stored();
    if (hooks.after_views) hooks.after_views();
    PreparedExport prepared = plan(source, recipe, selection, context.collection, views, created_at, limits);
    // A large package is held more than once on its way into the row (the file
    // texts, the row's text, SQLite's record of it): the views and then the
    // file texts are given back as soon as nothing needs them, so that what
    // comes after can take their memory. Freed, the views' many small blocks
    // stay with the allocator, while the preview's text and SQLite's record of
    // it are large blocks that take new pages: without handing the free pages
    // back, the process would hold the log's views and the preview at once.
    // The pages go back while the text is made (most of its pages are touched
    // as it is written, after the trim has begun), and before SQLite's record.
    release(views);
    std::string text;
    {
        const std::jthread trim = projection::beside([] { ::malloc_trim(0); });
        text = preview_text(prepared);
    }
    prepared.contents.clear();
    store::detail::set_meta_text(conn, PREVIEW_KEY, text);
    tx.commit();
    return std::move(prepared.manifest);
}

Manifest publish(store::Store& store, const base::Uuid& preview, const std::filesystem::path& folder,
                 const Limits& limits) {
    sqlite::Connection& conn = store.connection();
    std::optional<PreparedExport> stored;
    {
        sqlite::Transaction tx(conn, sqlite::Begin::deferred);
        stored = store::get_json<PreparedExport>(conn, store::Table::meta, PREVIEW_KEY);
        if (!stored) throw Error(i18n::text("najpierw przygotuj podgląd paczki", "prepare an export preview first"));
        const Manifest& m = stored->manifest;
        if (m.id != preview) throw Error("export preview replaced; prepare again");
        if (!m.ready) throw Error("export has blocking issues or no contacts");
        const model::Context context = store.context();
        if (context.collection != m.collection) throw kelvorn::fault("export collection mismatch");
        std::vector<model::QsoView> views = store.views_as_stored();
        const PreparedExport fresh =
            plan(stored->rule, m.recipe, m.selection, m.collection, views, m.created_at, limits);
        release(views);
        if (!fresh.manifest.ready || fresh.manifest.input_digest != m.input_digest)
            throw Error("export input changed; prepare again");
        if (fresh.contents != stored->contents || files_digest(fresh.manifest.files) != files_digest(m.files))
            throw kelvorn::fault("export preview failed integrity check");
        tx.commit();
    }

    if (::mkdir(folder.c_str(), 0777) != 0)
        throw Error("export needs a new directory; existing directories are never overwritten",
                    Error(os_error(errno)));
    try {
        for (const auto& [name, text] : stored->contents) write_new(folder / name, text);
        write_new(folder / "rules.json", json::pretty(stored->rule));
        // Last: its presence marks a whole package.
        write_new(folder / "manifest.json", json::pretty(stored->manifest));
        sweep_temporaries(folder);
        base::sync_folder(folder);
        // "a/b/" names the folder b: its parent is a, not b itself.
        const std::filesystem::path named = folder.has_filename() ? folder : folder.parent_path();
        const std::filesystem::path parent = named.parent_path();
        if (!parent.empty()) base::sync_folder(parent);
    } catch (const Error& e) {
        throw Error(i18n::format("paczka w {} jest niekompletna: {}; wybierz nowy katalog i spróbuj ponownie", "export incomplete at {}: {}; choose a new directory to retry",
                                base::shown_path(folder), e.full_message()));
    }
    return std::move(stored->manifest);
}

}  // namespace kelvorn::export_
