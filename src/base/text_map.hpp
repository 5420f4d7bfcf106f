#pragma once
// Small collections of texts kept in one buffer each, for the lists a record
// holds many short texts in: a std::string or a map node per item costs 32 to
// 112 bytes whatever its text, which is many times the few bytes the item
// takes in a message.
//
// `TextList` is a list of texts with the reading half of std::vector's
// interface, its items views that become a std::string where one is wanted.
// `TextMap` is a map of names to texts in the order std::map<std::string,
// std::string> keeps (by bytes, unsigned), with most of its interface; its
// items are views that become a std::string where one is wanted.
#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <type_traits>
#include <vector>

namespace kelvorn::base {

// A view of a text held by a TextMap or a TextList: valid until the
// collection changes. Unlike a std::map's, a TextMap's items and iterators
// are ended by any change, `map[name]` that adds the name included.
class Text : public std::string_view {
public:
    constexpr Text() noexcept = default;
    constexpr Text(std::string_view view) noexcept : std::string_view(view) {}
    constexpr Text(const char* text) noexcept : std::string_view(text) {}
    operator std::string() const { return std::string(data(), size()); }
};

namespace detail {

// Offsets into one buffer are 32-bit: a record's texts are far smaller.
inline std::uint32_t text_offset(std::size_t n) {
    if (n > UINT32_MAX) throw std::length_error("text collection too large");
    return static_cast<std::uint32_t>(n);
}

inline bool within_buffer(const std::string& buffer, std::string_view view) noexcept {
    if (view.empty() || buffer.empty()) return false;
    const std::less_equal<const char*> le;
    return le(buffer.data(), view.data()) && le(view.data(), buffer.data() + buffer.size());
}

}  // namespace detail

// A random-access iterator over a collection read by place: each step gives
// `list.item(i)`, a value. `pointer` holds one for `->`.
template <class List, class Value>
class IndexIterator {
public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::remove_cv_t<Value>;
    using difference_type = std::ptrdiff_t;
    using reference = Value;
    struct pointer {
        value_type item;
        const value_type* operator->() const noexcept { return &item; }
    };

    IndexIterator() = default;
    IndexIterator(const List* list, std::size_t index) noexcept
        : list_(list), index_(static_cast<difference_type>(index)) {}

    Value operator*() const { return list_->item(index()); }
    Value operator[](difference_type n) const { return *(*this + n); }
    pointer operator->() const { return {**this}; }
    std::size_t index() const noexcept { return static_cast<std::size_t>(index_); }

    IndexIterator& operator++() noexcept {
        ++index_;
        return *this;
    }
    IndexIterator operator++(int) noexcept {
        IndexIterator before = *this;
        ++index_;
        return before;
    }
    IndexIterator& operator--() noexcept {
        --index_;
        return *this;
    }
    IndexIterator operator--(int) noexcept {
        IndexIterator before = *this;
        --index_;
        return before;
    }
    IndexIterator& operator+=(difference_type n) noexcept {
        index_ += n;
        return *this;
    }
    IndexIterator& operator-=(difference_type n) noexcept {
        index_ -= n;
        return *this;
    }
    friend IndexIterator operator+(IndexIterator it, difference_type n) noexcept { return it += n; }
    friend IndexIterator operator+(difference_type n, IndexIterator it) noexcept { return it += n; }
    friend IndexIterator operator-(IndexIterator it, difference_type n) noexcept { return it -= n; }
    friend difference_type operator-(const IndexIterator& a, const IndexIterator& b) noexcept {
        return a.index_ - b.index_;
    }
    friend bool operator==(const IndexIterator& a, const IndexIterator& b) noexcept {
        return a.index_ == b.index_ && a.list_ == b.list_;
    }
    friend auto operator<=>(const IndexIterator& a, const IndexIterator& b) noexcept { return a.index_ <=> b.index_; }

private:
    const List* list_ = nullptr;
    difference_type index_ = 0;
};

class TextList {
public:
    using const_iterator = IndexIterator<TextList, Text>;
    using iterator = const_iterator;
    using value_type = std::string;
    using size_type = std::size_t;

    TextList() = default;
    TextList(std::initializer_list<std::string_view> items) {
        for (const std::string_view item : items) push_back(item);
    }
    TextList(const std::vector<std::string>& items) {
        for (const std::string& item : items) push_back(item);
    }
    template <class It>
    TextList(It first, It last) {
        for (; first != last; ++first) push_back(std::string_view(*first));
    }
    explicit operator std::vector<std::string>() const { return std::vector<std::string>(begin(), end()); }

    std::size_t size() const noexcept { return ends_.size(); }
    bool empty() const noexcept { return ends_.empty(); }
    void clear() noexcept {
        text_.clear();
        ends_.clear();
    }
    void reserve(std::size_t count) { ends_.reserve(count); }
    // `count` copies of `item`, in place of what it held.
    void assign(std::size_t count, std::string_view item) {
        const std::string kept(item);
        clear();
        for (std::size_t i = 0; i < count; ++i) push_back(kept);
    }

