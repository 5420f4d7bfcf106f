#pragma once
// The record the tokenizer fills, inside the adif module: the fields of one
// record in the order first read, each name once, as views into the text being
// read. It is cleared, not freed, between records, so reading a file costs no
// tree node, name or value copy per field; the builder copies only what a
// contact keeps.
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adif/adif.hpp"

namespace kelvorn::adif::detail {

// The fields the builder reads by name (CALL, QSO_DATE, SIG_INFO …).
inline constexpr std::size_t NAMED_FIELDS = 20;
// The most distinct names a record may hold and still be a valid contact: its
// named fields, one field for each reference it may list and its extra fields.
// The reader refuses a record once it holds one more, so that no record keeps
// more names than this, and reading a field costs at most this many name
// comparisons whatever the names' hashes: a record's cost follows its size.
inline constexpr std::size_t MOST_NAMES = NAMED_FIELDS + model::MAX_REFERENCES + model::MAX_EXTRA_FIELDS;

class Field {
public:
    std::string_view name() const noexcept { return name_; }
    std::string_view value;

private:
    friend class Fields;
    // Into the text, or into the record's copy of a name that had to be
    // upper-cased. Nothing else is held, so that a record of a hundred
    // thousand fields is a few MB that move as plain bytes while they grow.
    std::string_view name_;
};

class Fields {
public:
    Fields() = default;
    // The fields' copied names point into copies_.
    Fields(const Fields&) = delete;
    Fields& operator=(const Fields&) = delete;

    // Sets `name` to `value`; both are kept as views, so they must outlive the
    // record's use. A later field of the same name replaces the earlier value,
    // in its place.
    void set(std::string_view name, std::string_view value) { set(name, value, false); }
    // The same, with a name that is copied: it may change before the record is used.
    void set_copying_name(std::string_view name, std::string_view value) { set(name, value, true); }

    const std::string_view* find(std::string_view name) const noexcept {
        if (indexed_) {
            const std::uint64_t s = index_[place_of(name, std::hash<std::string_view>{}(name))];
            return s != 0 ? &fields_[field_of(s)].value : nullptr;
        }
        for (std::size_t i = 0; i < size_; ++i)
            if (fields_[i].name() == name) return &fields_[i].value;
        return nullptr;
    }

    void clear() noexcept {
        size_ = 0;
        copies_used_ = 0;
        seen_ = {};
        indexed_ = false;
    }
    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }
    const Field* begin() const noexcept { return fields_.data(); }
    const Field* end() const noexcept { return fields_.data() + size_; }

private:
    // Inlined where the tokenizer reads a field, once for each field of a file;
    // what seldom happens stays out of line.
    [[gnu::always_inline]] inline void set(std::string_view name, std::string_view value, bool copy) {
        if (size_ >= INDEXED) [[unlikely]] {
            set_indexed(name, value, copy);
            return;
        }
        // A bit per signature seen: a name whose bit is clear is new, and most
        // are, so the names read so far need no comparing; of the others only
        // those of the same signature. 256 bits, so that the twenty-odd names
        // of a record seldom share one.
        const std::uint64_t sign = signature(name);
        const unsigned place = static_cast<unsigned>(sign >> 56);
        std::uint64_t& word = seen_[place / 64];
        const std::uint64_t bit = std::uint64_t{1} << (place % 64);
        if ((word & bit) && replaced(name, sign, value)) return;
        word |= bit;
        signatures_[size_] = sign;
        append(name, value, copy);
    }

    [[gnu::always_inline]] inline void append(std::string_view name, std::string_view value, bool copy) {
        if (size_ == fields_.size()) fields_.emplace_back();
        Field& f = fields_[size_++];
        f.name_ = copy ? copy_name(name) : name;
        f.value = value;
    }

    // A record of more fields than most (the reader keeps at most one more
    // than MOST_NAMES) finds its names through a table of their hashes:
    // comparing each new name with every earlier one of its signature would
    // cost each field a comparison with most of the others once all 256 bits
    // are set, and a signature of the ends of long names is easily made to
    // collide. Names made to collide in the hash cost no more than that bound. A slot
    // holds the field's place and the high half of its name's hash, which
    // also chooses the slot: a probe reads the field only when the hashes
    // agree, and the table grows from its own slots, reading no field and
    // hashing no name again.
    [[gnu::noinline]] void set_indexed(std::string_view name, std::string_view value, bool copy) {
        if (!indexed_) {
            index_.assign(FIRST_SLOTS, 0);
            for (std::size_t k = 0; k < size_; ++k)
                put(index_, slot(std::hash<std::string_view>{}(fields_[k].name()), k));
            indexed_ = true;
        }
        const std::uint64_t hash = std::hash<std::string_view>{}(name);
        const std::size_t place = place_of(name, hash);
        if (index_[place] != 0) {
            fields_[field_of(index_[place])].value = value;
            return;
        }
        index_[place] = slot(hash, size_);
        append(name, value, copy);
        if (size_ * 2 > index_.size()) grow();
    }

    [[gnu::noinline]] void grow() {
        std::vector<std::uint64_t> grown(index_.size() * 2, 0);
        for (const std::uint64_t s : index_)
            if (s != 0) put(grown, s);
        index_ = std::move(grown);
    }

