#pragma once
// The version time of a new signed setting, route or preset. Readers take the
// version with the latest instant (model::earlier_version), so a new version
// must carry a time after every version already known for the same record, or
// an edit made while another device's clock ran ahead would be stored and yet
// never become current.
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvorn::store {

class VersionTime {
public:
    explicit VersionTime(std::int64_t now_unix_millis) noexcept : at_(now_unix_millis) {}

    // One stored version of the same record. A time that does not read (as an
    // older program may have admitted) cannot be ordered against and is passed over.
    void after(std::string_view stored);

    std::int64_t unix_millis() const noexcept { return at_; }
    // "YYYY-MM-DDTHH:MM:SS.mmmZ"; throws kelvorn::Error past the year 9999.
    std::string text() const;

private:
    std::int64_t at_;
};

}  // namespace kelvorn::store
