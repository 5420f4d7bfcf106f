// Any bytes as a program file: parse refuses with an Error, or gives a
// candidate whose envelope, written as the program file again, reads back to
// the same candidate; the candidate's record reads back equal from its JSON.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "crypto/documents.hpp"
#include "json/json.hpp"
#include "programs/files.hpp"
#include "fault.hpp"

using kelvorn::fuzz_support::fault;

namespace {

using namespace kelvorn;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    programs::Program candidate;
    try {
        candidate = programs::parse(bytes, " sp1abc ");
    } catch (const Error&) {
        return 0;
    }
    if (candidate.station_callsign != "SP1ABC" || candidate.active) fault("program_file", "the candidate's station or state", "");
    const std::string file = crypto::program_file_text(*candidate.signed_pack);
    try {
        if (!(programs::parse(file, "SP1ABC") == candidate)) fault("program_file", "the written file reads otherwise", file);
    } catch (const Error& e) {
        fault("program_file", e.full_message().c_str(), file);
    }
    const std::string record = json::compact(candidate);
    try {
        if (!(json::read_text<programs::Program>(record) == candidate)) fault("program_file", "the record reads otherwise", record);
    } catch (const Error& e) {
        fault("program_file", e.full_message().c_str(), record);
    }
    return 0;
}
