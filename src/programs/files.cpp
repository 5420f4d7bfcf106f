// Reading program files, signing templates and the author key.
#include <array>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "crypto/documents.hpp"
#include "i18n/i18n.hpp"
#include "json/record.hpp"
#include "json/uuid.hpp"
#include "programs/files.hpp"
#include "rules/signed_pack.hpp"
#include "secure_store/secure_store.hpp"
#include "sqlite/sqlite.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "unicode/unicode.hpp"
#include "yaml/yaml.hpp"

namespace kelvorn::programs {

namespace {

// Counted in bytes after trimming, so exactly 32 still fits.
constexpr std::size_t STATION_MAX = 32;
// Limit on the canonical form of the pack's body, separate from the size check on the file text;
// exactly 65536 bytes passes.
constexpr std::size_t DEFINITION_MAX = 65536;

// The order matters: AuthorKey::read gets a field's position here as its index, 0 for "id" and 1
// for "public".
constexpr std::array<json::FieldRule, 2> AUTHOR_FIELDS{{{"id", true, false}, {"public", true, false}}};
constexpr json::RecordShape AUTHOR_SHAPE{"struct AuthorKey", AUTHOR_FIELDS, true, true};

// The text as a generic YAML value, or "YAML error in the program file: …".
json::Value yaml_value(std::string_view text) {
    try {
        const yaml::Document doc = yaml::parse(text, crypto::PROGRAM_FILE_MAX);
        yaml::YamlInput in(doc);
        json::Value value = in.read_value();
        in.finish();
        return value;
    } catch (const Error& e) {
        throw Error(i18n::text("błąd YAML w pliku programu: ", "YAML error in the program file: ") + e.full_message());
    }
}

// Looks at the top level only. A list or a scalar answers false without a lookup, so a caller may
// pass whatever YAML value the text held.
bool has_top_key(const json::Value& value, std::string_view key) {
    return value.is_object() && value.find(key) != nullptr;
}

// Used by sign for the pack it will sign, and by parse only to find out whether a text that failed
// as a signed file is at least a sound template.
rules::RulePack template_of(std::string_view text) {
    try {
        return rules::RulePack::from_template(text);
    } catch (const Error& e) {
        throw Error(i18n::text("błąd w szablonie: ", "error in the template: ") + e.full_message());
    }
}

// Unlike the two wrappers above, the message stays fixed and the caught error travels along as its
// cause instead of being joined to the text.
void check_envelope(const SignedPack& envelope) {
    try {
        rules::validate_signed(envelope);
    } catch (const Error& e) {
        throw Error(i18n::text("Nieprawidłowy podpis lub definicja programu", "Invalid signature or program definition"),
                    e);
    }
}

// Lower case is refused here, so the text has to be upper-cased before this test.
bool call_character(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/'; }

// Exactly 64 hex digits, the text form of 32 bytes, in either case.
bool hex_key(std::string_view text) noexcept {
    if (text.size() != 64) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// One error for a malformed secret, a failed derivation and a wrong public half alike, so the
// message does not tell which check refused the key.
Error key_mismatch() {
    return Error(i18n::text("klucz autora w pęku kluczy nie pasuje do zapisanego",
                            "the author key in the keychain does not match the saved one"));
}

// The recorded key's secret from secure storage, checked against its public half
// without showing either the secret or a decoder's text in any message.
base::SecretBuffer author_secret(secure_store::SecureStore& secure, const AuthorKey& key) {
    base::SecretBuffer secret;
    try {
        secret = secure.read(key.id);
    } catch (const Error& e) {
        // Only a missing entry gets a new text, and the marker goes with it so that callers can
        // still recognise the case. Other storage failures pass through unchanged.
        if (e.has_marker(secure_store::MISSING_MARKER))
            throw Error(i18n::text("brak klucza autora programów w systemowym magazynie kluczy",
                                   "the program author key is missing from system secure storage"),
                        std::string(secure_store::MISSING_MARKER));
        throw;
    }
    // The form is checked before the secret reaches the key derivation.
    if (!base::valid_utf8(secret.view()) || !hex_key(secret.view())) throw key_mismatch();
    std::string derived;
    try {
        derived = crypto::public_of(secret.view());
    } catch (const Error&) {
        throw key_mismatch();
    }
    // The public half is derived again from the stored secret and compared with the record, so a
    // swapped or damaged entry is never used for signing.
    if (derived != key.public_key) throw key_mismatch();
    return secret;
}

// For clean-up only: swallowing every failure keeps it from replacing the error being rethrown or
// spoiling a result that is already good.
void remove_quietly(secure_store::SecureStore& secure, const base::Uuid& id) noexcept {
    try {
        secure.remove(id);
    } catch (...) {
    }
}

// The logbook's author key with its secret, made on first use. The new entry is
// filed outside any transaction; then one write transaction inserts the record
// unless one appeared meanwhile, in which case that one is used and the new
// entry removed again. No secure-storage call runs under the write lock.
std::pair<AuthorKey, base::SecretBuffer> author_key(store::Store& store) {
    sqlite::Connection& conn = store.connection();
    secure_store::SecureStore& secure = *store.secure_store();
    if (std::optional<AuthorKey> recorded = store::get_json<AuthorKey>(conn, store::Table::meta, AUTHOR_KEY))
        return {*recorded, author_secret(secure, *recorded)};

    base::SecretBuffer fresh = crypto::random_key();
    const AuthorKey mine{base::Uuid::v4(), crypto::public_of(fresh.view())};
    // Filed before the record is written, so that a committed record never names an entry that was
    // not created.
    secure.create(mine.id, fresh);
    std::optional<AuthorKey> theirs;
    try {
        sqlite::Transaction tx(conn, sqlite::Begin::immediate);
        // Read again under the write lock, since another connection may have recorded a key after
        // the first look.
        theirs = store::get_json<AuthorKey>(conn, store::Table::meta, AUTHOR_KEY);
        if (!theirs) {
            store::set_meta(conn, AUTHOR_KEY, mine);
            tx.commit();
        }
    } catch (...) {
        // No record of ours is to be kept, so the new entry would have no owner; the original
        // error then goes on to the caller.
        remove_quietly(secure, mine.id);
        throw;
    }
    if (!theirs) return {mine, std::move(fresh)};
    remove_quietly(secure, mine.id);
    // The winner's secret is read and checked like any recorded key, after the transaction's block
    // has ended.
    return {*theirs, author_secret(secure, *theirs)};
}

}  // namespace

AuthorKey AuthorKey::read(json::Input& in) {
    AuthorKey k;
    json::read_record(in, AUTHOR_SHAPE, [&](std::size_t i) {
        if (i == 0)
            k.id = json::read_uuid(in);
        else
            in.read_string(k.public_key, "a string");
    });
    return k;
}

void AuthorKey::write(json::Writer& w) const {
    w.begin_object();
    json::write_uuid_member(w, "id", id);
    w.member("public", public_key);
    w.end_object();
}

std::string station_callsign(std::string_view text) {
    // Trimming and upper-casing come before the checks: " ab1c/p " becomes "AB1C/P", 6 bytes, and
    // passes, while "AB-1" fails on the hyphen.
    std::string call = unicode::ascii_upper(unicode::trim(text));
    bool fits = call.size() <= STATION_MAX;
    for (const char c : call) fits = fits && call_character(c);
    if (!fits) throw Error(i18n::text("nieprawidłowy znak stacji", "invalid station callsign"));
    return call;
}

Program parse(std::string_view text, std::string_view station) {
    crypto::check_program_file_size(text);
    std::optional<SignedPack> envelope;
    try {
        // A failure here is not reported at once: the text is read again as plain YAML and then as
        // a template, to choose the message that fits what the user supplied.
        envelope = crypto::read_program_file<rules::RulePack>(text);
    } catch (const Error& signed_error) {
        // What was the text meant to be?
        const json::Value value = yaml_value(text);
        // Either key is enough to treat the text as a signed file, so a half-complete envelope
        // gets the reader's own error and not the advice to sign it.
        if (has_top_key(value, "signature") || has_top_key(value, "body"))
            throw Error(i18n::text("błąd w podpisanym pliku programu: ", "error in the signed program file: ") +
                        signed_error.full_message());
        (void)template_of(text);
        throw Error(i18n::text("To szablon bez podpisu. Podpisz go swoim kluczem: „Podpisz moim kluczem i sprawdź”.",
                               "This is an unsigned template. Sign it with your key: “Sign with my key and check”."));
    }
    check_envelope(*envelope);
    if (!envelope->body.scoring) throw Error(i18n::text("ten plik nie zawiera punktacji programu", "this file holds no program scoring"));
    const std::string canonical = crypto::canonical(envelope->body);
    if (canonical.size() > DEFINITION_MAX)
        throw Error(i18n::text("definicja programu jest za duża", "the program definition is too large"));
    Program p;
    p.station_callsign = station_callsign(station);
    // Taken over the body alone, without the signature, from the same canonical bytes that were
    // measured above. verified later compares this value with the digest of the signed body.
    p.digest = crypto::hash_bytes(canonical);
    // Copied before the envelope is moved from on the next line; swapping the two would read a
    // moved-from pack.
    p.rules = envelope->body;
    p.signed_pack = std::move(envelope);
    return p;
}

std::string sign(store::Store& store, std::string_view template_text) {
    crypto::check_program_file_size(template_text);
    if (has_top_key(yaml_value(template_text), "signature"))
        throw Error(i18n::text("ten program jest już podpisany przez autora", "this program is already signed by its author"));
    rules::RulePack pack = template_of(template_text);
    // The template is validated and its scoring checked before author_key runs, so a refused
    // template never causes a key to be made.
    pack.validate();
    if (!pack.scoring) throw Error(i18n::text("szablon musi mieć sekcję scoring", "the template needs a scoring section"));
    const auto [key, secret] = author_key(store);
    // Chosen from the pack's format while the pack is still whole; the next line moves it away.
    const std::string_view tag = crypto::tag::rule_pack(pack.format);
    const SignedPack envelope = SignedPack::create(std::move(pack), secret.view(), tag);
    // Its own message, "pack too large" for one: the template is the author's.
    rules::validate_signed(envelope);
    return crypto::program_file_text(envelope);
}

rules::RulePack verified(const Program& program) {
    if (!program.signed_pack)
        throw Error(i18n::text("Ten program nie ma podpisu autora. Zaimportuj podpisaną definicję.",
                               "This program has no author signature. Import the signed definition."));
    rules::validate_signed(*program.signed_pack);
    const rules::RulePack& body = program.signed_pack->body;
    // The signature covers only the envelope's body, while rules and digest are stored beside it,
    // so both are compared with that body before it is handed out.
    if (!(program.rules == body) || crypto::digest(body) != program.digest)
        throw Error(i18n::text("Zapisana definicja różni się od podpisanego programu",
                               "The saved definition differs from the signed program"));
    return body;
}

// Reads the record only; the secret is neither fetched nor checked against it.
std::optional<AuthorKey> author_public(store::Store& store) {
    return store::get_json<AuthorKey>(store.connection(), store::Table::meta, AUTHOR_KEY);
}

// Holds one id at most, and is empty until a key has been recorded.
std::vector<base::Uuid> secrets(store::Store& store) {
    std::vector<base::Uuid> out;
    if (std::optional<AuthorKey> key = author_public(store)) out.push_back(key->id);
    return out;
}

}  // namespace kelvorn::programs
