/*
 * Fetches the list of published programs and catalogs from a host, and single files from it, as
 * checked text. Index::read hands each list element to Program::read or Catalog::read, which fill
 * their fields through a shared record reader; index() then drops entries that program() or
 * catalog() would refuse by name. These three functions take the same path: require a host, build
 * the URL from base(), download under a limit, and pass the body through utf8_text. Because one
 * name test serves both the filter and the downloads, the two agree.
 */
#include "published/published.hpp"

#include <array>
#include <cstdint>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "lookup/http.hpp"

namespace kelvorn::published {

namespace {

// A row's position here is the number the lambda in Program::read switches on, so adding or moving
// a row means changing the cases with it. Role and contest may be missing and then keep the
// defaults of the struct.
constexpr std::array<json::FieldRule, 6> PROGRAM_FIELDS{{
    {"file", true, false},
    {"id", true, false},
    {"name", true, false},
    {"version", true, false},
    {"role", false, true},
    {"contest", false, true},
}};
constexpr json::RecordShape PROGRAM_SHAPE{"struct Program", PROGRAM_FIELDS, true, true};

// Counted from zero, row 4 is version, and size, the last row, falls to the default case of
// Catalog::read.
constexpr std::array<json::FieldRule, 6> CATALOG_FIELDS{{
    {"file", true, false},
    {"id", true, false},
    {"name", true, false},
    {"program", true, false},
    {"version", true, false},
    {"size", false, true},
}};
constexpr json::RecordShape CATALOG_SHAPE{"struct Catalog", CATALOG_FIELDS, true, true};

constexpr std::array<json::FieldRule, 2> INDEX_FIELDS{{
    {"programs", false, true},
    {"catalogs", false, true},
}};
constexpr json::RecordShape INDEX_SHAPE{"struct Index", INDEX_FIELDS, true, true};

constexpr std::size_t LONGEST_NAME = 120;

// The size test comes first, and both callers pass a shortest length of at least 5, so front() is
// not reached with an empty name. The shortest lengths are those of the bare endings:
// ".signed.json" alone has 12 bytes and passes the first test, but its leading dot refuses it. The
// shortest program name that passes therefore has 13 bytes, such as "a.signed.json".
bool file_name(std::string_view file, std::string_view ending, std::size_t shortest) noexcept {
    if (file.size() < shortest || file.size() > LONGEST_NAME || !file.ends_with(ending)) return false;
    if (file.front() == '.' || file.find("..") != std::string_view::npos) return false;
    // A slash, a percent sign or a capital letter fails here, which keeps the name a single path
    // segment when it is appended to base().
    for (char c : file)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
    return true;
}

void need_host(std::string_view host) {
    if (host.empty()) throw Error(not_configured_message());
}

}  // namespace

Program Program::read(json::Input& in) {
    Program p;
    json::read_record(in, PROGRAM_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: in.read_string(p.file, "a string"); break;
            case 1: in.read_string(p.id, "a string"); break;
            case 2: in.read_string(p.name, "a string"); break;
            // The bound handed to the reader is what makes the narrowing lossless: 4294967295
            // still fits, and anything larger must fail before the cast.
            case 3: p.version = static_cast<std::uint32_t>(in.read_unsigned(UINT32_MAX, "u32")); break;
            case 4: in.read_string(p.role, "a string"); break;
            default: p.contest = in.read_bool(); break;
        }
    });
    return p;
}

void Program::write(json::Writer& w) const {
    w.begin_object();
    w.member("file", file);
    w.member("id", id);
    w.member("name", name);
    w.key("version");
    w.u64(version);
    w.member("role", role);
    w.key("contest");
    w.boolean(contest);
    w.end_object();
}

