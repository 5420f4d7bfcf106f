// The program commands: listing with kept reports, signing, previewing,
// installing, evaluating, paging a directory's completion, removing and
// switching. Each opens its own store; the evaluating ones read the log from
// the facade's cache (Desktop::log_state) and list the programs once.
#include <utility>

#include "base/error.hpp"
#include "i18n/i18n.hpp"
#include "desktop/desktop.hpp"
#include "desktop/handlers.hpp"
#include "desktop/programs/program_log.hpp"
#include "json/json.hpp"
#include "programs/programs.hpp"
#include "store/store.hpp"

namespace kelvorn::desktop {

namespace {

// The listed program with exactly this digest and station, byte for byte.
programs::Program named(const std::vector<programs::Program>& list, Request& r) {
    const programs::Program* p =
        programs::find(list, r.get<std::string>("digest"), r.get<std::string>("station_callsign"));
    if (!p) throw Error(i18n::text("program nie jest dodany do tego logu", "the program is not added to this log"));
    return *p;
}

}  // namespace

void fill_programs(Handlers& h) {
    h.set("programs", [](Desktop& d, Request&) -> json::Value {
        store::Store s = d.open();
        const ProgramLog log = d.log_state(s);
        return programs::cards(s, log.state(), programs::list(s));
    });
    h.set("sign_program", [](Desktop& d, Request& r) -> json::Value {
        store::Store s = d.open();
        std::string text = programs::sign(s, r.get<std::string>("text"));
        const std::optional<programs::AuthorKey> key = programs::author_public(s);
        json::Value answer = json::Value::object();
        answer.set("text", json::Value(std::move(text)));
        answer.set("publisher", key ? json::Value(key->public_key) : json::Value());
        return answer;
    });
    h.set("preview_program", [](Desktop& d, Request& r) -> json::Value {
        // A file that does not read fails before the logbook is touched.
        programs::Program program = programs::parse(r.get<std::string>("text"), r.get<std::string>("station_callsign"));
        store::Store s = d.open();
        const ProgramLog log = d.log_state(s);
        return json::to_value(
            programs::Report::trimmed(programs::evaluate(s, std::move(program), log.views(), log.state(), d.clock())));
    });
    h.set("install_program", [](Desktop& d, Request& r) -> json::Value {
        store::Store s = d.open();
        const ReportsChange change{d};
        return json::to_value(
            programs::install(s, r.get<std::string>("text"), r.get<std::string>("station_callsign")));
    });
    h.set("evaluate_program", [](Desktop& d, Request& r) -> json::Value {
        store::Store s = d.open();
        const ProgramLog log = d.log_state(s);
        const programs::Program program = named(programs::list(s), r);
        const ReportsChange change{d};
        return json::to_value(programs::calculate(s, program, log.views(), log.state(), d.clock()));
    });
    h.set("completion_entries", [](Desktop& d, Request& r) -> json::Value {
        store::Store s = d.open();
        const ProgramLog log = d.log_state(s);
        const programs::Program program = named(programs::list(s), r);
        return programs::completion_entries(s, program, r.get<bool>("missing"), r.get<std::string>("query"),
                                            r.get<std::uint64_t>("offset"), r.get<std::uint64_t>("limit"),
                                            log.views(), log.state(), d.clock());
    });
    h.set("remove_program", [](Desktop& d, Request& r) -> json::Value {
        // The snapshot is the frame's, built once this store is gone.
        store::Store s = d.open();
        const ReportsChange change{d};
        programs::remove(s, r.get<std::string>("digest"), r.get<std::string>("station_callsign"));
        return json::Value();
    });
    h.set("set_program_active", [](Desktop& d, Request& r) -> json::Value {
        store::Store s = d.open();
        return json::to_value(programs::set_active(s, r.get<std::string>("digest"),
                                                   r.get<std::string>("station_callsign"), r.get<bool>("active")));
    });
}

}  // namespace kelvorn::desktop