    Text operator[](std::size_t i) const noexcept {
        const std::size_t start = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(text_).substr(start, ends_[i] - start);
    }
    Text front() const noexcept { return (*this)[0]; }
    Text back() const noexcept { return (*this)[size() - 1]; }
    Text item(std::size_t i) const noexcept { return (*this)[i]; }
    const_iterator begin() const noexcept { return {this, 0}; }
    const_iterator end() const noexcept { return {this, size()}; }
    const_iterator cbegin() const noexcept { return begin(); }
    const_iterator cend() const noexcept { return end(); }

    void push_back(std::string_view item) {
        if (detail::within_buffer(text_, item)) return push_back(std::string(item));
        const std::uint32_t end = detail::text_offset(text_.size() + item.size());
        text_.append(item);
        ends_.push_back(end);
    }
    void emplace_back(std::string_view item) { push_back(item); }

    friend bool operator==(const TextList&, const TextList&) = default;
    friend bool operator==(const TextList& a, const std::vector<std::string>& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }

private:
    std::string text_;                 // the items one after another
    std::vector<std::uint32_t> ends_;  // where each ends
};

class TextMap {
public:
    struct Entry {
        Text first;
        Text second;
    };

    using const_iterator = IndexIterator<TextMap, Entry>;
    using iterator = const_iterator;
    using key_type = std::string;
    using mapped_type = std::string;
    using value_type = Entry;
    using size_type = std::size_t;

    // What `map[name]` gives: the value of `name`, added empty when absent, to
    // read or to assign.
    class Slot {
    public:
        Slot(const Slot&) = default;
        Slot& operator=(std::string_view value) {
            map_->assign_at(index_, value);
            return *this;
        }
        Slot& operator=(const Slot& other) { return *this = std::string_view(other); }
        Slot& operator+=(std::string_view more) {
            std::string whole(std::string_view(*this));
            whole += more;
            return *this = whole;
        }
        operator std::string_view() const { return map_->value(index_); }
        operator std::string() const { return std::string(map_->value(index_)); }
        bool empty() const { return map_->value(index_).empty(); }
        friend bool operator==(const Slot& slot, std::string_view text) { return std::string_view(slot) == text; }

    private:
        friend class TextMap;
        Slot(TextMap* map, std::size_t index) noexcept : map_(map), index_(index) {}
        TextMap* map_;
        std::size_t index_;
    };

    TextMap() = default;
    TextMap(std::initializer_list<std::pair<std::string_view, std::string_view>> items) {
        for (const auto& [name, value] : items) insert_or_assign(name, value);
    }
    // From any range of name and value pairs (a std::map, a vector of pairs);
    // a repeated name keeps its last value.
    template <class It>
    TextMap(It first, It last) {
        for (; first != last; ++first) insert_or_assign(std::string_view(first->first), std::string_view(first->second));
    }

    // A std::map's names and values, in the same order.
    TextMap(const std::map<std::string, std::string>& map) : TextMap(map.begin(), map.end()) {}

    std::size_t size() const noexcept { return ends_.size() / 2; }
    bool empty() const noexcept { return ends_.empty(); }
    void clear() noexcept {
        text_.clear();
        ends_.clear();
    }
    // Room for `count` items of `text` bytes in all.
    void reserve(std::size_t count, std::size_t text) {
        ends_.reserve(2 * count);
        text_.reserve(text);
    }

    const_iterator begin() const noexcept { return {this, 0}; }
    const_iterator end() const noexcept { return {this, size()}; }
    const_iterator cbegin() const noexcept { return begin(); }
    const_iterator cend() const noexcept { return end(); }

    const_iterator find(std::string_view name) const noexcept {
        const std::size_t i = lower_index(name);
        return {this, i < size() && this->name(i) == name ? i : size()};
    }
    const_iterator lower_bound(std::string_view name) const noexcept { return {this, lower_index(name)}; }
    bool contains(std::string_view name) const noexcept { return find(name) != end(); }
    std::size_t count(std::string_view name) const noexcept { return contains(name) ? 1 : 0; }
    Text at(std::string_view name) const {
        const const_iterator it = find(name);
        if (it == end()) throw std::out_of_range("TextMap::at");
        return value(it.index());
    }

    Slot operator[](std::string_view name) { return {this, try_emplace(name, {}).first.index()}; }

    // Adds `name` with `value` unless it is there; the bool says whether it was added.
    std::pair<const_iterator, bool> try_emplace(std::string_view name, std::string_view value = {}) {
        const std::size_t i = lower_index(name);
        if (i < size() && this->name(i) == name) return {{this, i}, false};
        insert_at(i, name, value);
        return {{this, i}, true};
    }
    std::pair<const_iterator, bool> emplace(std::string_view name, std::string_view value) {
        return try_emplace(name, value);
    }
    template <class Pair>
    std::pair<const_iterator, bool> insert(const Pair& item) {
        return try_emplace(std::string_view(item.first), std::string_view(item.second));
    }
    // Sets `name` to `value`; the bool says whether the name was added.
    std::pair<const_iterator, bool> insert_or_assign(std::string_view name, std::string_view value) {
        const std::size_t i = lower_index(name);
        if (i < size() && this->name(i) == name) {
            assign_at(i, value);
            return {{this, i}, false};
        }
        insert_at(i, name, value);
        return {{this, i}, true};
    }

