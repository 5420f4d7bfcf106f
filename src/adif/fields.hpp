#pragma once
// The record the tokenizer fills, inside the adif module: the fields of one
// record in the order first read, each name once, as views into the text being
// read. It is cleared, not freed, between records, so reading a file costs no
// tree node, name or value copy per field; the builder copies only what a
// contact keeps.
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "adif/adif.hpp"

namespace kelvorn::adif::detail {

class Field {
public:
    std::string_view name() const noexcept { return copied_ ? std::string_view(copy_) : name_; }
    std::string_view value;

private:
    friend class Fields;
    std::string_view name_;
    std::string copy_;  // the name, when it is not in the text as it is used (upper-cased)
    std::uint64_t signature_ = 0;
    bool copied_ = false;
};

class Fields {
public:
    // Sets `name` to `value`; both are kept as views, so they must outlive the
    // record's use. A later field of the same name replaces the earlier value,
    // in its place.
    void set(std::string_view name, std::string_view value) { set(name, value, false); }
    // The same, with a name that is copied: it may change before the record is used.
    void set_copying_name(std::string_view name, std::string_view value) { set(name, value, true); }

    const std::string_view* find(std::string_view name) const noexcept {
        for (std::size_t i = 0; i < size_; ++i)
            if (fields_[i].name() == name) return &fields_[i].value;
        return nullptr;
    }

    void clear() noexcept {
        size_ = 0;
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
        append(name, value, copy, sign);
    }

    [[gnu::always_inline]] inline void append(std::string_view name, std::string_view value, bool copy,
                                              std::uint64_t sign) {
        if (size_ == fields_.size()) fields_.emplace_back();
        Field& f = fields_[size_++];
        f.copied_ = copy;
        f.signature_ = sign;
        if (copy)
            copy_name(f, name);
        else
            f.name_ = name;
        f.value = value;
    }

    // A record of more fields than a record has (a crafted one may have a
    // hundred thousand) finds its names through a table of their hashes:
    // comparing each new name with every earlier one of its signature would
    // cost the record the square of its size once all 256 bits are set, and
    // a signature of the ends of long names is easily made to collide. A slot
    // holds the field's place and the high half of its name's hash, so a
    // probe reads the field only when the hashes agree.
    [[gnu::noinline]] void set_indexed(std::string_view name, std::string_view value, bool copy) {
        if (!indexed_) {
            index_.assign(4 * INDEXED, 0);
            reindex();
            indexed_ = true;
        }
        const std::uint64_t hash = std::hash<std::string_view>{}(name);
        const std::size_t place = place_of(name, hash);
        if (index_[place] != 0) {
            fields_[(index_[place] & 0xFFFF'FFFF) - 1].value = value;
            return;
        }
        append(name, value, copy, signature(name));
        index_[place] = slot(hash, size_);
        if (size_ * 2 > index_.size()) {
            index_.assign(index_.size() * 2, 0);
            reindex();
        }
    }

    static std::uint64_t slot(std::uint64_t hash, std::size_t place) noexcept {
        return (hash & 0xFFFF'FFFF'0000'0000ULL) | static_cast<std::uint32_t>(place);
    }

    // The slot of the table holding `name`, or the free one where it would go.
    std::size_t place_of(std::string_view name, std::uint64_t hash) const noexcept {
        const std::size_t mask = index_.size() - 1;
        const std::uint64_t high = hash & 0xFFFF'FFFF'0000'0000ULL;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const std::uint64_t s = index_[i];
            if (s == 0 || ((s & 0xFFFF'FFFF'0000'0000ULL) == high && fields_[(s & 0xFFFF'FFFF) - 1].name() == name))
                return i;
        }
    }

    void reindex() noexcept {
        const std::size_t mask = index_.size() - 1;
        for (std::size_t k = 0; k < size_; ++k) {
            const std::uint64_t hash = std::hash<std::string_view>{}(fields_[k].name());
            std::size_t i = hash & mask;
            while (index_[i] != 0) i = (i + 1) & mask;
            index_[i] = slot(hash, k + 1);
        }
    }

    [[gnu::noinline]] static void copy_name(Field& f, std::string_view name) { f.copy_.assign(name); }

    // Sets the value of the field named `name` when the record has one.
    [[gnu::noinline]] bool replaced(std::string_view name, std::uint64_t sign, std::string_view value) noexcept {
        for (std::size_t i = 0; i < size_; ++i) {
            Field& f = fields_[i];
            if (f.signature_ == sign && f.name() == name) {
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

    std::vector<Field> fields_;
    std::size_t size_ = 0;
    std::array<std::uint64_t, 4> seen_{};
    // High half of the name's hash and the place + 1 of the fields, 0 for a
    // free slot; in use once a record holds INDEXED fields.
    std::vector<std::uint64_t> index_;
    bool indexed_ = false;
};

// Nodes of extra fields that a contact built over an earlier one no longer
// needed, kept for a later record's names: the records of a file mostly differ
// by a few extra fields, whose nodes would otherwise be freed by one record and
// made anew by the next. A few are kept, so they hold little memory.
class SpareFields {
public:
    using Node = std::map<std::string, std::string>::node_type;

    // Keeps the node, or lets it go when enough are kept.
    void keep(Node&& node) {
        if (nodes_.size() < MOST) nodes_.push_back(std::move(node));
    }
    bool empty() const noexcept { return nodes_.empty(); }
    Node take() {
        Node node = std::move(nodes_.back());
        nodes_.pop_back();
        return node;
    }

private:
    static constexpr std::size_t MOST = 16;
    std::vector<Node> nodes_;
};

// build over the tokenizer's record; build(RecordMap) is this over the map's fields.
model::Qso build(const Fields& record, std::string_view station_override);
// The same into `qso`, which may hold an earlier record's contact: its strings
// and the nodes of its extra fields are reused, and `spares` takes the nodes it
// no longer needs and gives them to later names, so a reader that builds every
// record into one Qso with one SpareFields allocates little per record. When
// it throws `qso` holds nothing of use, but can be built into again.
void build_into(const Fields& record, std::string_view station_override, model::Qso& qso, SpareFields& spares,
                MissingOperator missing_operator = MissingOperator::station);
// build_into's reason for a record without a single field, given without
// building: a file of millions of bare <EOR> costs no error thrown for each.
std::string empty_record_reason();

}  // namespace kelvorn::adif::detail
