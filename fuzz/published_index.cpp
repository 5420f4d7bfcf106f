// Any bytes as the published index, answered by a transport that holds them:
// the reader refuses with an Error, or keeps only entries whose file names
// pass their rule.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "lookup/http.hpp"
#include "published/published.hpp"
#include "fault.hpp"

using kelvorn::fuzz_support::fault;

namespace {

using namespace kelvorn;

// Serves the input as the body of a JSON answer, through raw alone; the other three requests
// abort, which pins the index reader to that one call. The target then checks the names of the
// programs and catalogs that were kept, outside the try, and reports a bad one through fault.
class Bytes final : public lookup::Http {
public:
    explicit Bytes(std::string_view body) : body_(body) {}
    std::string get(std::string_view) override { std::abort(); }
    std::string get_with_timeout(std::string_view, std::chrono::milliseconds) override { std::abort(); }
    std::string download(std::string_view, std::size_t) override { std::abort(); }
    lookup::RawAnswer raw(std::string_view, std::chrono::milliseconds, std::size_t) override {
        return {std::string(body_), "application/json"};
    }

private:
    // Only a view of the fuzzer's buffer, which outlives the transport; raw copies it into each
    // answer.
    std::string_view body_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes http(std::string_view(reinterpret_cast<const char*>(data), size));
    published::Index index;
    try {
        index = published::index(http, "programs.test");
    } catch (const Error&) {
        // A refused index is a valid outcome and leaves no entries to check.
        return 0;
    }
    for (const published::Program& p : index.programs)
        if (!published::program_file_name(p.file)) fault("published_index", "a kept program name fails its rule", p.file);
    for (const published::Catalog& c : index.catalogs)
        if (!published::catalog_file_name(c.file)) fault("published_index", "a kept directory name fails its rule", c.file);
    return 0;
}
