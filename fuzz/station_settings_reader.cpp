// Any bytes into the readers of the station hardware settings: the unit of an
// equipment preset, the radio and rotator settings and a daemon launch, the
// rotator's configuration and parking sections and the WSJT-X settings. The
// rotator's connection is the enum that a buffered tree also takes as {}.
#include <cstddef>
#include <cstdint>
#include <string>

#include "equipment/equipment.hpp"
#include "record_reader.hpp"
#include "wsjtx/wsjtx.hpp"

namespace equipment = kelvorn::equipment;
namespace hamlib = kelvorn::hamlib;
namespace rig = kelvorn::rig;
namespace rotor = kelvorn::rotor;
using kelvorn::fuzz_support::attempt;
using kelvorn::fuzz_support::check_record;
using kelvorn::fuzz_support::fault;

namespace {

// A record that is only read (the front end's sections of the rotator
// settings): the text and bytes readers agree, and what reads is equal.
template <class T>
void check_read_only(const char* target, const char* record, const std::string& doc) {
    std::string bytes_error, text_error;
    auto bytes = attempt<T>([&] { return kelvorn::json::read_bytes<T>(doc); }, bytes_error);
    auto text = attempt<T>([&] { return kelvorn::json::read_text<T>(doc); }, text_error);
    if (bytes.has_value() != text.has_value() || bytes_error != text_error)
        fault(target, record, "text and bytes readers differ", bytes_error + " | " + text_error);
    if (bytes && !(*bytes == *text)) fault(target, record, "text and bytes records differ", doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string doc(reinterpret_cast<const char*>(data), size);
    constexpr const char* target = "station_settings_reader";
    check_record<equipment::Hardware>(target, "Hardware", doc);
    check_record<rig::Preferences>(target, "rig::Preferences", doc);
    check_record<rotor::Preferences>(target, "rotor::Preferences", doc);
    check_record<hamlib::RadioLaunch>(target, "RadioLaunch", doc);
    check_record<kelvorn::wsjtx::Preferences>(target, "wsjtx::Preferences", doc);
    check_read_only<rotor::Configuration>(target, "rotor::Configuration", doc);
    check_read_only<rotor::Parking>(target, "rotor::Parking", doc);
    return 0;
}
