#pragma once
// Passes over lists of contacts that programs and the QRZ logbook service run
// before they compare or count. The function applied to each contact belongs to
// the module that calls the pass and is handed in; a pass only fixes what it
// keeps, in which order, and how a failure ends it. Every pass keeps the order
// of its input.
#include <cstddef>
#include <set>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "model/model.hpp"

namespace kelvorn::model {

// Keys gathered both as a list in input order and as an ordered set of the
// distinct ones. Keys made of texts order element by element, each text by its
// bytes (std::string compares as unsigned bytes).
template <class Key>
struct GatheredKeys {
    std::vector<Key> list;
    std::set<Key> distinct;

    void add(Key key) {
        distinct.insert(key);
        list.push_back(std::move(key));
    }
};

// One result per contact, in contact order: `judge(contact)` gives the rows of
// one contact (none for a contact that fails validation). The first failure that
// `judge` throws ends the whole pass and is the pass's result.
template <class Judge>
auto program_verdicts(std::span<const Qso> contacts, Judge&& judge)
    -> std::vector<std::decay_t<std::invoke_result_t<Judge&, const Qso&>>> {
    std::vector<std::decay_t<std::invoke_result_t<Judge&, const Qso&>>> rows;
    rows.reserve(contacts.size());
    for (const Qso& contact : contacts) rows.push_back(judge(contact));
    return rows;
}

// The extra field in which the QRZ logbook gives a record's confirmation status.
inline constexpr std::string_view QRZ_STATUS_FIELD = "APP_QRZLOG_STATUS";

// True when the QRZ status, without surrounding white space, is the single
// letter "C" in either case.
bool qrz_confirmed(const Qso& contact);

// Of the contacts read from the QRZ logbook, the slot keys (`slot(contact)`) of
// the confirmed ones.
template <class Slot>
auto confirmed_slots(std::span<const Qso> contacts, Slot&& slot)
    -> GatheredKeys<std::decay_t<std::invoke_result_t<Slot&, const Qso&>>> {
    GatheredKeys<std::decay_t<std::invoke_result_t<Slot&, const Qso&>>> keys;
    for (const Qso& contact : contacts)
        if (qrz_confirmed(contact)) keys.add(slot(contact));
    return keys;
}

// The slot key of every (contact id, contact) pair of the local log.
template <class Id, class Slot>
auto local_slots(std::span<const std::pair<Id, Qso>> pairs, Slot&& slot)
    -> GatheredKeys<std::decay_t<std::invoke_result_t<Slot&, const Qso&>>> {
    GatheredKeys<std::decay_t<std::invoke_result_t<Slot&, const Qso&>>> keys;
    for (const auto& pair : pairs) keys.add(slot(pair.second));
    return keys;
}

// The activation keys of one reference and its progress.
template <class Key>
struct Activations {
    std::vector<Key> keys;      // in contact order
    std::size_t progress = 0;   // the number of distinct keys
};

// Of the contacts for which `made_from(contact)` holds (an own reference with the
// program and code asked about), the activation keys `key_of(contact)`.
template <class MadeFrom, class KeyOf>
auto activation_keys(std::span<const Qso> contacts, MadeFrom&& made_from, KeyOf&& key_of)
    -> Activations<std::decay_t<std::invoke_result_t<KeyOf&, const Qso&>>> {
    using Key = std::decay_t<std::invoke_result_t<KeyOf&, const Qso&>>;
    Activations<Key> out;
    std::set<Key> distinct;
    for (const Qso& contact : contacts) {
        if (!made_from(contact)) continue;
        Key key = key_of(contact);
        distinct.insert(key);
        out.keys.push_back(std::move(key));
    }
    out.progress = distinct.size();
    return out;
}

}  // namespace kelvorn::model
