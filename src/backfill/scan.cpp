/*
 * Prepares the input of propose(): normalizes the program's name, refuses an empty or overlong
 * one, and gathers the directory's codes in the same upper-case form.
 */
#include "backfill/backfill.hpp"
#include "base/error.hpp"
#include "store/store.hpp"
#include "i18n/i18n.hpp"

namespace kelvorn::backfill {

Scan scan(store::Store& store, std::string_view program, const DirectoryCodes& directory) {
    std::string name = normalize(program);
    if (name.empty() || name.size() > MAX_PROGRAM_BYTES) throw Error(i18n::text("podaj program, np. PGA", "enter a program, e.g. PGA"));

    // Stays empty when there is no directory or it lists nothing; propose() then finds tagged
    // codes only.
    std::set<std::string> codes;
    if (directory) {
        if (const auto listed = directory(store, name)) {
            // A blank entry is no code: it would match a comment's lone ":".
            for (const std::string& code : *listed)
                if (std::string n = normalize(code); !n.empty()) codes.insert(std::move(n));
        }
    }
    const std::vector<model::QsoView> views = store.views();
    return propose(std::move(name), codes, views);
}

}  // namespace kelvorn::backfill