Catalog Catalog::read(json::Input& in) {
    Catalog c;
    json::read_record(in, CATALOG_SHAPE, [&](std::size_t i) {
        switch (i) {
            case 0: in.read_string(c.file, "a string"); break;
            case 1: in.read_string(c.id, "a string"); break;
            case 2: in.read_string(c.name, "a string"); break;
            case 3: in.read_string(c.program, "a string"); break;
            case 4: c.version = static_cast<std::uint32_t>(in.read_unsigned(UINT32_MAX, "u32")); break;
            default: c.size = in.read_unsigned(UINT64_MAX, "u64"); break;
        }
    });
    return c;
}

void Catalog::write(json::Writer& w) const {
    w.begin_object();
    w.member("file", file);
    w.member("id", id);
    w.member("name", name);
    w.member("program", program);
    w.key("version");
    w.u64(version);
    w.key("size");
    w.u64(size);
    w.end_object();
}

Index Index::read(json::Input& in) {
    Index x;
    // The element readers share this Input, so each one consumes its own object and leaves the
    // position where the list goes on.
    json::read_record(in, INDEX_SHAPE, [&](std::size_t i) {
        if (i == 0)
            json::read_list(in, [&] { x.programs.push_back(Program::read(in)); });
        else
            json::read_list(in, [&] { x.catalogs.push_back(Catalog::read(in)); });
    });
    return x;
}

bool program_file_name(std::string_view file) noexcept { return file_name(file, ".signed.json", 12); }
bool catalog_file_name(std::string_view file) noexcept { return file_name(file, ".yaml", 5); }

std::string base(std::string_view host) { return "https://" + std::string(host) + "/programs/"; }

std::string not_configured_message() {
    return i18n::text("pobieranie programów nie jest skonfigurowane w tej wersji",
                      "program downloads are not configured in this build");
}

std::string utf8_text(std::string body) {
    constexpr std::string_view BOM = "\xEF\xBB\xBF";
    // One mark is removed, in place: the bytes EF BB BF followed by "{}" come out as the two bytes
    // "{}".
    if (std::string_view(body).starts_with(BOM)) body.erase(0, BOM.size());
    // The function base declared in this namespace does not hide the namespace of the same name,
    // since a name before "::" is looked up without regard to functions.
    if (!base::valid_utf8(body))
        throw Error(i18n::text("pobrany plik nie jest poprawnym tekstem UTF-8",
                               "the downloaded file is not valid UTF-8 text"));
    return body;
}

Index index(lookup::Http& http, std::string_view host) {
    need_host(host);
    // This stands outside the try block, so a failed download or bad encoding keeps its own
    // message; a failure to parse is the one reworded below.
    std::string text = utf8_text(http.raw(base(host) + "index.json", lookup::SHORT_LIMIT, lookup::ANSWER_CAP).body);
    Index x;
    try {
        x = json::read_text<Index>(text);
    } catch (const Error& e) {
        throw Error(i18n::format("spis programów na {} jest nieczytelny", "the list of programs on {} cannot be read",
                                 host),
                    e);
    }
    // A bad file name costs just its own entry, without an error, whereas a malformed record has
    // already failed the whole index above.
    std::erase_if(x.programs, [](const Program& p) { return !program_file_name(p.file); });
    std::erase_if(x.catalogs, [](const Catalog& c) { return !catalog_file_name(c.file); });
    return x;
}

std::string program(lookup::Http& http, std::string_view host, std::string_view file) {
    need_host(host);
    // The name may come from anywhere, not just from index(), so it is tested again before it
    // becomes part of a URL.
    if (!program_file_name(file))
        throw Error(i18n::format("to nie jest program z {}", "this is not a program from {}", host));
    return utf8_text(http.raw(base(host) + std::string(file), lookup::LONG_LIMIT, PROGRAM_CAP).body);
}

std::string catalog(lookup::Http& http, std::string_view host, std::string_view file) {
    need_host(host);
    if (!catalog_file_name(file))
        throw Error(i18n::format("to nie jest katalog z {}", "this is not a catalog from {}", host));
    return utf8_text(http.raw(base(host) + std::string(file), lookup::LONG_LIMIT, CATALOG_CAP).body);
}

}  // namespace kelvorn::published
