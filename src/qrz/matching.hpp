#pragma once
// Finding a counterpart that is close without being an exact twin: the same
// family a few minutes apart (Near), or the same station and base call on the
// same band and mode key within 15 minutes or on the same UTC day (Loose); and
// the pair record that shows such a finding to the user. An index answers by
// position in the list it was built from, is built once and only read after.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/uuid.hpp"
#include "json/writer.hpp"
#include "model/model.hpp"
#include "qrz/qrz.hpp"

namespace kelvorn::qrz {

inline constexpr std::int64_t NEAR_MINUTES = 5;
inline constexpr std::int64_t LOOSE_MINUTES = 15;

// Unix seconds of start_utc (RFC 3339, any offset) / 60, truncated toward zero;
// none when the text is not RFC 3339.
std::optional<std::int64_t> start_minute(std::string_view start_utc);
// The UTC day of a start minute (rounded down).
std::int64_t day_number(std::int64_t minute) noexcept;

// The keys an index will be asked with. An index built with them holds only
// their entries, and answers a question asked with one of them as the whole
// index would; a question with any other key finds nothing.
using AskedKeys = std::unordered_set<std::string>;

// An indexed contact and its distance: its start minute minus the asking one's.
struct Hit {
    std::size_t position = 0;
    std::int64_t distance = 0;
    friend bool operator==(const Hit&, const Hit&) = default;
};

class Near {
public:
    struct Entry {
        std::int64_t minute;
        std::size_t position;
    };
    // Null entries of the list take their position and are never indexed.
    explicit Near(const std::vector<const model::Qso*>& list, const AskedKeys* asked = nullptr);
    // What a contact is indexed and asked under.
    static std::string key(const model::Qso& contact);
    // The same family's nearest start within 5 minutes; of equal distances the
    // one built first.
    std::optional<Hit> nearest(const model::Qso& contact) const;

private:
    // By the family key as one text (each part's length before it).
    std::unordered_map<std::string, std::vector<Entry>> families_;
};

class Loose {
public:
    struct Entry {
        std::int64_t minute;
        std::size_t position;
        // The family key's band and mode key: the rest is the group's own.
        std::string band;
        std::string mode;
    };
    explicit Loose(const std::vector<const model::Qso*>& list, const AskedKeys* asked = nullptr);
    // What a contact is indexed and asked under.
    static std::string key(const model::Qso& contact);
    // The entries under the contact's (station upper-cased and untrimmed, base
    // call), in building order; asks for no start minute.
    const std::vector<Entry>& candidates(const model::Qso& contact) const;
    // The nearest candidate of the same band and mode key within 15 minutes.
    std::optional<Hit> matching(const model::Qso& contact) const;
    // The nearest candidate of the same band and mode key on the same UTC day.
    std::optional<Hit> same_day(const model::Qso& contact) const;

private:
    std::unordered_map<std::string, std::vector<Entry>> groups_;
};

// One local contact (here) beside one QRZ record (there).
struct NearPair {
    base::Uuid id;
    std::string call;
    std::string band;
    std::string here_utc;
    std::string here_mode;
    std::string there_call;
    std::string there_utc;
    std::string there_mode;
    std::string there_band;
    std::int64_t minutes = 0;
    std::vector<std::string> differs;  // of "call", "time", "mode", "band", in that order
    std::optional<std::string> kind;   // "near", "bare" or "same_day"; left out when none

    static NearPair of(const base::Uuid& id, const model::Qso& here, const model::Qso& there, std::int64_t minutes);
    // Members in byte order of their names.
    void write(json::Writer& w) const;
    friend bool operator==(const NearPair&, const NearPair&) = default;
};

}  // namespace kelvorn::qrz
