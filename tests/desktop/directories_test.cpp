// The directory and published-file commands and the notes commands through
// Desktop::execute, with a test transport in place of the network: the order
// of download and store, the "installed" versions, the change classes, a
// build without a download host, and the directory the notes scan uses.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "catalog/catalog.hpp"
#include "crypto/documents.hpp"
#include "desktop/snapshot.hpp"
#include "desktop/logbook/update_state.hpp"
#include "entry_support.hpp"
#include "http/http.hpp"
#include "i18n/i18n.hpp"
#include "lookup/http.hpp"
#include "programs/programs.hpp"

namespace kelvorn::desktop::test {
namespace {

// One key signs every file from program_file, so different versions of a program come from the
// same author.
constexpr std::string_view AUTHOR_SECRET = "9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f";

std::string program_file(std::string id, std::uint32_t version) {
    rules::RulePack p;
    p.format = "vizeroz/3";
    p.id = std::move(id);
    // Reads p.id because the parameter id has been moved from by now.
    p.name = "Award " + p.id;
    p.version = version;
    p.scoring = rules::Scoring{1, {rules::Field::remote_call}, std::nullopt};
    p.requirements = rules::Requirements{10, {}, {}};
    // Taken in a statement of its own, before p is moved into create; inside that call the format
    // might be read after the move.
    const std::string_view tag = crypto::tag::rule_pack(p.format);
    return crypto::program_file_text(programs::SignedPack::create(std::move(p), AUTHOR_SECRET, tag));
}

// entries is pasted in as it stands, so the caller supplies the two-space indent and the final
// newline of each YAML line. The id follows from the program: PGA gives dir-PGA.
std::string directory_file(std::string_view program, std::uint32_t version, std::string_view entries) {
    return "format: hamcatalog/1\nid: dir-" + std::string(program) + "\nname: Directory\nprogram: " +
           std::string(program) + "\nversion: " + std::to_string(version) + "\nsource: the maker\nentries:\n" +
           std::string(entries);
}

// Serves files by URL; anything else is a 404. Counts what was asked.
class FilesHttp final : public lookup::Http {
public:
    std::map<std::string, std::string> files;
    // Full URLs in the order they were asked, including those answered with a 404.
    std::vector<std::string> asked;

    // The decoded calls throw, so a command that fetched a file by any way other than raw() would
    // fail its test.
    std::string get(std::string_view) override { throw Error("decoded get not expected"); }
    std::string get_with_timeout(std::string_view, std::chrono::milliseconds) override {
        throw Error("decoded get not expected");
    }
    std::string download(std::string_view, std::size_t) override { throw Error("decoded get not expected"); }
    // The URL is noted before the lookup, so that failed requests are counted too. The time and
    // size limits are ignored.
    lookup::RawAnswer raw(std::string_view url, std::chrono::milliseconds, std::size_t) override {
        asked.emplace_back(url);
        const auto it = files.find(std::string(url));
        if (it == files.end()) throw Error(lookup::status_message(404));
        return {it->second, "application/octet-stream"};
    }
};

// Quotes and escapes the text, so a file with line breaks can sit inside a request as one JSON
// string.
std::string json_text(std::string_view text) { return json::to_text(json::Value(text)); }

// desk() and run() hide the base versions rather than override them. The base run() would call the
// base desk(), which builds a facade without http_ and the change counter if desk_ is still empty,
// so tests here must go through these two.
class DirectoryCommands : public EntryTest {
protected:
    void SetUp() override {
        EntryTest::SetUp();
        fill_programs(*handlers_);
        fill_directories(*handlers_);
        fill_notes(*handlers_);
        // remove_catalog answers with a snapshot, so this suite supplies the function that builds
        // one.
        handlers_->set_snapshot([](Desktop& d) { return build_snapshot(d); });
        i18n::set_english(true);
        host("pub.test");
    }
    // The seam and the language are global, so both are put back here or they would leak into the
    // next test.
    void TearDown() override {
        http::set_seam(std::nullopt);
        i18n::set_english(false);
        EntryTest::TearDown();
    }
    // Replaces the whole seam, not just one entry. An empty name stands for a build without a
    // download host.
    void host(std::string name) {
        http::Seam seam;
        seam.hosts[std::string(http::PROGRAMS_ENDPOINT)] = std::move(name);
        http::set_seam(seam);
    }
    // The handler captures its own copy of the shared counter instead of this, so the counter
    // lives as long as the facade may call it.
    std::shared_ptr<Desktop> desk() {
        if (!desk_) {
            Seams seams{handlers_, clock_.clock()};
            seams.http = http_;
            desk_ = Desktop::with_seams(folder(), secure_, seams);
            desk_->set_change_handler([n = changes_] { n->fetch_add(1); });
        }
        return desk_;
    }
    // Unlike the base version, this takes the full message every time and leaves completed unset.
    Outcome run(std::string_view text) {
        Outcome out;
        try {
            out.answer = desk()->execute(request(text));
            out.ok = true;
        } catch (const Error& e) {
            out.message = e.full_message();
        }
        return out;
    }
    void serve(std::string file, std::string text) { http_->files["https://pub.test/programs/" + file] = std::move(text); }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a
    // failure the caller gets a default JSON value.
    json::Value ok(std::string_view text) {
        Outcome o = run(text);
        EXPECT_TRUE(o.ok) << text << ": " << o.message;
        return o.answer;
    }

