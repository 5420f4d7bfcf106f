#pragma once
// Contact views made by hand for the log view's pure tests: a live view of one
// contact, a deleted one and one in conflict, with fixed ids so tables of cases
// can name them.
#include <fmt/core.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "desktop/log/log_cache.hpp"
#include "model/event.hpp"
#include "model/model.hpp"
#include "model/view.hpp"

namespace kelvorn::desktop::test {

// The id "00000000-0000-4000-8000-0000000000NN".
inline base::Uuid id_of(unsigned n) {
    return base::Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012x}", n));
}

inline model::Qso qso(std::string call, std::string start = "2024-05-01T12:00:00Z", std::string band = "20m",
                      std::string mode = "SSB") {
    model::Qso q;
    q.station_callsign = "SP1ABC";
    q.call = std::move(call);
    q.operator_ = "SP1ABC";
    q.start_utc = std::move(start);
    q.band = std::move(band);
    q.mode = std::move(mode);
    return q;
}

inline model::Qso with(model::Qso q, std::map<std::string, std::string> fields) {
    for (auto& [k, v] : fields) q.fields[k] = v;
    return q;
}

inline model::Variant variant(model::Change change, char head = 'a') {
    return model::Variant{std::string(64, head), id_of(999), std::move(change)};
}

inline model::QsoView live(unsigned n, model::Qso q) {
    return model::QsoView{id_of(n), false, false, {variant(model::Change::put(std::move(q)))}, {}};
}
inline model::QsoView deleted(unsigned n) {
    return model::QsoView{id_of(n), true, false, {variant(model::Change::deletion())}, {}};
}
inline model::QsoView conflicting(unsigned n, model::Qso a, model::Qso b) {
    return model::QsoView{
        id_of(n), false, true, {variant(model::Change::put(std::move(a)), 'a'), variant(model::Change::put(std::move(b)), 'b')}, {}};
}

// A cache value over these very view objects.
inline std::shared_ptr<const LogCache> cache_over(ViewList list, std::shared_ptr<BuiltCells> built = nullptr) {
    auto log = std::make_shared<LogCache>();
    log->built = std::move(built);
    log->positions = std::make_shared<const Positions>(Positions::of(list));
    log->views = std::make_shared<const ViewList>(std::move(list));
    return log;
}

// A cache value holding `views` in this order.
inline std::shared_ptr<const LogCache> cache_of(std::vector<model::QsoView> views) {
    auto list = std::make_shared<ViewList>();
    for (model::QsoView& v : views) list->push_back(std::make_shared<const model::QsoView>(std::move(v)));
    auto log = std::make_shared<LogCache>();
    log->positions = std::make_shared<const Positions>(Positions::of(*list));
    log->views = std::move(list);
    return log;
}

}  // namespace kelvorn::desktop::test
