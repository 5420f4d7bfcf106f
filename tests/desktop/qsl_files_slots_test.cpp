// The QSL-file and purge commands through the facade's own slots, on real
// stores of two stations: file names on disk, what a refusal leaves behind and
// the round from one station's file to the other's proofs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "../support/collection.hpp"
#include "../support/keyring_watch.hpp"
#include "base/file.hpp"
#include "claim_store/claim_store.hpp"
#include "i18n/i18n.hpp"
#include "qsl_file/qsl_file.hpp"
#include "support.hpp"

namespace kelvorn::desktop::test {
namespace {

// Runs commands on d_, the station SP1ABC, while other_ is the store of the second station,
// DL2XYZ, which the tests use directly. Exports go to a directory created fresh in SetUp, so its
// listing shows exactly what the commands left there.
class QslSlots : public TwoStations {
protected:
    void SetUp() override {
        TwoStations::SetUp();
        (void)init();
        fs::create_directories(out());
        open_both();
        watch_keyring();
    }

    fs::path out() const { return root_ / "out"; }
    base::Uuid add(std::string call, std::string start = "2024-05-01T12:00:00Z") {
        model::Qso q = collection_support::contact(std::move(call));
        q.start_utc = std::move(start);
        const base::Uuid id = base::Uuid::v4();
        d_->open().create_event(id, model::Change::put(q), {});
        return id;
    }
    // A deletion is one more event on top of the contact's current heads, so the view is read from
    // the same store just before writing.
    void trash(const base::Uuid& id) {
        store::Store s = d_->open();
        s.create_event(id, model::Change::deletion(), s.raw_view(id).heads());
    }
    static std::string ids(std::initializer_list<base::Uuid> list) {
        std::string out = "[";
        for (const base::Uuid& id : list) out += (out.size() > 1 ? ",\"" : "\"") + id.to_string() + "\"";
        return out + "]";
    }
    // Returns a marker instead of an empty string on success, so a test can ask for a refusal
    // without naming its message by comparing with "(answered)".
    std::string failure(const std::string& text) {
        try {
            d_->execute(request(text));
        } catch (const Error& e) {
            return e.message();
        }
        return "(answered)";
    }
    // The list goes in as ready JSON text, while the path is written by the JSON writer, which
    // quotes and escapes it.
    json::Value export_qsl(const std::string& list, const fs::path& path) {
        return run(R"({"command":"export_qsl","ids":)" + list + R"(,"path":)" +
                   json::to_text(json::Value(path.string())) + "}");
    }
    std::string export_qsl_failure(const std::string& list, const fs::path& path) {
        return failure(R"({"command":"export_qsl","ids":)" + list + R"(,"path":)" +
                       json::to_text(json::Value(path.string())) + "}");
    }
    json::Value export_folder(const std::string& list) {
        return run(R"({"command":"export_qsl_folder","ids":)" + list + R"(,"directory":)" +
                   json::to_text(json::Value(out().string())) + "}");
    }
    std::int64_t claims() { return collection_support::count(d_->open().connection(), "SELECT count(*) FROM claims"); }
    // Sorted because directory iteration has no defined order.
    std::vector<std::string> listing() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(out())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(QslSlots, ExportChecksTheExtensionFirst) {
    const base::Uuid id = add("DL2XYZ");
    // One case for each way to miss the extension: wrong letter case, .qsl not at the end, a name
    // that is nothing but the extension, and none at all. In std::filesystem terms ".qsl" is a
    // bare file name with an empty extension.
    for (const char* name : {"a.QSL", "a.qsl.txt", ".qsl", "plain"})
        EXPECT_EQ(export_qsl_failure(ids({id}), out() / name), "Choose a name with the .qsl extension.") << name;
    // The name is checked before the contact is touched, so a refusal records no claim.
    EXPECT_EQ(claims(), 0);
    EXPECT_TRUE(listing().empty());
    // A name with a dot of its own still has the extension.
    EXPECT_EQ(json::to_text(export_qsl(ids({id}), out() / ".hidden.qsl")),
              json::to_text(json::Value((out() / ".hidden.qsl").string())));
}

TEST_F(QslSlots, ExportNeverReplacesAndKeepsItsClaims) {
    const base::Uuid id = add("DL2XYZ");
    const fs::path taken = out() / "taken.qsl";
    // Puts a foreign file at the target, whose content must survive the export.
    base::create_new_file(taken, std::string_view("theirs"), 0644);
    EXPECT_EQ(export_qsl_failure(ids({id}), taken),
              "Cannot save the file. Choose a new name and a folder you can write to.");
    EXPECT_EQ(base::read_file(taken, 100), "theirs");
    // The claim is recorded before the file is written and stays when the write fails. Later
    // exports of the same contact use it again, so the count is still 1 after the successful one
    // below.
    EXPECT_EQ(claims(), 1);
    EXPECT_EQ(export_qsl_failure(ids({id}), root_ / "missing" / "a.qsl"),
              "Cannot save the file. Choose a new name and a folder you can write to.");

    // The umask belongs to the whole process and would change the mode checked below, so it is
    // fixed for this one export and then put back.
    const mode_t before = ::umask(022);
    (void)export_qsl(ids({id}), out() / "free.qsl");
    ::umask(before);
    EXPECT_EQ(claims(), 1);
    struct stat st {};
    ASSERT_EQ(::stat((out() / "free.qsl").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    const std::string text = base::read_file(out() / "free.qsl", qsl_file::MAX_BYTES);
    EXPECT_EQ(qsl_file::parse(text).file.claims.size(), 1u);
    // The failed attempts left no temporary or partial file beside these two.
    EXPECT_EQ(listing(), (std::vector<std::string>{"free.qsl", "taken.qsl"}));
}

int failing_fsync(int) {
    errno = EIO;
    return -1;
}

TEST_F(QslSlots, AFailedWriteLeavesNothing) {
    const base::Uuid id = add("DL2XYZ");
    {
        // Only fsync is replaced; the other calls keep their defaults. The failure thus comes
        // late, when the file's data has already been written, and the export has to clean up
        // after itself.
        base::MoveCalls calls;
        calls.fsync = &failing_fsync;
        base::MoveCallsForTesting failing(calls);
        // The system's text for EIO, the errno that failing_fsync sets, reaches the caller
        // unchanged.
        EXPECT_EQ(export_qsl_failure(ids({id}), out() / "a.qsl"), "Input/output error");
        EXPECT_EQ(failure(R"({"command":"export_qsl_folder","ids":)" + ids({id}) + R"(,"directory":)" +
                          json::to_text(json::Value(out().string())) + "}"),
                  "Input/output error");
    }
    EXPECT_TRUE(listing().empty());
    // Both failed exports were of one contact and share its single claim.
    EXPECT_EQ(claims(), 1);
}

TEST_F(QslSlots, TheFolderGetsOneFilePerCorrespondentInCallOrder) {
    // Logged and passed in an order that differs from the expected order of files, so sorting by
    // call is really tested: DL2XYZ, F5ABC, G4ABC.
    const base::Uuid g = add("G4ABC");
    const base::Uuid dl = add("DL2XYZ");
    const base::Uuid dl2 = add("DL2XYZ", "2024-05-02T12:00:00Z");
    const base::Uuid f = add("F5ABC");
    EXPECT_EQ(json::to_text(export_folder("[]")), R"({"files":[]})");
    const json::Value first = export_folder(ids({g, dl, f, dl2}));
    const std::string dir = out().string();
    // The two DL2XYZ contacts share one file named with its first and last date; a group with one
    // date carries it once. The expected text is parsed and written again so both sides have the
    // same formatting.
    EXPECT_EQ(json::to_text(first), json::to_text(json::parse(
                                        R"({"files":[")" + dir + R"(/SP1ABC_DL2XYZ_2024-05-01_2024-05-02.qsl",")" +
                                        dir + R"(/SP1ABC_F5ABC_2024-05-01.qsl",")" + dir +
                                        R"(/SP1ABC_G4ABC_2024-05-01.qsl"]})")));
    EXPECT_EQ(claims(), 4);
    // Taken names are numbered on.
    (void)export_folder(ids({f}));
    const json::Value third = export_folder(ids({f}));
    // This is the third export of the same group. The first holds the plain name, so the number
    // here is 3.
    EXPECT_EQ(json::to_text(third), R"({"files":[")" + dir + R"(/SP1ABC_F5ABC_2024-05-01-3.qsl"]})");
    // Three files from the first export and one from each of the two repeats. The repeats add no
    // claims, which stay at 4.
    EXPECT_EQ(listing().size(), 5u);
    EXPECT_EQ(claims(), 4);
}

TEST_F(QslSlots, TheFolderRefusesBeforeWritingOrKeepsEarlierGroups) {
    const base::Uuid a = add("DL2XYZ");
    const base::Uuid trashed = add("G4ABC");
    trash(trashed);
    // One trashed id refuses the whole request, although the other contact alone could have been
    // exported. Neither a file nor a claim is made for it.
    EXPECT_EQ(failure(R"({"command":"export_qsl_folder","ids":)" + ids({a, trashed}) + R"(,"directory":)" +
                      json::to_text(json::Value(out().string())) + "}"),
              "the QSO does not exist or is in the trash");
    EXPECT_TRUE(listing().empty());
    EXPECT_EQ(claims(), 0);
    std::string many = "[";
    // The minute index gives each contact its own start, from 00:00 up to 04:10 for i = 250. All
    // 251 are with G4XYZ, so they form one group, one over the limit.
    for (int i = 0; i < 251; ++i) {
        if (i) many += ",";
        many += "\"" + add("G4XYZ", fmt::format("2024-05-01T{:02}:{:02}:00Z", i / 60, i % 60)).to_string() + "\"";
    }
    // Added last, yet exported first, because groups run in call order and DL2XYZ comes before
    // G4XYZ.
    many += ",\"" + a.to_string() + "\"]";
    EXPECT_EQ(failure(R"({"command":"export_qsl_folder","ids":)" + many + R"(,"directory":)" +
                      json::to_text(json::Value(out().string())) + "}"),
              "Choose 1 to 250 QSOs.");
    // The limit applies to each group when its turn comes, so the file of the earlier group is
    // already written and stays after the error.
    EXPECT_EQ(listing(), std::vector<std::string>{"SP1ABC_DL2XYZ_2024-05-01.qsl"});
}

TEST_F(QslSlots, PurgeErasesEachTrashedContactOnce) {
    const base::Uuid a = add("DL2XYZ");
    const base::Uuid live = add("G4ABC");
    EXPECT_EQ(json::to_text(run(R"({"command":"purge_contacts","ids":[]})")), R"({"erased":0})");
    EXPECT_EQ(failure(R"({"command":"purge_contacts","ids":)" + ids({base::Uuid::v4()}) + "}"), "QSO not found");
    // A contact that isn't in the trash must be refused; the wording is left open.
    EXPECT_NE(failure(R"({"command":"purge_contacts","ids":)" + ids({live}) + "}"), "(answered)");
    trash(a);
    // The id is given twice but erased and counted once; the repeat isn't an error.
    EXPECT_EQ(json::to_text(run(R"({"command":"purge_contacts","ids":)" + ids({a, a}) + "}")), R"({"erased":1})");
    // After the purge the id is unknown, as if it had never been logged.
    EXPECT_EQ(failure(R"({"command":"qsl_file_name","ids":)" + ids({a}) + "}"), "QSO not found");
}

TEST_F(QslSlots, FromOneStationToTheOtherAndBack) {
    const base::Uuid ours = add("DL2XYZ");
    // The same contact seen from the other side, with station and correspondent swapped, so that
    // the two logs can be matched.
    model::Qso q = collection_support::contact("SP1ABC");
    q.station_callsign = "DL2XYZ";
    q.operator_ = "DL2XYZ";
    const base::Uuid theirs = base::Uuid::v4();
    other_->create_event(theirs, model::Change::put(q), {});

    EXPECT_EQ(json::to_text(run(R"({"command":"qsl_file_name","ids":)" + ids({ours}) + "}")),
              R"("SP1ABC_DL2XYZ_2024-05-01.qsl")");
    (void)export_qsl(ids({ours}), out() / "a.qsl");
    const std::string text = base::read_file(out() / "a.qsl", qsl_file::MAX_BYTES);
    // Our own file is refused here.
    EXPECT_EQ(failure(R"({"command":"preview_qsl","text":)" + json::to_text(json::Value(text)) + "}"),
              "This file comes from your own log. Load the other station's reply.");

    const qsl_file::Preview there = qsl_file::preview(*other_, text);
    ASSERT_EQ(there.entries.size(), 1u);
    ASSERT_EQ(there.entries[0].candidates.size(), 1u);
    // A selection ties a claim's digest to a local contact and to the heads that contact had when
    // it was chosen.
    const std::vector<qsl_file::Selection> chosen{{there.entries[0].digest, theirs, other_->raw_view(theirs).heads()}};
    (void)qsl_file::accept(*other_, text, chosen, true);
    // Exported after the other station accepted our claim, this is the reply that our side loads
    // next.
    const std::string reply = qsl_file::export_file(*other_, std::vector<base::Uuid>{theirs});

    const std::string reply_text = json::to_text(json::Value(reply));
    const json::Value preview = run(R"({"command":"preview_qsl","text":)" + reply_text + "}");
    {
        // The block closes this store before the accept commands run. The command's answer must
        // equal that of a direct preview.
        store::Store s = d_->open();
        EXPECT_EQ(json::to_text(preview), json::to_text(json::to_value(qsl_file::preview(s, reply))));
    }
    const json::Value& entry = preview.find("entries")->as_array()[0];
    const json::Value& candidate = entry.find("candidates")->as_array()[0];
    // Collects the heads the preview reported, which go back as expected_heads in the selection,
    // as a client of the commands would do.
    std::string heads = "[";
    for (const json::Value& v : candidate.find("variants")->as_array())
        heads += (heads.size() > 1 ? "," : "") + json::to_text(*v.find("head"));
    heads += "]";
    const std::string selected = R"([{"digest":)" + json::to_text(*entry.find("digest")) + R"(,"qso":")" +
                                 ours.to_string() + R"(","expected_heads":)" + heads + "}]";
    // Without recognize the accept is refused. The same selection succeeds right after it, so the
    // refusal hasn't moved the contact's heads.
    EXPECT_EQ(failure(R"({"command":"accept_qsl","text":)" + reply_text + R"(,"selected":)" + selected +
                      R"(,"recognize":false})"),
              "First confirm who you received the file from.");
    EXPECT_EQ(json::to_text(run(R"({"command":"accept_qsl","text":)" + reply_text + R"(,"selected":)" + selected +
                                R"(,"recognize":true})")),
              R"([")" + ours.to_string() + R"("])");
    // The selection reader is strict.
    EXPECT_THAT(failure(R"({"command":"accept_qsl","text":"x","selected":[{"digest":"d","qso":"q","expected_heads":[]}],"recognize":true})"),
                ::testing::HasSubstr("UUID parsing failed"));
    // The UUID is valid this time, so reading gets as far as the extra field. The text "x" is no
    // QSL file, yet the error is about the selection, which is therefore read first.
    EXPECT_THAT(failure(R"({"command":"accept_qsl","text":"x","selected":[{"digest":"d","qso":")" + ours.to_string() +
                        R"(","expected_heads":[],"more":1}],"recognize":true})"),
                ::testing::HasSubstr("unknown field `more`"));
    store::Store s = d_->open();
    const std::vector<claim::ProofStatus> proofs = claim::proofs(s);
    // The refused and malformed requests left nothing behind: one proof exists, from the one
    // accept that answered.
    ASSERT_EQ(proofs.size(), 1u);
    EXPECT_TRUE(proofs[0].current);
}