    std::shared_ptr<FilesHttp> http_ = std::make_shared<FilesHttp>();
    std::shared_ptr<std::atomic<int>> changes_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(DirectoryCommands, InstallsListsAndRemovesDirectoriesWithTheirChangeClasses) {
    make_logbook();
    // The second code is retired, yet it still counts: both the install and the listing report 2
    // entries.
    const std::string text = directory_file("PGA", 2, "  - code: SP-0001\n  - code: SP-0002\n    retired: true\n");
    int before = changes_->load();
    const json::Value installed = ok(R"({"command": "install_catalog", "text": )" + json_text(text) + "}");
    EXPECT_EQ(json::to_text(installed), R"({"entries":2,"name":"Directory","program":"PGA"})");
    const json::Value listed = ok(R"({"command": "catalogs"})");
    ASSERT_EQ(listed.as_array().size(), 1u);
    EXPECT_EQ(listed.as_array()[0].find("entries")->as_u64(), 2u);
    EXPECT_EQ(listed.as_array()[0].find("source")->as_string(), "the maker");
    // Both signal: the listing may move an older layout.
    EXPECT_EQ(changes_->load() - before, 2);

    // The lower-case name finds the directory installed as PGA, so removal ignores case.
    const json::Value snapshot = ok(R"({"command": "remove_catalog", "program": "pga"})");
    EXPECT_TRUE(snapshot.is_object());
    EXPECT_NE(snapshot.find("collection"), nullptr) << json::to_text(snapshot);
    EXPECT_TRUE(ok(R"({"command": "catalogs"})").as_array().empty());
    EXPECT_EQ(run(R"({"command": "remove_catalog", "program": "PGA"})").message, "there is no directory for this program");
    EXPECT_NE(run(R"({"command": "install_catalog", "text": "format: x"})").message, "");
}

TEST_F(DirectoryCommands, PublishedListShowsWhatIsInstalled) {
    make_logbook();
    // The third program differs from the first only in its file name with a capital letter, and it
    // is missing from the answer. Installed directories are matched by program and not by id,
    // since "another" shows version 4 although the file's id is dir-PGA. That match keeps case, so
    // "pga" shows null. A missing size becomes 0.
    serve("index.json", R"({"programs": [
        {"file": "pga.signed.json", "id": "pga", "name": "PGA", "version": 6},
        {"file": "other.signed.json", "id": "other", "name": "Other", "version": 1},
        {"file": "Bad.signed.json", "id": "pga", "name": "PGA", "version": 6}],
      "catalogs": [
        {"file": "pga.yaml", "id": "another", "name": "P", "program": "PGA", "version": 9, "size": 1200},
        {"file": "pga-lower.yaml", "id": "x", "name": "P", "program": "pga", "version": 9}]})");
    // Versions 3 and 5 are installed for two stations, but the list has one number for each
    // program and shows 5.
    for (const auto& [version, station] : std::vector<std::pair<std::uint32_t, std::string>>{{3, "SP1ABC"}, {5, "SP2XYZ"}})
        ok(R"({"command": "install_program", "text": )" + json_text(program_file("pga", version)) +
           R"(, "station_callsign": ")" + station + R"("})");
    ok(R"({"command": "install_catalog", "text": )" + json_text(directory_file("PGA", 4, "  - code: A\n")) + "}");