    std::size_t erase(std::string_view name) {
        const const_iterator it = find(name);
        if (it == end()) return 0;
        erase_at(it.index());
        return 1;
    }
    // Removes `name`, giving its value; none when absent.
    std::optional<std::string> take(std::string_view name) {
        const const_iterator it = find(name);
        if (it == end()) return std::nullopt;
        std::optional<std::string> taken(std::in_place, value(it.index()));
        erase_at(it.index());
        return taken;
    }
    const_iterator erase(const_iterator it) {
        erase_at(it.index());
        return {this, it.index()};
    }
    template <class Keep>
    friend std::size_t erase_if(TextMap& map, Keep&& drop) {
        std::size_t erased = 0;
        for (std::size_t i = 0; i < map.size();) {
            if (drop(map.entry(i))) {
                map.erase_at(i);
                ++erased;
            } else {
                ++i;
            }
        }
        return erased;
    }

    // The buffer and the offsets are laid out alike for equal contents.
    friend bool operator==(const TextMap&, const TextMap&) = default;
    friend bool operator==(const TextMap& a, const std::map<std::string, std::string>& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const Entry& x, const auto& y) {
                   return x.first == y.first && x.second == y.second;
               });
    }

private:
    std::string text_;                 // name, value, name, value … in order
    std::vector<std::uint32_t> ends_;  // per item: the end of its name, then of its value

    std::size_t name_start(std::size_t i) const noexcept { return i == 0 ? 0 : ends_[2 * i - 1]; }
    Text name(std::size_t i) const noexcept {
        const std::size_t start = name_start(i);
        return std::string_view(text_).substr(start, ends_[2 * i] - start);
    }
    Text value(std::size_t i) const noexcept {
        return std::string_view(text_).substr(ends_[2 * i], ends_[2 * i + 1] - ends_[2 * i]);
    }
    Entry entry(std::size_t i) const noexcept { return {name(i), value(i)}; }
    friend class IndexIterator<TextMap, Entry>;
    Entry item(std::size_t i) const noexcept { return entry(i); }

    std::size_t lower_index(std::string_view name) const noexcept {
        const std::size_t n = size();
        // Names mostly come in order: the last one settles it at once.
        if (n == 0 || this->name(n - 1) < name) return n;
        std::size_t lo = 0;
        std::size_t hi = n - 1;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (this->name(mid) < name) lo = mid + 1;
            else hi = mid;
        }
        return lo;
    }

    void shift_from(std::size_t from, std::ptrdiff_t by) noexcept {
        for (std::size_t j = from; j < ends_.size(); ++j) ends_[j] = static_cast<std::uint32_t>(ends_[j] + by);
    }

    void insert_at(std::size_t i, std::string_view name, std::string_view value) {
        if (detail::within_buffer(text_, name) || detail::within_buffer(text_, value))
            return insert_at(i, std::string(name), std::string(value));
        const std::size_t at = name_start(i);
        detail::text_offset(text_.size() + name.size() + value.size());
        if (i == size()) {
            // The common case, names coming in order.
            text_.append(name).append(value);
            ends_.push_back(static_cast<std::uint32_t>(at + name.size()));
            ends_.push_back(static_cast<std::uint32_t>(text_.size()));
            return;
        }
        text_.insert(at, name);
        text_.insert(at + name.size(), value);
        const std::uint32_t name_end = static_cast<std::uint32_t>(at + name.size());
        ends_.insert(ends_.begin() + static_cast<std::ptrdiff_t>(2 * i),
                     {name_end, static_cast<std::uint32_t>(name_end + value.size())});
        shift_from(2 * i + 2, static_cast<std::ptrdiff_t>(name.size() + value.size()));
    }
    void assign_at(std::size_t i, std::string_view value) {
        if (detail::within_buffer(text_, value)) return assign_at(i, std::string(value));
        const std::size_t start = ends_[2 * i];
        const std::size_t old = ends_[2 * i + 1] - start;
        detail::text_offset(text_.size() - old + value.size());
        text_.replace(start, old, value);
        shift_from(2 * i + 1, static_cast<std::ptrdiff_t>(value.size()) - static_cast<std::ptrdiff_t>(old));
    }
    void erase_at(std::size_t i) {
        const std::size_t start = name_start(i);
        const std::size_t gone = ends_[2 * i + 1] - start;
        text_.erase(start, gone);
        ends_.erase(ends_.begin() + static_cast<std::ptrdiff_t>(2 * i), ends_.begin() + static_cast<std::ptrdiff_t>(2 * i + 2));
        shift_from(2 * i, -static_cast<std::ptrdiff_t>(gone));
    }
};

}  // namespace kelvorn::base