TEST_F(QslSlots, APreviewSearchesTheSendersContactsAsTheWholeLogWould) {
    // Contacts of the sender's call, of its base call only, trashed, and of
    // another station: the command's answer is the one a search of every
    // view gives.
    const base::Uuid plain = add("DL2XYZ");
    // Thirty seconds after the first contact, so two live contacts with the same call are both
    // candidates.
    const base::Uuid later = add("DL2XYZ", "2024-05-01T12:00:30Z");
    (void)add("DL2XYZ/P");
    (void)add("DL9AAA");
    trash(add("DL2XYZ", "2024-05-01T12:00:10Z"));
    model::Qso q = collection_support::contact("SP1ABC");
    q.station_callsign = "DL2XYZ";
    q.operator_ = "DL2XYZ";
    const base::Uuid theirs = base::Uuid::v4();
    other_->create_event(theirs, model::Change::put(q), {});
    const std::string reply = qsl_file::export_file(*other_, std::vector<base::Uuid>{theirs});

    const json::Value preview = run(R"({"command":"preview_qsl","text":)" + json::to_text(json::Value(reply)) + "}");
    store::Store s = d_->open();
    // Equal answers alone could hide a fault common to both, so the candidates are also checked by
    // id below.
    EXPECT_EQ(json::to_text(preview), json::to_text(json::to_value(qsl_file::preview(s, reply))));
    std::vector<std::string> found;
    for (const json::Value& c : preview.find("entries")->as_array()[0].find("candidates")->as_array())
        found.push_back(c.find("id")->as_string());
    // The portable call, the other station and the trashed contact are left out. The order of the
    // candidates isn't part of the check.
    EXPECT_THAT(found, ::testing::UnorderedElementsAre(plain.to_string(), later.to_string()));
}

}  // namespace
}  // namespace kelvorn::desktop::test
