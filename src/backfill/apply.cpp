#include "backfill/backfill.hpp"
#include "base/error.hpp"
#include "i18n/i18n.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "unicode/unicode.hpp"

namespace kelvorn::backfill {


std::uint64_t apply(store::Store& store, std::string_view program,
                    std::span<const std::pair<base::Uuid, std::string>> pairs) {
    const std::string name = normalize(program);
    if (pairs.size() > MAX_PAIRS) throw Error(i18n::text("za dużo pozycji naraz", "too many entries at once"));

    std::uint64_t written = 0;
    for (const auto& pair : pairs) {
        const std::string_view code = unicode::trim(pair.second);
        if (code.empty() || code.size() > MAX_CODE_BYTES)
            throw Error(i18n::text("nieprawidłowy kod referencji", "invalid reference code"));

        // Only this contact's view: re-reading every view for every pair made a
        // long list take hours on a large log. Reading it here, after the
        // earlier pairs were committed, still sees what they wrote.
        if (!store::get_json<model::QsoView>(store.connection(), store::Table::views, pair.first.to_string()))
            continue;
        const model::QsoView view = store.view(pair.first);
        if (view.conflict)
            throw Error(i18n::text("najpierw rozstrzygnij konflikt tej łączności",
                                   "resolve this contact's conflict first"));
        const model::Qso* current = view.qso();
        if (!current) continue;
        if (has_remote_reference(*current, name)) continue;

        // The contact as read carries its confirmations, so the writer sees
        // them unchanged and plans no confirmation event.
        model::Qso qso = *current;
        qso.references.push_back({name, unicode::to_upper(code), model::Side::remote});
        store.create_event(view.id, model::Change::put(std::move(qso)), view.heads());
        ++written;
    }
    return written;
}

}  // namespace kelvorn::backfill