    static constexpr std::uint64_t HIGH = 0xFFFF'FFFF'0000'0000ULL;
    // The high half of the hash and the field's place + 1; 0 is a free slot.
    static std::uint64_t slot(std::uint64_t hash, std::size_t field) noexcept {
        return (hash & HIGH) | static_cast<std::uint32_t>(field + 1);
    }
    static std::size_t field_of(std::uint64_t slot) noexcept { return (slot & 0xFFFF'FFFF) - 1; }
    static std::size_t first_probe(std::uint64_t slot, std::size_t mask) noexcept { return (slot >> 32) & mask; }

    static void put(std::vector<std::uint64_t>& table, std::uint64_t s) noexcept {
        const std::size_t mask = table.size() - 1;
        std::size_t i = first_probe(s, mask);
        while (table[i] != 0) i = (i + 1) & mask;
        table[i] = s;
    }

    // The slot of the table holding `name`, or the free one where it would go.
    std::size_t place_of(std::string_view name, std::uint64_t hash) const noexcept {
        const std::size_t mask = index_.size() - 1;
        const std::uint64_t high = hash & HIGH;
        for (std::size_t i = first_probe(hash, mask);; i = (i + 1) & mask) {
            const std::uint64_t s = index_[i];
            if (s == 0 || ((s & HIGH) == high && fields_[field_of(s)].name() == name)) return i;
        }
    }

    // A copy that stays where it is while the record is read: a deque's
    // elements do not move as it grows, and each is assigned again (keeping
    // its buffer) by a later record.
    [[gnu::noinline]] std::string_view copy_name(std::string_view name) {
        if (copies_used_ == copies_.size()) copies_.emplace_back();
        std::string& copy = copies_[copies_used_++];
        copy.assign(name);
        return copy;
    }

    // Sets the value of the field named `name` when the record has one.
    [[gnu::noinline]] bool replaced(std::string_view name, std::uint64_t sign, std::string_view value) noexcept {
        for (std::size_t i = 0; i < size_; ++i) {
            Field& f = fields_[i];
            if (signatures_[i] == sign && f.name() == name) {
                f.value = value;
                return true;
            }
        }
        return false;
    }

    // Of the size and up to sixteen bytes: the first and the last eight, which
    // overlap in a shorter name, the first and last four under eight bytes,
    // three bytes under four. Names that differ in one letter inside
    // (QSLSDATE, QSLRDATE) are common, and would otherwise be compared in full.
    static std::uint64_t signature(std::string_view name) noexcept {
        const std::size_t n = name.size();
        std::uint64_t head = 0, tail = 0;
        if (n >= 8) {
            std::memcpy(&head, name.data(), 8);
            std::memcpy(&tail, name.data() + n - 8, 8);
        } else if (n >= 4) {
            std::uint32_t first = 0, last = 0;
            std::memcpy(&first, name.data(), 4);
            std::memcpy(&last, name.data() + n - 4, 4);
            head = first;
            tail = last;
        } else if (n > 0) {
            const auto at = [&](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(name[i])}; };
            head = (at(0) << 16) | (at(n / 2) << 8) | at(n - 1);
        }
        const std::uint64_t mixed = (head * 0x9E3779B97F4A7C15ULL + tail) ^ n;
        return (mixed ^ (mixed >> 29)) * 0xBF58476D1CE4E5B9ULL;
    }

    static constexpr std::size_t INDEXED = 48;
    // Above twice INDEXED, and a power of two, as every size the table grows
    // to: the probes' mask then reaches every slot. A mask of any other size
    // leaves slots no probe reaches and splits the rest into separate runs,
    // and names whose hashes all fall in one run fill it and never find a
    // free slot.
    static constexpr std::size_t FIRST_SLOTS = 256;
    static_assert((FIRST_SLOTS & (FIRST_SLOTS - 1)) == 0 && FIRST_SLOTS > 2 * INDEXED);

    std::vector<Field> fields_;
    std::size_t size_ = 0;
    std::array<std::uint64_t, 4> seen_{};
    // The signatures of the fields before INDEXED.
    std::array<std::uint64_t, INDEXED> signatures_;
    std::deque<std::string> copies_;
    std::size_t copies_used_ = 0;
    // In use once a record holds INDEXED fields.
    std::vector<std::uint64_t> index_;
    bool indexed_ = false;
};

// What the builder keeps from one record to the next: the buffer a value is
// cleaned into before it joins the contact's fields, so that a reader building
// every record costs no string per value.
struct BuildScratch {
    std::string value;
};

// build over the tokenizer's record; build(RecordMap) is this over the map's fields.
model::Qso build(const Fields& record, std::string_view station_override);
// The same into `qso`, which may hold an earlier record's contact: its strings
// and the buffers of its extra fields are reused, so a reader that builds
// every record into one Qso with one BuildScratch allocates little per record.
// When it throws `qso` holds nothing of use, but can be built into again.
void build_into(const Fields& record, std::string_view station_override, model::Qso& qso, BuildScratch& scratch,
                MissingOperator missing_operator = MissingOperator::station);
// build_into's reason for a record without a single field, given without
// building: a file of millions of bare <EOR> costs no error thrown for each.
std::string empty_record_reason();

}  // namespace kelvorn::adif::detail
