#pragma once
// The programs and reference directories the maker publishes: an index
// ("index.json") and the files it names, all directly under
// "https://{host}/programs/". Nothing here interprets a file: the caller hands a
// program's text to program installation and a directory's to directory
// installation. Every request goes through a `lookup::Http`, so a test transport
// stands in for the network. Nothing is kept between calls; calls may run side
// by side.
//
// A published file is UTF-8 by its format: a byte-order mark is dropped, a
// charset label is ignored, and invalid bytes are refused ("the downloaded file
// is not valid UTF-8 text") rather than replaced, because a directory carries
// no signature that would catch its names and codes being altered.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/input.hpp"
#include "json/writer.hpp"

namespace kelvorn::lookup {
class Http;
}

namespace kelvorn::published {

inline constexpr std::size_t PROGRAM_CAP = std::size_t{1} << 20;
inline constexpr std::size_t CATALOG_CAP = std::size_t{16} << 20;

struct Program {
    std::string file;
    std::string id;
    std::string name;
    std::uint32_t version = 0;
    std::string role;  // empty when absent
    bool contest = false;

    // Unknown keys skipped; repeats, nulls and missing required keys refused.
    static Program read(json::Input& in);
    // file, id, name, version, role, contest.
    void write(json::Writer& w) const;
    friend bool operator==(const Program&, const Program&) = default;
};

struct Catalog {
    std::string file;
    std::string id;
    std::string name;
    std::string program;
    std::uint32_t version = 0;
    std::uint64_t size = 0;  // as published; never checked against a download

    static Catalog read(json::Input& in);
    // file, id, name, program, version, size.
    void write(json::Writer& w) const;
    friend bool operator==(const Catalog&, const Catalog&) = default;
};

struct Index {
    std::vector<Program> programs;
    std::vector<Catalog> catalogs;

    static Index read(json::Input& in);
};

// The file-name rules, on bytes: a-z, 0-9, "-" and "." only, not beginning with
// ".", no "..", 12 to 120 bytes ending ".signed.json" / 5 to 120 ending ".yaml".
bool program_file_name(std::string_view file) noexcept;
bool catalog_file_name(std::string_view file) noexcept;

// "https://{host}/programs/".
std::string base(std::string_view host);

// "program downloads are not configured in this build", for a build without a host.
std::string not_configured_message();

// The index with the entries whose file names fail their rule dropped, order
// and repeats kept. An index that does not read fails as a whole with "the list
// of programs on {host} cannot be read", the reader's error as its cause.
// An empty host fails with the not-configured message, asking nothing.
Index index(lookup::Http& http, std::string_view host);
// The text of a program file (at most 1 MiB) or of a directory file (at most
// 16 MiB). A name that fails its rule fails before anything is asked: "this is
// not a program from {host}" / "this is not a catalog from {host}".
std::string program(lookup::Http& http, std::string_view host, std::string_view file);
std::string catalog(lookup::Http& http, std::string_view host, std::string_view file);

// The text of a downloaded published file: a leading BOM dropped, refused
// unless UTF-8.
std::string utf8_text(std::string body);

}  // namespace kelvorn::published
