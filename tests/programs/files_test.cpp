// Program files through parse and sign, the station call sign, and the author key
// in secure storage with its failures.
#include <gtest/gtest.h>

#include "secure_store/memory.hpp"
#include "support.hpp"
#include "../support/english.hpp"

namespace kelvorn::programs {
namespace {

using namespace testing_support;
using secure_store::Operation;

// A file of exactly `size` bytes: the envelope followed by a comment.
std::string padded(std::string text, std::size_t size) {
    // The line break matters: YAML starts a comment only where '#' follows white space or begins a
    // line.
    text += "\n#";
    // Needs a size of at least the text plus two bytes; a smaller one would cut into the envelope
    // instead of padding it.
    text.resize(size, 'p');
    return text;
}

// One input and the English outcome of each call. An expected text ending in ": " is compared as a
// prefix, every other one exactly.
struct Case {
    std::string name;
    std::string text;
    std::string parse_en;  // "" when parse accepts it
    std::string sign_en;   // "" when sign accepts it
};

std::vector<Case> cases() {
    const rules::RulePack good = pack("dx", "DX");
    const std::string signed_file = file_of(good);
    const rules::RulePack no_scoring = exports_only("ex", "Exports");
    std::string unknown_in_body = signed_file;
    // Replacing zero characters is an insertion, so the new key lands just before the first
    // "format" and nothing is lost. The signature is not renewed, yet parse is expected to name
    // the key: the body is read before its signature is checked.
    unknown_in_body.replace(unknown_in_body.find("\"format\""), 0, "\"colour\": \"red\",\n    ");
    std::string bad_signature = signed_file;
    // 14 is the length of the searched text, so sig is the index of the first character of the
    // signature value.
    const std::size_t sig = bad_signature.find("\"signature\": \"") + 14;
    // The replacement always differs from what was there: '0' becomes '1' and anything else
    // becomes '0'. Length and layout stay, so only the signature check can fail.
    bad_signature[sig] = bad_signature[sig] == '0' ? '1' : '0';
    // Each further ", *x" costs 4 bytes but stands for 30,000 characters. A file that fits in 64
    // KiB thus gets nearly 9,000 aliases, worth over 260 million characters if they were expanded.
    std::string alias_bomb = "body:\n  id: &x \"" + std::string(30'000, 'x') + "\"\n  groups:\n    g: [*x";
    while (alias_bomb.size() + 40 < crypto::PROGRAM_FILE_MAX) alias_bomb += ", *x";
    alias_bomb += "]\nsigner: s\nsignature: g\n";

    const std::string size = "a program file must be from 1 B to 64 KiB";
    const std::string unsigned_template =
        "This is an unsigned template. Sign it with your key: “Sign with my key and check”.";
    // Positions count: another test takes entries 5 and 9 by index, so add new cases at the end.
    // The sign column shows that a file with signer and signature is refused as already signed
    // even when its body or signature is bad, while a body without them is read as a template.
    return {
        {"empty", "", size, size},
        {"65,537 bytes", padded(signed_file, 65537), size, size},
        {"65,536 bytes", padded(signed_file, 65536), "", "this program is already signed by its author"},
        {"a template", template_of(good), unsigned_template, ""},
        {"a YAML template", "format: vizeroz/3\nid: t\nname: T\nversion: 1\nrole: hunter\nscoring:\n  points: 1\nrequirements:\n  minimum_score: 1\n",
         unsigned_template, ""},
        {"an unknown key in a signed body", unknown_in_body, "error in the signed program file: ",
         "this program is already signed by its author"},
        {"only a body", "body:\n  id: x\n", "error in the signed program file: ", "error in the template: "},
        {"no scoring", file_of(no_scoring), "this file holds no program scoring",
         "this program is already signed by its author"},
        {"a template without scoring", template_of(no_scoring), unsigned_template, "the template needs a scoring section"},
        {"a bad signature", bad_signature, "Invalid signature or program definition",
         "this program is already signed by its author"},
        {"a second document", template_of(good) + "\n---\nid: again\n", "YAML error in the program file: ",
         "YAML error in the program file: "},
        {"not YAML", "{ [", "YAML error in the program file: ", "YAML error in the program file: "},
        {"a mapping of nothing known", "colour: red\n", "error in the template: ", "error in the template: "},
        {"the repeated long text", alias_bomb, "YAML error in the program file: repetition limit exceeded",
         "YAML error in the program file: repetition limit exceeded"},
    };
}

class ProgramFiles : public ProgramsTest {};

TEST_F(ProgramFiles, EveryCaseThroughParseAndSign) {
    // The table holds English texts; without this the messages come in Polish.
    English english;
    for (const Case& c : cases()) {
        const Thrown parsed = thrown([&] { (void)parse(c.text, ""); });
        // The first template that signs makes the author key in this store, and the later ones use
        // it again.
        const Thrown signed_ = thrown([&] { (void)sign(store(), c.text); });
        // For a prefix, the got text must also be longer: a bare "error in the template: " with no
        // detail after it fails.
        const auto matches = [](const std::string& got, const std::string& want) {
            // A message that ends in ": " is followed by the reader's own text.
            if (!want.empty() && want.ends_with(": ")) return got.starts_with(want) && got.size() > want.size();
            return got == want;
        };
        EXPECT_TRUE(matches(parsed.message, c.parse_en)) << c.name << ": parse gave " << parsed.full;
        EXPECT_TRUE(matches(signed_.message, c.sign_en)) << c.name << ": sign gave " << signed_.full;
    }
}

TEST_F(ProgramFiles, TheReadersTextIsInsideTheMessageAndTheCheckIsACause) {
    // Taken by position, so the name is asserted next to catch a table that was reordered.
    const Case bad = cases()[9];
    ASSERT_EQ(bad.name, "a bad signature");
    const Thrown t = thrown([&] { (void)parse(bad.text, ""); });
    EXPECT_EQ(t.message, "Nieprawidłowy podpis lub definicja programu");
    // The 2 stands for the ": " between message and cause; being strictly greater means the cause
    // has text of its own.
    EXPECT_GT(t.full.size(), t.message.size() + 2);
    EXPECT_TRUE(t.full.starts_with(t.message + ": ")) << t.full;
    // A message of the reader is part of the outer text itself.
    const Thrown unknown = thrown([&] { (void)parse(cases()[5].text, ""); });
    // Equal texts mean there is no separate cause, so a caller that shows only the message still
    // names the unknown key.
    EXPECT_EQ(unknown.message, unknown.full);
    EXPECT_NE(unknown.message.find("colour"), std::string::npos) << unknown.message;
}

TEST_F(ProgramFiles, YamlAndJsonOfOneEnvelopeGiveOneCandidate) {
    const SignedPack envelope = signed_with(pack("dx", "DX"));
    const std::string json = crypto::program_file_text(envelope);
    // The same envelope in YAML block style, written by hand from its tree.
    const std::string yaml = "signer: " + envelope.signer + "\nsignature: '" + envelope.signature + "'\nbody:\n" +
                             "  format: vizeroz/3\n  id: dx\n  name: DX\n  version: 1\n  role: hunter\n" +
                             "  filter: {confirmed_only: false}\n  scoring:\n    points: 1\n    unique_by: [remote_call]\n" +
                             "  requirements: {minimum_score: 10}\n";
    const Program a = parse(json, ""), b = parse(yaml, "");
    EXPECT_EQ(a, b);
    // The digest comes from the body as read, not from the file's bytes, so the layout and the
    // order of keys do not affect it.
    EXPECT_EQ(a.digest, digest_of(envelope.body));
    EXPECT_FALSE(a.active);
    EXPECT_EQ(a.signed_pack, envelope);
}

TEST_F(ProgramFiles, TheStationCallSign) {
    const std::string file = file_of(pack("dx", "DX"));
    // Outer spaces are trimmed and letters raised to upper case before the check; the slash is
    // allowed.
    EXPECT_EQ(parse(file, " sp5abc/p ").station_callsign, "SP5ABC/P");
    // A no-break space and an ideographic space: trimming goes beyond ASCII white space.
    EXPECT_EQ(parse(file, "\u00a0SP9XYZ\u3000").station_callsign, "SP9XYZ");
    EXPECT_EQ(parse(file, "").station_callsign, "");
    EXPECT_EQ(parse(file, std::string(32, 'A')).station_callsign, std::string(32, 'A'));
    // One value for each refusal: a hyphen, one character over the limit of 32, a letter outside
    // ASCII, and a space inside, which trimming does not reach.
    for (const std::string& bad : {std::string("SP-5"), std::string(33, 'A'), std::string("É"), std::string("SP 5")}) {
        EXPECT_EQ(thrown([&] { (void)parse(file, bad); }).full, "nieprawidłowy znak stacji") << bad;
        // Lives until the end of this pass, so the next value starts in Polish again.
        English english;
        EXPECT_EQ(thrown([&] { (void)parse(file, bad); }).full, "invalid station callsign") << bad;
    }
}

TEST_F(ProgramFiles, ASignedTemplateReadsBackUnchangedAndTheKeyIsMadeOnce) {
    const rules::RulePack p = pack("dx", "DX");
    // Counts are compared with this start value, so entries the fixture made earlier do not
    // matter.
    const std::size_t creates = secure_->calls(Operation::create);
    const std::string first = sign(store(), template_of(p));
    const Program read = parse(first, "");
    EXPECT_EQ(read.rules, p);
    EXPECT_EQ(read.digest, digest_of(p));
    const std::optional<AuthorKey> key = author_public(store());
    ASSERT_TRUE(key);
    EXPECT_EQ(read.signed_pack->signer, key->public_key);
    // Writing the parsed envelope again gives the same bytes, so sign returns the standard file
    // text.
    EXPECT_EQ(first, crypto::program_file_text(*read.signed_pack));
    EXPECT_EQ(secure_->calls(Operation::create), creates + 1);
    EXPECT_TRUE(secure_->contains(key->id));
    EXPECT_EQ(secrets(store()), std::vector<base::Uuid>{key->id});

    const std::string second = sign(store(), template_of(pack("other", "Other")));
    EXPECT_EQ(parse(second, "").signed_pack->signer, key->public_key);
    EXPECT_EQ(secure_->calls(Operation::create), creates + 1);
    EXPECT_EQ(author_public(store()), key);
    // The record holds just the id of the secure storage entry and the public key. The exact text
    // is fixed here because stored logbooks carry it.
    EXPECT_EQ(*meta(AUTHOR_KEY), R"({"id":")" + key->id.to_string() + R"(","public":")" + key->public_key + R"("})");
}

TEST_F(ProgramFiles, ASecretThatIsNotTheRecordedKeyIsAMismatchNeverItsText) {
    (void)sign(store(), template_of(pack("dx", "DX")));
    // Changes what storage returns on read, not what it holds. The key must already be recorded,
    // which the sign above does; otherwise sign would make a new one. The hook is cleared before
    // returning so that no later read is altered.
    const auto mismatch = [&](std::function<void(base::SecretBuffer&)> alter) {
        secure_->alter_reads(std::move(alter));
        const Thrown t = thrown([&] { (void)sign(store(), template_of(pack("dx", "DX"))); });
        secure_->alter_reads({});
        return t.full;
    };
    const std::string expected = "klucz autora w pęku kluczy nie pasuje do zapisanego";
    // Four wrong secrets, one message: a valid key of someone else, a text too short, 64
    // characters that are not hex, and a byte that is not UTF-8. A parser's own error could quote
    // the secret, so none may show through.
    EXPECT_EQ(mismatch([](base::SecretBuffer& b) { b.assign(std::string_view(OTHER_SECRET)); }), expected);
    EXPECT_EQ(mismatch([](base::SecretBuffer& b) { b.assign(std::string_view("zz")); }), expected);
    EXPECT_EQ(mismatch([](base::SecretBuffer& b) { b.assign(std::string(64, 'g')); }), expected);
    EXPECT_EQ(mismatch([](base::SecretBuffer& b) { b.assign(std::string("\xff") + std::string(63, 'a')); }), expected);
}

TEST_F(ProgramFiles, LockedOrMissingStorageWritesNoKey) {
    secure_->set_locked(true);
    const std::size_t entries = secure_->size();
    const Thrown locked = thrown([&] { (void)sign(store(), template_of(pack("dx", "DX"))); });
    EXPECT_EQ(locked.full, std::string(secure_store::UNAVAILABLE));
    // Without an entry in storage there must be no record either, or later signings would look for
    // a key that was never kept.
    EXPECT_FALSE(meta(AUTHOR_KEY));
    EXPECT_EQ(secure_->size(), entries);
    secure_->set_locked(false);

    (void)sign(store(), template_of(pack("dx", "DX")));
    // The record stays while its secret goes. Sign must then fail rather than make a new key,
    // since updates are accepted only from the same author key.
    secure_->remove(author_public(store())->id);
    const Thrown missing = thrown([&] { (void)sign(store(), template_of(pack("dx", "DX"))); });
    EXPECT_EQ(missing.full, "brak klucza autora programów w systemowym magazynie kluczy");
    English english;
    EXPECT_EQ(thrown([&] { (void)sign(store(), template_of(pack("dx", "DX"))); }).full,
              "the program author key is missing from system secure storage");
}

TEST_F(ProgramFiles, AFailedRecordLeavesNoEntryAndTheNextSignMakesOneKey) {
    // A TEMP trigger exists only for the connection that created it, so it acts on signings
    // through this store. It refuses the record after the secret has been created, which is the
    // step that needs undoing.
    conn().execute(
        "CREATE TEMP TRIGGER no_author BEFORE INSERT ON meta WHEN NEW.id = 'program_author_key' "
        "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
    const std::size_t entries = secure_->size();
    EXPECT_EQ(thrown([&] { (void)sign(store(), template_of(pack("dx", "DX"))); }).full, "refused by the test");
    EXPECT_EQ(secure_->size(), entries);
    EXPECT_FALSE(meta(AUTHOR_KEY));
    conn().execute("DROP TRIGGER no_author");
    // Read after the failed attempt, whose own create must not count towards the one expected
    // below.
    const std::size_t creates = secure_->calls(Operation::create);
    (void)sign(store(), template_of(pack("dx", "DX")));
    EXPECT_EQ(secure_->calls(Operation::create), creates + 1);
    EXPECT_EQ(secure_->size(), entries + 1);
}

// Secure storage whose create lets another signing finish first.
class RacingStore final : public secure_store::SecureStore {
public:
    RacingStore(std::shared_ptr<secure_store::SecureStore> inner, std::function<void()> meanwhile)
        : inner_(std::move(inner)), meanwhile_(std::move(meanwhile)) {}
    void create(const base::Uuid& id, const base::SecretBuffer& secret) override {
        // The new secret is stored first and the rival runs next, so the rival's record appears
        // between this signing's create and its attempt to record the key.
        inner_->create(id, secret);
        // The callback is emptied before it is called, so it runs once even if it leads back into
        // create.
        if (meanwhile_) std::exchange(meanwhile_, nullptr)();
    }
    base::SecretBuffer read(const base::Uuid& id) override { return inner_->read(id); }
    void remove(const base::Uuid& id) override { inner_->remove(id); }

private:
    // Shared with the test, which checks the entries through its own pointer to the same storage.
    std::shared_ptr<secure_store::SecureStore> inner_;
    std::function<void()> meanwhile_;
};

TEST_F(ProgramFiles, ARecordThatAppearedMeanwhileWinsAndTheNewEntryGoes) {
    const AuthorKey theirs{base::Uuid::v4(), crypto::public_of(OTHER_SECRET)};
    auto racing = std::make_shared<RacingStore>(secure_, [&] {
        // Goes to the inner storage directly, as the rival is not part of the race wrapper.
        secure_->create(theirs.id, base::SecretBuffer(OTHER_SECRET));
        // A connection of its own, like another process. SQLite allows one writer at a time, so
        // this write succeeds only if sign holds no write transaction while it calls create.
        sqlite::Connection other = sqlite::Connection::open(database());
        store::detail::set_meta_text(other, AUTHOR_KEY, json::compact(theirs));
    });
    store::Store racer = store::Store::open_with_secure_store(profile(), racing);
    const std::size_t before = secure_->size();
    const Program signed_ = parse(sign(racer, template_of(pack("dx", "DX"))), "");
    // The loser signs with the recorded key, not with the one it has just made; otherwise one
    // logbook would give out files from two authors.
    EXPECT_EQ(signed_.signed_pack->signer, theirs.public_key);
    // Only the winner's entry is left: the loser's was made and removed again.
    EXPECT_EQ(secure_->size(), before + 1);
    EXPECT_TRUE(secure_->contains(theirs.id));
    EXPECT_EQ(author_public(racer), theirs);
}

TEST_F(ProgramFiles, VerifiedChecksTheEnvelopeAndItsMatch) {
    Program p = parse(file_of(pack("dx", "DX")), "");
    EXPECT_EQ(verified(p), p.rules);
    Program changed = p;
    // Only the stored copy of the rules changes. The envelope is still validly signed, so the
    // comparison between the two has to find it.
    changed.rules.name = "Changed";
    EXPECT_EQ(thrown([&] { (void)verified(changed); }).full, "Zapisana definicja różni się od podpisanego programu");
    Program other_digest = p;
    other_digest.digest = std::string(64, '0');
    EXPECT_EQ(thrown([&] { (void)verified(other_digest); }).full, "Zapisana definicja różni się od podpisanego programu");
    Program unsigned_ = p;
    unsigned_.signed_pack.reset();
    English english;
    EXPECT_EQ(thrown([&] { (void)verified(unsigned_); }).full,
              "This program has no author signature. Import the signed definition.");
    Program broken = p;
    // Rules and digest still match the envelope here, so the signature alone is wrong. Just some
    // failure is required, not its wording.
    broken.signed_pack->signature[0] = broken.signed_pack->signature[0] == '0' ? '1' : '0';
    EXPECT_NE(thrown([&] { (void)verified(broken); }).full, "");
}

TEST_F(ProgramFiles, TheProgramRecordAndTheAuthorKeyRecord) {
    const Program p = parse(file_of(pack("dx", "DX")), "SP1ABC");
    const std::string text = json::compact(p);
    EXPECT_EQ(json::read_text<Program>(text), p);
    Program bare = p;
    bare.signed_pack.reset();
    // A missing envelope is written as an explicit null, not left out, and these two fields close
    // the object.
    EXPECT_NE(json::compact(bare).find(R"("signed":null,"active":false})"), std::string::npos);
    const std::string rules = json::compact(p.rules);
    // Unknown keys beside the rules are ignored, and a record without "signed" and "active" reads
    // as unsigned and switched off.
    const Program minimal = json::read_text<Program>(R"({"station_callsign":"","extra":[1],"rules":)" + rules +
                                                     R"(,"digest":"d"})");
    EXPECT_FALSE(minimal.signed_pack);
    EXPECT_FALSE(minimal.active);
    // In turn: a repeated key, no rules at all, and an unknown key inside the rules, where the
    // reader is strict although it ignores one at the top level.
    const char* const refused[] = {R"({"digest":"d","digest":"d","rules":RULES,"station_callsign":""})",
                                   R"({"digest":"d","station_callsign":""})", R"({"digest":"d","rules":RULESX,"station_callsign":""})"};
    for (std::string t : refused) {
        // RULESX must be handled before RULES, which is its beginning; the other order would leave
        // a stray X. Dropping the last brace and adding a key turns {...} into {...,"colour":1}.
        if (const auto at = t.find("RULESX"); at != std::string::npos)
            t.replace(at, 6, rules.substr(0, rules.size() - 1) + R"(,"colour":1})");
        if (const auto at = t.find("RULES"); at != std::string::npos) t.replace(at, 5, rules);
        EXPECT_NE(thrown([&] { (void)json::read_text<Program>(t); }).full, "") << t;
    }
    // The order of keys is free and an extra one is ignored, but the id is required, as the last
    // check shows.
    const AuthorKey k = json::read_text<AuthorKey>(
        R"({"public":"ab","id":"67e55044-10b1-426f-9247-bb680e5fe0c8","note":true})");
    EXPECT_EQ(k.public_key, "ab");
    EXPECT_NE(thrown([] { (void)json::read_text<AuthorKey>(R"({"public":"ab"})"); }).full, "");
}

}  // namespace
}  // namespace kelvorn::programs
