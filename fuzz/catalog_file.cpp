// Any bytes as a directory file: parse refuses with an Error, or gives a directory
// whose stored text reads back to the same record with the same digest, and
// whose completion by its own codes holds every entry that is not retired.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "catalog/catalog.hpp"
#include "crypto/crypto.hpp"
#include "json/json.hpp"
#include "fault.hpp"

using kelvorn::fuzz_support::fault;

namespace {

using namespace kelvorn;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    catalog::Catalog read;
    try {
        read = catalog::parse(bytes);
    } catch (const Error&) {
        return 0;
    }
    const std::string stored = json::compact(read);
    catalog::Catalog back;
    try {
        back = json::read_text<catalog::Catalog>(stored);
    } catch (const Error& e) {
        fault("catalog_file", e.full_message().c_str(), stored);
    }
    if (!(back == read)) fault("catalog_file", "the stored text reads back otherwise", stored);
    if (crypto::digest(back) != crypto::digest(read)) fault("catalog_file", "the digest changed", stored);
    const catalog::Completion all = read.completion(read.codes());
    if (!all.missing.empty() || !all.unknown.empty()) fault("catalog_file", "its own codes leave entries missing", stored);
    return 0;
}
