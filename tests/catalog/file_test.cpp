// Reading a directory file: the size, the YAML rules of each key, the checks in
// their order, the three JSON forms and the digest over what was read.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "crypto/crypto.hpp"
#include "json/json.hpp"
#include "support.hpp"
#include "yaml/yaml.hpp"

namespace kelvorn::catalog {
namespace {

using namespace testing_support;

// One expected error text in both languages. The views point at string literals, which live as
// long as the program, so a Message can be copied freely into each Case.
struct Message {
    std::string_view pl, en;
};
// Stands for a file that is accepted: EveryCaseInBothLanguages then demands that both the message
// and the full text reported by thrown are empty.
constexpr Message OK{"", ""};
constexpr Message SIZE{"plik katalogu musi mieć od 1 B do 16 MiB", "a directory file must be from 1 B to 16 MiB"};
constexpr Message READER{"nieprawidłowy plik katalogu YAML/JSON", "invalid YAML/JSON directory file"};
constexpr Message FORMAT_ONLY{"obsługiwany jest tylko hamcatalog/1", "only hamcatalog/1 is supported"};
constexpr Message ID{"katalog musi mieć identyfikator (do 128 znaków)",
                     "a directory must have an identifier (up to 128 characters)"};
constexpr Message NAME{"katalog musi mieć nazwę (do 128 znaków)", "a directory must have a name (up to 128 characters)"};
constexpr Message PROGRAM{"program katalogu musi być nazwą wielkimi literami, np. PGA",
                          "the directory's program must be a name in capitals, e.g. PGA"};
constexpr Message SOURCE{"źródło katalogu jest za długie", "the directory source is too long"};
constexpr Message ENTRIES{"katalog musi mieć od 1 do 250000 pozycji", "a directory must have from 1 to 250000 entries"};
constexpr Message CODE{"kod pozycji katalogu musi mieć od 1 do 128 znaków",
                       "a directory entry code must have from 1 to 128 characters"};
constexpr Message ENTRY_TEXT{"nazwa lub grupa pozycji katalogu jest za długa", "a directory entry name or group is too long"};
// This text names the repeated code, so it fits just the one case whose codes normalize to AB-001.
// Another repeated code would need its own Message.
constexpr Message REPEAT{"kod AB-001 powtarza się w katalogu", "code AB-001 repeats in the directory"};

// The head must end with a newline, since "entries:" is appended directly and has to start at
// column 0. The entries text brings its own indentation: passing "  []\n" yields "entries:\n
// []\n", an empty list.
std::string with_head(std::string_view head, std::string_view entries = "  - code: A\n") {
    return std::string(head) + "entries:\n" + std::string(entries);
}
// Single quotes around id, name and program keep leading spaces and blank values intact, so " PGA"
// reaches the checks with its space. A value holding a single quote would break the YAML. The
// version goes in unquoted because its spelling is what many cases test: 3 gives a number, while
// '3' passed with its quotes gives a quoted text. Lines in more land before "entries:" and need
// their own newline.
std::string head(std::string_view id, std::string_view name, std::string_view program, std::string_view version,
                 std::string_view more = "") {
    return "format: hamcatalog/1\nid: '" + std::string(id) + "'\nname: '" + std::string(name) + "'\nprogram: '" +
           std::string(program) + "'\nversion: " + std::string(version) + "\n" + std::string(more);
}
// Valid id, name and program, so that the version or the entries added by the caller are the only
// thing that can fail.
std::string plain_head(std::string_view version) { return head("pga-2024", "Example", "PGA", version); }

// The name goes into each failure message, because the table is walked in a plain loop and a line
// number alone would not tell which row failed.
struct Case {
    std::string name;
    std::string text;
    Message expected;
};

// Built at run time because many rows need long generated strings. Rows with two faults pin the
// order of the checks: "format 2 and no entries" must report the format, and "a long name before a
// blank code" must report the first entry's name and not the second entry's code. A row added here
// should hold a single fault unless it tests that order.
std::vector<Case> cases() {
    // The two sides of a 128-byte limit. The 129-byte text serves for id, name, code and group
    // alike.
    const std::string x128(128, 'x'), x129(129, 'x');
    // Each "ą" takes two bytes in UTF-8, so 65 of them make 130 bytes but only 65 characters. The
    // id is refused, which shows that the limit counts bytes.
    std::string two_byte;
    for (int i = 0; i < 65; ++i) two_byte += "ą";
    return {
        {"empty text", "", SIZE},
        {"one byte over 16 MiB", std::string(FILE_MAX + 1, ' '), SIZE},
        {"the worked example", yaml_file("  - code: ab01\n    name: First place\n    group: North\n  - code: 0012\n    retired: true\n"), OK},
        {"version 3", with_head(plain_head("3")), OK},
        {"version +3", with_head(plain_head("+3")), OK},
        {"version 0x10", with_head(plain_head("0x10")), OK},
        {"version 0", with_head(plain_head("0")), OK},
        {"version quoted", with_head(plain_head("'3'")), READER},
        {"version 03", with_head(plain_head("03")), READER},
        {"version -1", with_head(plain_head("-1")), READER},
        {"version 2.5", with_head(plain_head("2.5")), READER},
        {"version over u32", with_head(plain_head("4294967296")), READER},
        {"retired yes", with_head(plain_head("1"), "  - {code: A, retired: yes}\n"), READER},
        {"retired quoted true", with_head(plain_head("1"), "  - {code: A, retired: 'true'}\n"), READER},
        {"retired TRUE", with_head(plain_head("1"), "  - {code: A, retired: TRUE}\n"), OK},
        {"unknown top key", with_head(plain_head("1") + "description: x\n"), READER},
        {"unknown entry key", with_head(plain_head("1"), "  - {code: A, note: x}\n"), READER},
        {"key twice", with_head(plain_head("1") + "name: again\n"), READER},
        {"entry key twice", with_head(plain_head("1"), "  - {code: A, code: B}\n"), READER},
        {"root sequence", "- format: hamcatalog/1\n", READER},
        {"entry is a text", with_head(plain_head("1"), "  - A\n"), READER},
        {"entry is empty", with_head(plain_head("1"), "  -\n"), READER},
        {"second document", with_head(plain_head("1")) + "---\nformat: x\n", READER},
        {"syntax error", with_head(plain_head("1"), "  - {code: A\n"), READER},
        {"empty document", "# nothing but a comment\n", READER},
        {"format in capitals", "format: HAMCATALOG/1\nid: a\nname: b\nprogram: PGA\nversion: 1\nentries: []\n", FORMAT_ONLY},
        {"format 2 and no entries", "format: hamcatalog/2\nid: a\nname: b\nprogram: PGA\nversion: 1\nentries: []\n", FORMAT_ONLY},
        {"id of 128 bytes", with_head(head(x128, "n", "PGA", "1")), OK},
        {"id of 129 bytes", with_head(head(x129, "n", "PGA", "1")), ID},
        {"id of 65 two-byte letters", with_head(head(two_byte, "n", "PGA", "1")), ID},
        {"id of spaces", with_head(head("   ", "n", "PGA", "1")), ID},
        {"name of 129 bytes", with_head(head("i", x129, "PGA", "1")), NAME},
        {"program with digit, hyphen and space", with_head(head("i", "n", "SP-9 X", "1")), OK},
        {"program Pga", with_head(head("i", "n", "Pga", "1")), PROGRAM},
        {"program with a leading space", with_head(head("i", "n", " PGA", "1")), OK},
        {"program sharp s", with_head(head("i", "n", "ß", "1")), PROGRAM},
        {"program blank", with_head(head("i", "n", "  ", "1")), PROGRAM},
        {"source of 512 bytes", with_head(head("i", "n", "PGA", "1", "source: '" + std::string(512, 's') + "'\n")), OK},
        {"source of 513 bytes", with_head(head("i", "n", "PGA", "1", "source: '" + std::string(513, 's') + "'\n")), SOURCE},
        {"empty entries list", with_head(plain_head("1"), "  []\n"), ENTRIES},
        {"entries left empty", plain_head("1") + "entries:\n", ENTRIES},
        {"code of spaces", with_head(plain_head("1"), "  - code: '   '\n"), CODE},
        {"code of 128 letters in spaces", with_head(plain_head("1"), "  - code: '  " + x128 + "  '\n"), OK},
        {"code of 129 letters", with_head(plain_head("1"), "  - code: " + x129 + "\n"), CODE},
        {"name of 256 bytes", with_head(plain_head("1"), "  - {code: A, name: " + std::string(256, 'n') + "}\n"), OK},
        {"name of 257 bytes", with_head(plain_head("1"), "  - {code: A, name: " + std::string(257, 'n') + "}\n"), ENTRY_TEXT},
        {"group of 129 bytes", with_head(plain_head("1"), "  - {code: A, group: " + x129 + "}\n"), ENTRY_TEXT},
        {"codes that repeat once normalized", with_head(plain_head("1"), "  - code: ' ab-001 '\n  - code: ' AB-001 '\n"), REPEAT},
        {"codes that do not collide", with_head(plain_head("1"), "  - code: AB-001\n  - code: AB-0001\n"), OK},
        {"a long name before a blank code", with_head(plain_head("1"), "  - {code: A, name: " + std::string(257, 'n') + "}\n  - code: ' '\n"), ENTRY_TEXT},
    };
}

TEST(DirectoryFile, EveryCaseInBothLanguages) {
    // The whole table runs once in Polish and once in English, so a message translated wrongly in
    // just one language is still caught.
    for (const bool english : {false, true}) {
        i18n::set_english(english);
        for (const Case& c : cases()) {
            // The parsed result is dropped on purpose; these rows test only whether parse throws
            // and with what text. What a valid file turns into is checked in the tests below.
            const Thrown t = thrown([&] { (void)parse(c.text); });
            EXPECT_EQ(t.message, english ? c.expected.en : c.expected.pl) << c.name << ": " << t.full;
            // Only the reader's failure carries a cause: its own description.
            if (c.expected.en == READER.en)
                EXPECT_GT(t.full.size(), t.message.size() + 2) << c.name;
            else
                EXPECT_EQ(t.full, t.message) << c.name;
        }
    }
    // The language is shared by the whole process and later tests compare with the Polish texts,
    // so it has to be set back here.
    i18n::set_english(false);
}

// Code scalars keep their spelling whatever type YAML would give them, while version and retired
// must have the right YAML type. The two halves of the test check these opposite rules.
TEST(DirectoryFile, ScalarsAreTextsAsWrittenAndNumbersAndFlagsReadStrictly) {
    const Catalog worked = parse(yaml_file("  - code: ab01\n    name: First place\n    group: North\n  - code: 0012\n    retired: true\n"));
    ASSERT_EQ(worked.entries.size(), 2u);
    // The code stays as written, "ab01", and only codes() below gives the normalized "AB01". An
    // entry therefore keeps its own spelling even though comparison ignores it.
    EXPECT_EQ(worked.entries[0], (Entry{"ab01", "First place", "North", false}));
    // Leading zeros survive: read as a number, 0012 would lose them. The name and group that were
    // not given become empty texts, not an error.
    EXPECT_EQ(worked.entries[1], (Entry{"0012", "", "", true}));
    EXPECT_EQ(worked.version, 3u);
    EXPECT_EQ(worked.source, "");
    EXPECT_EQ(worked.codes(), (std::set<std::string>{"0012", "AB01"}));

    // Hexadecimal 10 is 16, so the version is converted by YAML's integer rules and not by reading
    // decimal digits.
    EXPECT_EQ(parse(with_head(plain_head("0x10"))).version, 16u);
    EXPECT_EQ(parse(with_head(plain_head("+3"))).version, 3u);
    EXPECT_TRUE(parse(with_head(plain_head("1"), "  - {code: A, retired: TRUE}\n")).entries[0].retired);
    // Generic YAML would turn these plain scalars into an integer, two nulls, a float and a
    // boolean. As codes they must come back character for character, so 1.50 keeps its final zero
    // and ~ is a one-character code.
    const Catalog texts = parse(with_head(plain_head("1"), "  - code: 12\n  - code: ~\n  - code: null\n  - code: 1.50\n  - code: true\n"));
    std::vector<std::string> codes;
    for (const Entry& e : texts.entries) codes.push_back(e.code);
    EXPECT_EQ(codes, (std::vector<std::string>{"12", "~", "null", "1.50", "true"}));
    // The program check lets the leading space pass and parse does not trim it, so the space is
    // part of the stored name.
    EXPECT_EQ(parse(with_head(head("i", "n", " PGA", "1"))).program, " PGA");
    // A literal block tagged as an integer reads as the plain number.
    EXPECT_EQ(parse(with_head(plain_head("!!int |\n  7"))).version, 7u);
}

TEST(DirectoryFile, YamlAndJsonOfOneDirectoryGiveOneRecordTextAndDigest) {
    // The same directory in a deliberately different dress: another key order, comments, three
    // quoting styles, block and flow entries, and a source key with no value. None of this may
    // leave a trace in the record.
    const std::string yaml =
        "# a directory written by hand\n"
        "entries:\n"
        "  - code: ab01   # the first\n"
        "    group: North\n"
        "    name: \"First place\"\n"
        "  - {code: '0012', retired: true}\n"
        "program: PGA\n"
        "version: 3\n"
        "id: pga-2024\n"
        "name: Example directory\n"
        "format: 'hamcatalog/1'\n"
        "source:\n";
    // Here source is absent and the first entry spells out "retired":false. Both must equal what
    // the YAML gives by leaving source blank and retired out.
    const std::string json =
        R"({"format":"hamcatalog/1","id":"pga-2024","name":"Example directory","program":"PGA","version":3,)"
        R"("entries":[{"code":"ab01","name":"First place","group":"North","retired":false},{"code":"0012","retired":true}]})";
    const Catalog a = parse(yaml), b = parse(json);
    EXPECT_EQ(a, b);
    // Comparing the records alone would not be enough: the text and the digest are produced by
    // separate code and each could let a difference through.
    EXPECT_EQ(json::compact(a), json::compact(b));
    EXPECT_EQ(crypto::digest(a), crypto::digest(b));
    // No source: none written; empty name, group and false retired are left out alike.
    EXPECT_EQ(json::compact(a),
              R"({"format":"hamcatalog/1","id":"pga-2024","name":"Example directory","program":"PGA","version":3,)"
              R"("entries":[{"code":"ab01","name":"First place","group":"North"},{"code":"0012","retired":true}]})");
    // The canonical form sorts keys by name, so entries comes before format and group before name,
    // whereas compact keeps the record's own field order. Sorting makes the digest independent of
    // the order in which fields are written.
    EXPECT_EQ(crypto::canonical(a),
              R"({"entries":[{"code":"ab01","group":"North","name":"First place"},{"code":"0012","retired":true}],)"
              R"("format":"hamcatalog/1","id":"pga-2024","name":"Example directory","program":"PGA","version":3})");
    // Going through a generic value gives the canonical text as well, so the two routes to it must
    // not drift apart.
    EXPECT_EQ(json::to_text(json::to_value(a)), crypto::canonical(a));
    // Any change of a text, of the order or of a mark changes the digest.
    Catalog c = a;
    // Both spellings give the same normalized code, yet the digest must differ, because it covers
    // the text as written.
    c.entries[0].code = "AB01";
    EXPECT_NE(crypto::digest(c), crypto::digest(a));
    c = a;
    // Order is significant: the same two entries in reverse are a different directory to the
    // digest.
    std::swap(c.entries[0], c.entries[1]);
    EXPECT_NE(crypto::digest(c), crypto::digest(a));
}

// Reading the stored form checks only the JSON shape and types. The content rules that parse
// applies are left to validate, which a caller has to call itself.
TEST(DirectoryFile, TheStoredFormReadsStrictlyAndChecksNothing) {
    const Entry bare{"SP-0001", "", "", false};
    EXPECT_EQ(json::compact(bare), R"({"code":"SP-0001"})");
    EXPECT_EQ(json::read_text<Entry>(R"({"code":"SP-0001"})"), bare);
    // Breaks several content rules at once: unknown format, empty id and name, lower-case program,
    // no entries. The version is 4294967295, the largest 32-bit unsigned value, and must survive
    // the round trip unchanged.
    const std::string stored = R"({"format":"x","id":"","name":"","program":"lower","version":4294967295,"entries":[]})";
    const Catalog unchecked = json::read_text<Catalog>(stored);
    EXPECT_EQ(json::compact(unchecked), stored);
    EXPECT_NE(thrown([&] { unchecked.validate(); }).message, "");
    // Each text differs from an acceptable one by the single fault named beside it. An explicit
    // null is refused even for source and retired, which may be left out altogether.
    const std::pair<const char*, const char*> refused[] = {
        {R"({"format":"x","id":"","name":"","program":"P","version":1,"source":null,"entries":[]})",
         "source: null"},
        {R"({"format":"x","id":"","name":"","program":"P","version":1,"entries":[{"code":"A","retired":null}]})",
         "retired: null"},
        {R"({"format":"x","id":"","name":"","program":"P","version":1,"entries":[],"extra":1})", "unknown key"},
        {R"({"format":"x","id":"","name":"","program":"P","version":-1,"entries":[]})", "negative version"},
        {R"({"format":"x","id":"","name":"","program":"P","entries":[]})", "no version"},
        {R"({"format":"x","id":"","name":"","program":"P","version":1,"entries":[]} x)", "trailing text"},
    };
    // The initializer in the capture gives the lambda an ordinary name for text, since before
    // C++20 a structured binding cannot be captured directly.
    for (const auto& [text, why] : refused)
        EXPECT_NE(thrown([&text = text] { (void)json::read_text<Catalog>(text); }).message, "") << why;
}

// The upper edge of the size limit is inclusive; the case table holds the other side, one byte
// more. JSON is read here by the YAML reader, so a YAML comment can serve as padding.
TEST(DirectoryFile, AFileOfExactly16MiBPassesTheSizeCheck) {
    std::string text = json_file("PGA", 3);
    text += '\n';
    text += '#';
    // The padding continues the comment opened by '#' on its own line, so it adds bytes but no
    // content, and the three entries are still found.
    text.resize(FILE_MAX, 'c');
    EXPECT_EQ(parse(text).entries.size(), 3u);
}

// Repeated aliases must not be refused merely for expanding to much text: 250,000 groups of 128
// bytes come to 32,000,000 bytes, more than the 16 MiB allowed for the file itself.
TEST(DirectoryFile, TheLimitOfEntriesAndAliasesThatReplayValidGroups) {
    // 250,000 entries whose group is one 128-byte text written once.
    std::string text = plain_head("1") + "entries:\n- {code: E0, group: &g " + std::string(128, 'g') + "}\n";
    text.reserve(text.size() + 250000 * 24);
    // Starts at 1 because E0, which carries the anchor, is already there; the total is exactly
    // ENTRIES_MAX. The number in each code keeps the codes distinct, so the repeat check is not
    // what fails.
    for (std::size_t i = 1; i < ENTRIES_MAX; ++i) text += "- {code: E" + std::to_string(i) + ", group: *g}\n";
    const Catalog full = parse(text);
    EXPECT_EQ(full.entries.size(), ENTRIES_MAX);
    EXPECT_EQ(full.entries.back().group, std::string(128, 'g'));
    // One entry past the limit. The text is still well under 16 MiB, so the count is refused and
    // not the size.
    text += "- {code: LAST, group: *g}\n";
    EXPECT_EQ(thrown([&] { (void)parse(text); }).message, ENTRIES.pl);
}

// Checks memory as well as the message: parse has to stop on the number of entries before it makes
// a record for each alias. At five bytes an alias, 16 MiB holds about 3.3 million of them.
TEST(DirectoryFile, MillionsOfAliasesOfOneEntryAreRefusedWithoutBuildingThem) {
    // 16 MiB of "- *e" after one anchored entry: within the text and replay
    // budgets, yet more entries than any directory may hold.
    std::string text = plain_head("1") + "entries:\n- &e {code: X}\n";
    while (text.size() + 5 <= FILE_MAX) text += "- *e\n";
    // The measuring is done in a child process, whose figures come back through this pipe as one
    // line of text. That keeps the memory peak of this test out of the process that runs the
    // others.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through the pipe and leaves by _exit, so it never returns into the test
    // runner and does not run its exit handlers a second time.
    if (child == 0) {
        ::close(pipe_fds[0]);
        long document_kb = 0, total_kb = 0;
        // Reads the process's peak resident memory from Linux's /proc, in kB, or returns -1 if it
        // cannot. If every reading failed, both differences would be 0 and the final comparison 0
        // < 0 would fail, so a lack of figures cannot pass as success.
        const auto peak_kb = [] {
            long kb = -1;
            if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
                char line[256];
                while (std::fgets(line, sizeof line, f))
                    if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
                std::fclose(f);
            }
            return kb;
        };
        // Taken after the text is built, so its 16 MiB do not count in either difference.
        const long start = peak_kb();
        {
            // Measures the document stage alone. The inner block destroys the document before
            // parse runs; kept alive, its nodes would add to parse's own and spoil the comparison.
            const yaml::Document doc = yaml::parse(text, FILE_MAX);
            document_kb = peak_kb() - start;
        }
        const auto t0 = std::chrono::steady_clock::now();
        std::string message;
        // If parse accepted the text, the message would stay empty, and the parent's sscanf would
        // then find only three fields and fail its assertion.
        try {
            (void)parse(text);
        } catch (const Error& e) {
            message = e.message();
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // The peak never goes down, so this is the higher of the two stages and at least
        // document_kb. It exceeds that figure only by what parse needs beyond the document.
        total_kb = peak_kb() - start;
        char out[512];
        const int n = std::snprintf(out, sizeof out, "%ld %ld %.3f %s", document_kb, total_kb, seconds, message.c_str());
        (void)!::write(pipe_fds[1], out, static_cast<std::size_t>(n));
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    // Zero-filled, and the loop reads at most one byte less than its size, so the text stays
    // terminated for sscanf.
    char buffer[512] = {};
    std::size_t got = 0;
    // A pipe may deliver the line in pieces, so reading goes on until end of file. That end comes
    // only once every write end is closed, which is why the parent closes its own copy first.
    for (ssize_t r; (r = ::read(pipe_fds[0], buffer + got, sizeof buffer - 1 - got)) > 0;) got += static_cast<std::size_t>(r);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    long document_kb = 0, total_kb = 0;
    double seconds = 0;
    char message[400] = {};
    // The last field takes everything up to a newline because the message contains spaces. Its
    // width of 399 leaves room for the terminator in a 400-byte array.
    ASSERT_GE(std::sscanf(buffer, "%ld %ld %lf %399[^\n]", &document_kb, &total_kb, &seconds, message), 4) << buffer;
    EXPECT_EQ(std::string(message), ENTRIES.pl);
    EXPECT_LT(seconds, 20.0);
    // The entries kept add little to the document stage's own nodes (the
    // generic reader built 3.3 million entries: three times that stage).
    EXPECT_LT(total_kb, document_kb * 3 / 2) << "document " << document_kb << " kB, parse " << total_kb << " kB";
}

}  // namespace
}  // namespace kelvorn::catalog
