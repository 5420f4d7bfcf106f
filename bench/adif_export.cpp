// export_adif of the whole log through Desktop::execute with a warm cache, and
// adif::export_for alone over the cache's contacts, on logbooks of 50,000 and
// 100,000 imported contacts, beside the floor measured in the same run: a loop
// appending every non-empty field of the same contacts, plus one write and
// fsync of what it built. Each time is the median of turns with its floor in
// one child (bench::paired).
// Goals: export_for within 1.5x of the loop; export_adif within 2x of the
// floor; from 50,000 to 100,000 contacts within 2.2x; export_adif's peak
// resident size above the warm-cache baseline within 2x the file's size
// (measured in a forked child of a parent that holds no contacts).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "adif/adif.hpp"
#include "base/error.hpp"
#include "desktop/desktop.hpp"
#include "desktop/request.hpp"
#include "json/json.hpp"
#include "replay/rebuild.hpp"
#include "secure_store/memory.hpp"
#include "store/store.hpp"

#include "floor.hpp"
#include "imported.hpp"

namespace {

using namespace kelvorn;
using bench::Clock;
using bench::ms_since;
namespace fs = std::filesystem;

constexpr std::size_t SIZES[] = {50'000, 100'000};
constexpr int RUNS = 5;

void field(std::string& out, std::string_view name, std::string_view value) {
    if (value.empty()) return;
    out += name;
    out += value;
}

// The floor's text: every non-empty field's name and value, nothing else.
std::string every_field(const std::vector<const model::Qso*>& qsos) {
    std::string out;
    out.reserve(qsos.size() * 192);
    for (const model::Qso* q : qsos) {
        field(out, "CALL", q->call);
        field(out, "STATION_CALLSIGN", q->station_callsign);
        field(out, "OPERATOR", q->operator_);
        field(out, "START", q->start_utc);
        if (q->end_utc) field(out, "END", *q->end_utc);
        field(out, "BAND", q->band);
        field(out, "MODE", q->mode);
        field(out, "SUBMODE", q->submode);
        if (q->frequency_hz) out += std::to_string(*q->frequency_hz);
        field(out, "RST_SENT", q->rst_sent);
        field(out, "RST_RCVD", q->rst_rcvd);
        field(out, "GRIDSQUARE", q->gridsquare);
        field(out, "MY_GRIDSQUARE", q->my_gridsquare);
        field(out, "COMMENT", q->comment);
        for (const model::Reference& r : q->references) field(out, r.program, r.code);
        for (const auto& [name, value] : q->fields) field(out, name, value);
    }
    return out;
}

void write_and_sync(const fs::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0)
        throw Error("the floor's write failed");
    ::close(fd);
}

struct Figures {
    std::size_t contacts = 0;
    long file_bytes = 0;
    double loop_ms = 0, floor_ms = 0, export_for_ms = 0, export_adif_ms = 0;
    long peak_mb = 0;
};

