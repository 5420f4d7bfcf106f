#pragma once
// The records every logbook is built from. Reading and writing here are shape only:
// what makes a contact valid is checked elsewhere, so that a stored or received
// record can always be read back before it is judged.
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text_map.hpp"
#include "json/input.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace kelvorn::model {

// Whose reference it is: the logging station's own, or the worked station's.
enum class Side : std::uint8_t { local, remote };

std::string_view to_string(Side side) noexcept;
Side read_side(json::Input& in);

struct Reference {
    std::string program;
    std::string code;
    Side side = Side::remote;

    static Reference read(json::Input& in);
    void write(json::Writer& w) const;

    friend bool operator==(const Reference&, const Reference&) = default;
};

// A contact's references in one buffer: a contact may list 32, and a
// Reference of its own costs 72 bytes whatever its texts. The items are read
// as Reference values; the list keeps the order it is given.
class References {
public:
    using const_iterator = base::IndexIterator<References, const Reference>;
    using iterator = const_iterator;
    using value_type = Reference;
    using size_type = std::size_t;

    References() = default;
    References(std::initializer_list<Reference> items) {
        for (const Reference& r : items) push_back(r);
    }
    References(const std::vector<Reference>& items) {
        for (const Reference& r : items) push_back(r);
    }
    explicit operator std::vector<Reference>() const { return std::vector<Reference>(begin(), end()); }

    std::size_t size() const noexcept { return ends_.size() / 2; }
    bool empty() const noexcept { return ends_.empty(); }
    void clear() noexcept {
        text_.clear();
        ends_.clear();
    }
    void reserve(std::size_t count) { ends_.reserve(2 * count); }

    // Copies, and const: changing one fails to build rather than changing
    // nothing.
    const Reference operator[](std::size_t i) const {
        return Reference{std::string(program(i)), std::string(code(i)), side(i)};
    }
    const Reference front() const { return (*this)[0]; }
    const Reference back() const { return (*this)[size() - 1]; }
    const Reference item(std::size_t i) const { return (*this)[i]; }
    const_iterator begin() const noexcept { return {this, 0}; }
    const_iterator end() const noexcept { return {this, size()}; }

    // The texts of item `i`, valid until the list changes: reading them costs
    // no copy.
    std::string_view program(std::size_t i) const noexcept {
        const std::size_t start = i == 0 ? 0 : code_end(i - 1);
        return std::string_view(text_).substr(start, ends_[2 * i] - start);
    }
    std::string_view code(std::size_t i) const noexcept {
        return std::string_view(text_).substr(ends_[2 * i], code_end(i) - ends_[2 * i]);
    }
    Side side(std::size_t i) const noexcept { return (ends_[2 * i + 1] & LOCAL) ? Side::local : Side::remote; }

    void push_back(const Reference& r) { add(r.program, r.code, r.side); }
    void add(std::string_view program, std::string_view code, Side side);
    void pop_back() noexcept;
    // Into the order references are kept in (reference_before), equal ones as
    // they came.
    void sort();

    template <class Drop>
    friend std::size_t erase_if(References& list, Drop&& drop) {
        References kept;
        for (const Reference& r : list)
            if (!drop(r)) kept.push_back(r);
        const std::size_t erased = list.size() - kept.size();
        list = std::move(kept);
        return erased;
    }

    friend bool operator==(const References&, const References&) = default;
    friend bool operator==(const References& a, const std::vector<Reference>& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }

private:
    // The top bit of an item's second end is its side.
    static constexpr std::uint32_t LOCAL = std::uint32_t{1} << 31;
    std::string text_;                 // program, code, program, code … in order
    std::vector<std::uint32_t> ends_;  // per item: the end of its program, then of its code with the side
    std::size_t code_end(std::size_t i) const noexcept { return ends_[2 * i + 1] & ~LOCAL; }
};

// The most references and extra fields a contact may hold, and the texts of
// Qso::validate beyond them. The reader keeps the same limits, so that no text
// decodes to more than a valid contact holds.
inline constexpr std::size_t MAX_REFERENCES = 32;
inline constexpr std::size_t MAX_EXTRA_FIELDS = 128;
inline constexpr std::string_view QSO_OVER_LIMITS = "QSO exceeds limits";
inline constexpr std::string_view TOO_MANY_FIELDS = "too many extra fields";

// A map of text values of at most `most` names (a repeated name keeps its last
// value), else `beyond`.
void read_text_map(json::Input& in, std::map<std::string, std::string>& out, std::size_t most,
                   std::string_view beyond);
void read_text_map(json::Input& in, base::TextMap& out, std::size_t most, std::string_view beyond);

// At most MAX_REFERENCES, else QSO_OVER_LIMITS.
References read_references(json::Input& in);
// The order references are kept in (Qso::lift_reference_fields sorts by it):
// program, then code, both by bytes, then the remote side before the local one.
bool reference_before(const Reference& a, const Reference& b) noexcept;
void write_references(json::Writer& w, const std::vector<Reference>& refs);
void write_references(json::Writer& w, const References& refs);

struct Qso {
    std::string station_callsign;
    std::string call;
    std::string operator_;  // `operator` is a C++ keyword; the JSON key stays "operator"
    std::string start_utc;
    std::optional<std::string> end_utc;
    std::string band;
    std::string mode;
    std::string submode;
    std::optional<std::uint64_t> frequency_hz;
    std::string rst_sent;
    std::string rst_rcvd;
    std::string gridsquare;
    std::string my_gridsquare;
    References references;
    std::string comment;
    // The extra ADIF fields by name, in byte order: one buffer, since a
    // contact may carry a hundred short ones.
    base::TextMap fields;

    static Qso read(json::Input& in);
    // Keys that are always written are written even when empty: they are part of
    // the signed bytes, so leaving one out would change every digest.
    void write(json::Writer& w) const;

    static Qso from_text(std::string_view text);
    static Qso from_bytes(std::string_view bytes);
    static Qso from_content(const json::Value& content);

    // Throws kelvorn::Error with the message of the first rule broken (validate.cpp).
    void validate() const;
    // Moves the IOTA and MY_IOTA extra fields into `references`, then sorts them.
    void lift_reference_fields();

    friend bool operator==(const Qso&, const Qso&) = default;
};

}  // namespace kelvorn::model