    const int before = changes_->load();
    const json::Value listed = ok(R"({"command": "published_programs"})");
    EXPECT_EQ(changes_->load(), before);
    EXPECT_EQ(json::to_text(listed),
              R"({"catalogs":[)"
              R"({"file":"pga.yaml","id":"another","installed":4,"name":"P","program":"PGA","size":1200,"version":9},)"
              R"({"file":"pga-lower.yaml","id":"x","installed":null,"name":"P","program":"pga","size":0,"version":9}],)"
              R"("programs":[)"
              R"({"contest":false,"file":"pga.signed.json","id":"pga","installed":5,"name":"PGA","role":"","version":6},)"
              R"({"contest":false,"file":"other.signed.json","id":"other","installed":null,"name":"Other","role":"","version":1}]})");
}

TEST_F(DirectoryCommands, TheBackgroundListingFollowsTheUpdateSwitch) {
    make_logbook();
    // An empty object is a valid index; the foreground request below accepts it although both
    // lists are missing.
    serve("index.json", "{}");
    update::State off = update_state(*desk());
    off.enabled = false;
    save_update_state(*desk(), off);
    // With the switch off, a background request gets empty lists instead of an error and nothing
    // is downloaded. The foreground request still goes out.
    EXPECT_EQ(json::to_text(ok(R"({"command": "published_programs", "background": true})")),
              R"({"catalogs":[],"programs":[]})");
    EXPECT_TRUE(http_->asked.empty());
    (void)ok(R"({"command": "published_programs", "background": false})");
    EXPECT_EQ(http_->asked.size(), 1u);
}

TEST_F(DirectoryCommands, ABuildWithoutAHostSaysSoAndAsksNothing) {
    make_logbook();
    host("");
    EXPECT_EQ(json::to_text(ok(R"({"command": "published_programs", "background": true})")),
              R"({"catalogs":[],"programs":[]})");
    // The file name "../bad" would be refused by itself, so the message shows that the host is
    // checked before the name.
    for (const char* text : {R"({"command": "published_programs"})",
                             R"({"command": "add_published_program", "file": "../bad"})",
                             R"({"command": "add_published_catalog", "file": "pga.yaml"})"})
        EXPECT_EQ(run(text).message, "program downloads are not configured in this build") << text;
    i18n::set_english(false);
    EXPECT_EQ(run(R"({"command": "add_published_catalog", "file": "pga.yaml"})").message,
              "pobieranie programów nie jest skonfigurowane w tej wersji");
    EXPECT_TRUE(http_->asked.empty());
}

TEST_F(DirectoryCommands, DownloadsComeBeforeTheStoreAndInstall) {
    // No logbook yet: a failed download is the command's error, not the store's.
    EXPECT_EQ(run(R"({"command": "add_published_catalog", "file": "pga.yaml"})").message,
              "the service answered 404 Not Found");
    EXPECT_EQ(run(R"({"command": "add_published_program", "file": "pga.signed.json"})").message,
              "the service answered 404 Not Found");
    // Refused for its capital letters before any request is made; PGA.yaml does not appear among
    // the URLs at the end.
    EXPECT_EQ(run(R"({"command": "add_published_catalog", "file": "PGA.yaml"})").message,
              "this is not a catalog from pub.test");
    EXPECT_FALSE(fs::exists(folder() / "kelvorn.sqlite3"));

    make_logbook();
    serve("pga.yaml", directory_file("PGA", 1, "  - code: SP-0001\n  - code: SP-0002\n  - code: SP-0003\n"));
    serve("pga.signed.json", program_file("pga", 2));
    serve("bad.yaml", "format: nonsense\n");
    EXPECT_EQ(json::to_text(ok(R"({"command": "add_published_catalog", "file": "pga.yaml"})")),
              R"({"entries":3,"name":"Directory","program":"PGA"})");
    const json::Value program = ok(R"({"command": "add_published_program", "file": "pga.signed.json"})");
    EXPECT_EQ(program.find("station_callsign")->as_string(), "");
    EXPECT_EQ(ok(R"({"command": "programs"})").as_array().size(), 1u);
    EXPECT_NE(run(R"({"command": "add_published_catalog", "file": "bad.yaml"})").message, "");
    EXPECT_EQ(ok(R"({"command": "catalogs"})").as_array().size(), 1u);
    // The first two are the 404s from before the logbook existed, the next two the downloads that
    // were installed. The last file was fetched and then refused, which left the single directory
    // in place.
    EXPECT_EQ(http_->asked, (std::vector<std::string>{"https://pub.test/programs/pga.yaml",
                                                      "https://pub.test/programs/pga.signed.json",
                                                      "https://pub.test/programs/pga.yaml",
                                                      "https://pub.test/programs/pga.signed.json",
                                                      "https://pub.test/programs/bad.yaml"}));
}

TEST_F(DirectoryCommands, APublishedProgramIsInstalledWithTheSummariesReadAgain) {
    make_logbook();
    serve("a.signed.json", program_file("a", 1));
    serve("b.signed.json", program_file("b", 1));
    const json::Value a = ok(R"({"command": "add_published_program", "file": "a.signed.json"})");
    ok(R"({"command": "set_program_active", "digest": ")" + a.find("digest")->as_string() +
       R"(", "station_callsign": "", "active": true})");
    // Scores through the facade's own summaries and returns their running count of reads, so an
    // unchanged count means the held values were used.
    const auto scores = [&] {
        store::Store s = desk()->open();
        (void)programs::scores(s, programs::list(s), &desk()->program_summaries());
        return desk()->program_summaries().reads();
    };
    const std::uint64_t held = scores();
    EXPECT_EQ(scores(), held);
    // Installing writes report rows: what was held is read again.
    ok(R"({"command": "add_published_program", "file": "b.signed.json"})");
    // One more read and not two, although two programs are installed by now.
    EXPECT_EQ(scores(), held + 1);
}

