// Any bytes as a kept program report: the reader refuses with an Error, or
// gives a report whose compact text reads back to the same report, and whose
// trimmed form does so too.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/json.hpp"
#include "programs/report.hpp"
#include "fault.hpp"

using kelvorn::fuzz_support::fault;

namespace {

using namespace kelvorn;

void round_trip(const programs::Report& report) {
    const std::string text = json::compact(report);
    try {
        if (!(json::read_text<programs::Report>(text) == report)) fault("program_report", "read back otherwise", text);
    } catch (const Error& e) {
        fault("program_report", e.full_message().c_str(), text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    programs::Report report;
    try {
        report = json::read_bytes<programs::Report>(bytes);
    } catch (const Error&) {
        return 0;
    }
    round_trip(report);
    round_trip(programs::Report::trimmed(report));
    return 0;
}
