#pragma once
// The firsts of a log: walking the live contacts in time order, what each
// contact brought that no earlier one had (a DXCC entity, a band or mode on a
// known entity, a grid square, a known square on a new band from 6 m up, a CQ
// zone, a US state, a worked station's reference). `Seen` remembers what has
// been brought; after the walk it also answers what a draft would bring.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/uuid.hpp"
#include "desktop/log/log_cache.hpp"
#include "model/model.hpp"

namespace kelvorn::desktop {

// Contact id to the non-empty list of kinds it brought, in the order news gave them.
using FirstsTable = std::map<base::Uuid, std::vector<std::string>>;

// The square of a locator: trimmed, ASCII upper case, its first four characters
// (a multi-byte character is never split); none below four bytes.
std::optional<std::string> square(std::string_view locator);
// The CQ zone of the field "CQZ": trimmed, an optional "+" and digits, 1 to 40,
// in plain decimal.
std::optional<std::string> zone(const base::TextMap& fields);
// The US state: only on entities 6, 110 and 291, the field "STATE" trimmed and
// ASCII upper case when it is exactly two ASCII letters.
std::optional<std::string> us_state(const model::Qso& qso);

struct ContactColumn;
struct Firsts;

class Seen {
public:
    // Records the keys of one contact.
    void add(const model::Qso& qso);
    // The kinds the contact would bring now; reads only, so a draft may ask.
    std::vector<std::string> news(const model::Qso& qso) const;
    // news, then add: the walk's step, with the contact's keys derived once.
    std::vector<std::string> bring(const model::Qso& qso);

private:
    // The walk over a column fills the sets from what it met, once, at its end.
    friend Firsts firsts(const ContactColumn& column, const ViewList& views);

    struct Keys;  // what one contact is looked up by, derived once
    std::vector<std::string> news(const model::Qso& qso, const Keys& keys) const;
    void add(const model::Qso& qso, Keys&& keys);

    // Pairs are kept as "first\0second": the order of the sets is never read.
    std::unordered_set<std::string> references_;
    std::unordered_set<std::string> entities_;
    std::unordered_set<std::string> entity_bands_;
    std::unordered_set<std::string> entity_modes_;
    std::unordered_set<std::string> squares_;
    std::unordered_set<std::string> square_bands_;
    std::unordered_set<std::string> zones_;
    std::unordered_set<std::string> states_;
};

struct Firsts {
    Seen seen;  // after the whole log
    FirstsTable table;
};

// The firsts of the views that have a current contact, walked by (start_utc, id).
Firsts firsts(const ViewList& views);
// The same over the column of `views`.
Firsts firsts(const ContactColumn& column, const ViewList& views);

}  // namespace kelvorn::desktop