TEST_F(DirectoryCommands, NotesUseTheInstalledDirectoryAndCapThePicks) {
    make_logbook();
    ok(entry_request("11111111-1111-4111-8111-111111111111",
                     R"({"call": "DL2XYZ", "comment": "worked from sp-0002 today"})"));
    // Baseline for the count of 7 at the end: three scans, one install, one removal, the refused
    // apply_notes and the accepted one. Logging the contact comes earlier and is left out.
    const int before = changes_->load();
    json::Value scan = ok(R"({"command": "scan_notes", "program": "pga"})");
    EXPECT_FALSE(scan.find("used_catalog")->as_bool());
    EXPECT_TRUE(scan.find("proposals")->as_array().empty());
    // The YAML quotes keep the spaces around the code. It is still matched with the lower-case
    // sp-0002 in the comment, and the proposal gives it as SP-0002.
    ok(R"({"command": "install_catalog", "text": )" +
       json_text(directory_file("PGA", 1, "  - code: ' sp-0002 '\n  - code: SP-0003\n")) + "}");
    scan = ok(R"({"command": "scan_notes", "program": "pga"})");
    EXPECT_TRUE(scan.find("used_catalog")->as_bool());
    ASSERT_EQ(scan.find("proposals")->as_array().size(), 1u);
    EXPECT_EQ(scan.find("proposals")->as_array()[0].find("code")->as_string(), "SP-0002");
    ok(R"({"command": "remove_catalog", "program": "PGA"})");
    EXPECT_FALSE(ok(R"({"command": "scan_notes", "program": "pga"})").find("used_catalog")->as_bool());

    // More than 10,000 picks write nothing.
    std::string picks = "[";
    // One pick over the limit. The same pick sent alone writes one event below, so the number of
    // picks is what gets this request refused.
    for (int i = 0; i < 10001; ++i) picks += std::string(i ? "," : "") + R"(["11111111-1111-4111-8111-111111111111", "SP-0002"])";
    picks += "]";
    const std::int64_t events_before = events();
    EXPECT_EQ(run(R"({"command": "apply_notes", "program": "PGA", "picks": )" + picks + "}").message,
              "too many entries at once");
    EXPECT_EQ(events(), events_before);
    EXPECT_EQ(json::to_text(ok(R"({"command": "apply_notes", "program": "PGA", "picks": [["11111111-1111-4111-8111-111111111111", "SP-0002"]]})")),
              R"({"written":1})");
    EXPECT_EQ(events(), events_before + 1);
    // Every notes command signals, failures too.
    EXPECT_EQ(changes_->load() - before, 7);
}

}  // namespace
}  // namespace kelvorn::desktop::test