Figures measure(const fs::path& folder, std::size_t count, const std::shared_ptr<secure_store::MemorySecureStore>& secure) {
    Figures f;
    f.contacts = count;
    const fs::path logbook = folder / "logbook";
    (void)store::Store::init_with_secure_store(logbook, "bench", true, secure);
    (void)bench::in_child([&] {
        std::vector<model::Qso> qsos;
        for (std::size_t i = 0; i < count; ++i) qsos.push_back(bench::imported_contact(i));
        store::Store s = store::Store::open_with_secure_store(logbook, secure);
        (void)s.create_contacts_with(std::move(qsos), store::quiet);
        return std::pair<long, long>{0, 0};
    });
    const json::Value request = [&] {
        json::Value r = json::Value::object();
        r.set("command", json::Value("export_adif"));
        r.set("path", json::Value((folder / "export.adi").string()));
        return r;
    }();

    // Times, each measure in turns with its floor in one child (bench::paired),
    // so that the shared machine's load falls on both alike; their medians.
    const auto [for_us, loop_us] = bench::in_child([&] {
        bench::reuse_freed_memory();
        auto d = desktop::Desktop::with_secure_store(logbook, secure);
        store::Store s = d->open();
        const std::shared_ptr<const desktop::LogCache> log = d->log(s);
        const std::vector<const model::Qso*> qsos = log->live();
        std::size_t size = 0, loop_size = 0;
        const auto [export_for_ms, loop_ms] = bench::paired(
            [&] {
                size = adif::export_for(std::span<const model::Qso* const>(qsos), "20240501 120000", std::nullopt).size();
            },
            [&] { loop_size = every_field(qsos).size(); }, RUNS);
        if (size == 0 || loop_size == 0) throw Error("nothing was written");
        return std::pair<long, long>{static_cast<long>(export_for_ms * 1000), static_cast<long>(loop_ms * 1000)};
    });
    f.export_for_ms = for_us / 1000.0;
    f.loop_ms = loop_us / 1000.0;
    const auto [command_us, floor_us] = bench::in_child([&] {
        bench::reuse_freed_memory();
        auto d = desktop::Desktop::with_secure_store(logbook, secure);
        std::vector<const model::Qso*> qsos;
        std::shared_ptr<const desktop::LogCache> log;
        {
            store::Store s = d->open();
            log = d->log(s);
            qsos = log->live();
        }
        const auto [command_ms, floor_ms] = bench::paired(
            [&] {
                const json::Value out = d->execute(desktop::Request::from_value(request));
                if (out.find("added")->as_u64() != count) throw Error("the export wrote another count");
            },
            [&] { write_and_sync(folder / "floor.txt", every_field(qsos)); }, RUNS);
        return std::pair<long, long>{static_cast<long>(command_ms * 1000), static_cast<long>(floor_ms * 1000)};
    });
    f.export_adif_ms = command_us / 1000.0;
    f.floor_ms = floor_us / 1000.0;
    f.file_bytes = static_cast<long>(fs::file_size(folder / "export.adi"));
    // The peak alone, in a child of its own.
    const auto [peak, unused] = bench::in_child([&] {
        auto d = desktop::Desktop::with_secure_store(logbook, secure);
        {
            store::Store s = d->open();
            (void)d->log(s);
        }
        long grown = 0;
        for (int run = 0; run < RUNS; ++run) {
            const long base = bench::reset_peak();
            const json::Value out = d->execute(desktop::Request::from_value(request));
            grown = std::max(grown, bench::peak_since_reset_mb() - base);
            if (out.find("added")->as_u64() != count) throw Error("the export wrote another count");
        }
        return std::pair<long, long>{grown, 0};
    });
    (void)unused;
    f.peak_mb = peak;
    return f;
}

void print(const Figures& f) {
    const double mb = static_cast<double>(f.file_bytes) / (1024.0 * 1024.0);
    std::printf("\n%zu contacts: the file holds %.1f MB (%ld bytes)\n", f.contacts, mb, f.file_bytes);
    std::printf("  field loop %.1f ms, floor with write and fsync %.1f ms\n", f.loop_ms, f.floor_ms);
    std::printf("  export_for %.1f ms = %.2fx the loop (goal <= 1.5x)\n", f.export_for_ms, f.export_for_ms / f.loop_ms);
    std::printf("  export_adif %.1f ms = %.2fx the floor (goal <= 2x)\n", f.export_adif_ms, f.export_adif_ms / f.floor_ms);
    std::printf("  export_adif peak above the warm cache +%ld MB = %.2fx the file (goal <= 2x)\n", f.peak_mb,
                static_cast<double>(f.peak_mb) / mb);
}

int run(const fs::path& folder) {
    projection::register_rebuild();
    auto secure = std::make_shared<secure_store::MemorySecureStore>();
    std::vector<Figures> all;
    for (std::size_t count : SIZES) {
        const fs::path here = folder / std::to_string(count);
        fs::create_directories(here);
        all.push_back(measure(here, count, secure));
        print(all.back());
    }
    std::printf("\n%zu to %zu contacts (goal <= 2.2x): export_for %.2fx, export_adif %.2fx\n", all[0].contacts,
                all[1].contacts, all[1].export_for_ms / all[0].export_for_ms,
                all[1].export_adif_ms / all[0].export_adif_ms);
    return 0;
}

}  // namespace

int main() { return kelvorn::bench::in_private_folder(run); }
