// Any text into the Cabrillo reader, and what it reads through the writer: the
// writer's text holds no control character but its line ends, and reads back
// with one contact per contact.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cabrillo/cabrillo.hpp"
#include "fault.hpp"

namespace cabrillo = kelvorn::cabrillo;
using kelvorn::Error;

using kelvorn::fuzz_support::fault;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)cabrillo::is_cabrillo(text);
    kelvorn::adif::Import read;
    try {
        read = cabrillo::read(text, "SP5XYZ");
    } catch (const Error&) {
        return 0;
    }
    std::vector<const kelvorn::model::Qso*> qsos;
    for (const auto& q : read.qsos) qsos.push_back(&q);
    cabrillo::Options options;
    options.number = options.locator = options.cq_zone = true;
    const std::string written = cabrillo::write(qsos, read.header.contains("CONTEST") ? read.header.at("CONTEST") : "",
                                                options);
    for (char c : written)
        if (static_cast<unsigned char>(c) < 0x20 && c != '\r' && c != '\n') fault("cabrillo_reader", "a control character", written);
    std::size_t lines = 0;
    for (std::size_t at = written.find("\nQSO: "); at != std::string::npos; at = written.find("\nQSO: ", at + 1)) ++lines;
    if (lines != qsos.size()) fault("cabrillo_reader", "one QSO line per contact", written);
    if (!qsos.empty()) {
        const kelvorn::adif::Import back = cabrillo::read(written, "");
        if (back.qsos.size() + back.skipped.size() != qsos.size()) fault("cabrillo_reader", "a written line that is not read", written);
    }
    return 0;
}
