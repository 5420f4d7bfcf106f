// Creating a profile: what lands on disk and in secure storage, what is refused
// before anything is made, and what a failure leaves behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "crypto/crypto.hpp"
#include "store/store.hpp"
#include "support.hpp"
#include "../support/english.hpp"

namespace kelvorn::store {
namespace {

using namespace testing_support;
using secure_store::Operation;

// Changes the letters of a hex string and leaves its digits. The cast to unsigned char is needed
// because toupper is undefined for negative char values.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

class ProfileCreation : public StoreTest {};

TEST_F(ProfileCreation, NewCollectionProfileIsCurrentPrivateAndHoldsNoSecret) {
    // Declared outside the block so the secrets outlive the store and can be searched for on disk
    // afterwards.
    std::string signing, transport, authority;
    {
        // The block closes the store before the files are examined, so the later checks see what
        // stays on disk and not the state of an open connection.
        Store store = Store::init_with_secure_store(profile(), "shack", true, secure_);
        sqlite::Connection& c = store.connection();
        EXPECT_EQ(pragma_text(c, "PRAGMA user_version"), std::to_string(store::SCHEMA_VERSION));
        EXPECT_EQ(pragma_text(c, "PRAGMA journal_mode"), "wal");
        EXPECT_EQ(pragma_text(c, "PRAGMA integrity_check"), "ok");

        Identity id = store.identity();
        signing = std::string(id.signing_secret.view());
        transport = std::string(id.transport_secret.view());
        // Asserted, not expected, because the next line dereferences it.
        ASSERT_TRUE(id.authority_secret);
        authority = std::string(id.authority_secret->view());
        EXPECT_EQ(id.device.name, "shack");

        const model::Context context = store.context();
        // The context carries the public half of the authority secret, which ties the collection
        // to the key held in secure storage.
        EXPECT_EQ(context.authority, crypto::public_of(authority));
        auto grants = all_json<crypto::Signed<model::Grant>>(c, Table::grants);
        ASSERT_EQ(grants.size(), 1u);
        // The first device gets its grant at creation, kept under its own device id. The grant
        // must name the same device and collection as the identity and context, and verify against
        // the context's authority.
        EXPECT_EQ(get_json<crypto::Signed<model::Grant>>(c, Table::grants, id.device.id.to_string()).has_value(),
                  true);
        EXPECT_EQ(grants[0].body.device, id.device);
        EXPECT_EQ(grants[0].body.collection, context.collection);
        EXPECT_NO_THROW(grants[0].verify(context.authority, crypto::tag::grant));
    }
    EXPECT_EQ(mode_of(profile()), 0700u);
    EXPECT_EQ(mode_of(database()), 0600u);
    // One entry, although the identity gave back three secrets.
    EXPECT_EQ(secure_->size(), 1u);

    // A second, read-only connection repeats the checks. WAL mode is recorded in the database file
    // itself, so it must still be reported after the store has closed.
    sqlite::Connection check = sqlite::Connection::open(database(), {sqlite::Mode::read_only});
    EXPECT_EQ(pragma_text(check, "PRAGMA user_version"), std::to_string(store::SCHEMA_VERSION));
    EXPECT_EQ(pragma_text(check, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(pragma_text(check, "PRAGMA integrity_check"), "ok");

    // Every form a secret could take on disk: hex of either case and raw bytes.
    std::vector<std::string> needles;
    // Three secrets in three spellings give nine needles. The raw form is built from iterators
    // because it may contain zero bytes, which would end a C string early.
    for (const std::string& s : {signing, transport, authority}) {
        needles.push_back(s);
        needles.push_back(upper(s));
        const auto raw = base::hex::decode(s);
        needles.emplace_back(raw.begin(), raw.end());
    }
    std::size_t scanned = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
        if (!entry.is_regular_file()) continue;
        const std::string bytes = read_all(entry.path());
        ++scanned;
        for (const std::string& n : needles)
            EXPECT_EQ(bytes.find(n), std::string::npos) << "a secret in " << entry.path();
    }
    // Guards against an empty walk, which would pass the search without having read a file.
    EXPECT_GE(scanned, 1u);
}

TEST_F(ProfileCreation, SchemaHoldsEveryTableAndIndex) {
    Store store = Store::init_with_secure_store(profile(), "d", false, secure_);
    // Lists the schema's own objects of one type. The name filter drops SQLite's internal tables
    // and automatic indexes, and the sorting lets the result be compared with a fixed list.
    auto names = [&](const char* type) {
        sqlite::Statement st = store.connection().prepare(
            "SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%' ORDER BY name");
        st.bind_text(1, type);
        std::vector<std::string> out;
        while (st.step()) out.emplace_back(st.column_text(0));
        return out;
    };
    EXPECT_EQ(names("table"),
              (std::vector<std::string>{"claims", "confirmations", "events", "grants", "invites", "links", "long_writes", "meta",
                                        "nodes", "packs", "peer_claims", "peer_links", "peer_sync", "peers",
                                        "presets", "proofs", "revocations", "routes", "settings", "state_buckets",
                                        "views"}));
    EXPECT_EQ(names("index"), (std::vector<std::string>{"claims_qso", "confirmations_qso", "nodes_entity",
                                                        "nodes_event", "nodes_order", "nodes_position", "nodes_root",
                                                        "nodes_stub", "proofs_qso", "views_bucket", "views_changed",
                                                        "views_state"}));
    // At most one parentless event per contact, confirmations not counted.
    sqlite::Connection& c = store.connection();
    // Inserts a bare row by column position, so a change to the columns of nodes has to be
    // followed here. The numbered parameters ?1 and ?2 each fill two columns.
    auto node = [&](const char* digest, const char* entity, const char* kind, int ord) {
        sqlite::Statement st =
            c.prepare("INSERT INTO nodes VALUES (?1, 'dev', ?2, NULL, ?3, ?1, '[]', ?4, 0, 0, 1, 0, ?2)");
        st.bind_text(1, digest).bind_int64(2, ord).bind_text(3, entity).bind_text(4, kind);
        st.run();
    };
    // The first two rows share an entity and must both go in, as the second is a confirmation. The
    // third is another put for that entity, with a fresh digest and number, so its refusal does
    // not come from repeating either of those.
    node("a", "q", "put", 1);
    node("b", "q", "confirm", 2);
    EXPECT_NE(message_of([&] { node("c", "q", "put", 3); }), "(no error)");
}

TEST_F(ProfileCreation, WithoutCollectionNoContextNoGrantNoAuthority) {
    const kelvorn::test::InEnglish in_english;
    Store store = Store::init_with_secure_store(profile(), "portable", false, secure_);
    EXPECT_FALSE(get_json<model::Context>(store.connection(), Table::meta, "context").has_value());
    // Read as plain JSON values, so a row of any shape would be noticed.
    EXPECT_TRUE(all_json<json::Value>(store.connection(), Table::grants).empty());
    const auto pub = get_meta<PublicIdentity>(store.connection(), "identity");
    // The public row in the database and the secrets in secure storage must agree that there is no
    // authority.
    EXPECT_FALSE(pub.has_authority);
    Identity id = store.identity();
    EXPECT_FALSE(id.authority_secret.has_value());
    EXPECT_EQ(message_of([&] { store.context(); }), "device has not joined a collection: missing metadata");
}

TEST_F(ProfileCreation, SecretIdNamesTheOnlyEntryAndAPreexistingFolderIsTightened) {
    fs::create_directories(profile());
    // Mode 0744 to begin with, so the 0700 expected below proves that creation narrows the folder
    // it finds.
    fs::permissions(profile(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    auto [store, secret_id] = Store::create_with_secret_id(profile(), "rig", std::nullopt, secure_);
    // The returned id is the one entry in secure storage and is also recorded in the public
    // identity, which lets the database point to its secrets.
    EXPECT_EQ(secure_->ids(), std::vector<base::Uuid>{secret_id});
    EXPECT_EQ(get_meta<PublicIdentity>(store.connection(), "identity").secret_id, secret_id);
    EXPECT_EQ(mode_of(profile()), 0700u);
}

struct NameCase {
    const char* label;
    std::string name;
    bool accepted;
};

// The limit counts bytes, not characters. Thirty-two two-byte letters make 64 bytes and pass; one
// more "a" makes 65 bytes and is refused, though that is just 33 characters.
TEST_F(ProfileCreation, DeviceNameLengthInBytes) {
    const kelvorn::test::InEnglish in_english;
    std::string multibyte;
    for (int i = 0; i < 32; ++i) multibyte += "\xc5\x82";  // ł, two bytes each
    const std::vector<NameCase> cases = {
        {"empty", "", false},
        {"65 bytes", std::string(65, 'a'), false},
        {"64 bytes", std::string(64, 'a'), true},
        {"one byte", "x", true},
        {"64 bytes of two-byte characters", multibyte, true},
        {"65 bytes of mixed characters", multibyte + "a", false},
    };
    int n = 0;
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.label);
        // A new folder for each case, so a profile made by an accepted name cannot cause a later
        // refusal.
        const fs::path folder = root_ / ("p" + std::to_string(n++));
        const std::string msg =
            message_of([&] { Store::init_with_secure_store(folder, c.name, false, secure_); });
        if (c.accepted) {
            EXPECT_EQ(msg, "(no error)");
        } else {
            EXPECT_EQ(msg, "device name must contain 1..64 bytes");
            EXPECT_FALSE(fs::exists(folder)) << "refused before anything is made";
        }
    }
}

TEST_F(ProfileCreation, AnyCompanionFileRefusesAndIsLeftAlone) {
    const kelvorn::test::InEnglish in_english;
    const char* const SIDECAR = "existing SQLite sidecar; preserve the profile and use a new data directory";
    struct Case {
        const char* file;
        // A link whose target is missing counts as absent to a check that follows links, so the
        // refusal must look at the link itself.
        bool dangling_link;
    };
    const Case cases[] = {
        {"kelvorn.sqlite3-wal", false},
        {"kelvorn.sqlite3-shm", false},
        {"kelvorn.sqlite3-journal", false},
        {"kelvorn.sqlite3-wal", true},
        {"kelvorn.sqlite3-journal", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.dangling_link ? " (dangling symlink)" : ""));
        const fs::path folder = root_ / ("side" + std::to_string(n++));
        fs::create_directories(folder);
        // In the other branch the temporary stream closes at the end of its statement, so the text
        // is on disk before creation is tried.
        if (c.dangling_link)
            fs::create_symlink(root_ / "nowhere", folder / c.file);
        else
            std::ofstream(folder / c.file) << "keep";
        EXPECT_EQ(message_of([&] { Store::init_with_secure_store(folder, "d", true, secure_); }), SIDECAR);
        // The companion is still alone in the folder: no database was made next to it.
        EXPECT_EQ(names_in(folder), std::set<std::string>{c.file});
        if (!c.dangling_link) {
            EXPECT_EQ(read_all(folder / c.file), "keep");
        }
        // The secure store is shared by the cases, so zero here also shows that no earlier refusal
        // left an entry.
        EXPECT_EQ(secure_->size(), 0u);
    }
}

// What the clean-up of a failed creation could not remove is named on top of
// the failure that started it.
TEST_F(ProfileCreation, AFileTheCleanUpCannotRemoveIsNamed) {
    const kelvorn::test::InEnglish in_english;
    auto secure = std::make_shared<secure_store::MemorySecureStore>();
    const fs::path folder = root_ / "stuck";
    // While the new entry is read back, something puts a folder where the
    // rollback journal would be, which unlink cannot remove.
    secure->alter_reads([&](base::SecretBuffer& b) {
        // This works because the profile folder already exists when the entry is read back;
        // create_directory does not make missing parents.
        fs::create_directory(folder / "kelvorn.sqlite3-journal");
        // One flipped bit makes the entry differ from what was written, which fails the
        // verification and starts the clean-up.
        b.data()[0] ^= 1;
    });
    // The message puts the file that stayed behind first and the original failure after the colon,
    // so neither hides the other.
    EXPECT_EQ(message_of([&] { Store::init_with_secure_store(folder, "d", true, secure); }),
              "could not clean up new profile file kelvorn.sqlite3-journal: secure storage verification failed");
    EXPECT_EQ(secure->size(), 0u);
    // One obstacle does not stop the rest of the clean-up: the database file and the secure entry
    // are gone, and just the planted folder remains.
    EXPECT_EQ(names_in(folder), std::set<std::string>{"kelvorn.sqlite3-journal"});
}

TEST_F(ProfileCreation, AnExistingProfileIsNeverTouched) {
    base::Uuid first_secret;
    {
        // Closing the first store at the end of this block keeps its connection from changing the
        // file between the two readings.
        auto made = Store::create_with_secret_id(profile(), "one", std::nullopt, secure_);
        first_secret = made.second;
    }
    const std::string before = read_all(database());
    // The expected text comes from the error code, so it follows the platform's wording for
    // EEXIST.
    EXPECT_EQ(message_of([&] { Store::init_with_secure_store(profile(), "two", true, secure_); }),
              std::error_code(EEXIST, std::generic_category()).message());
    EXPECT_EQ(read_all(database()), before);
    // The refused attempt neither left an entry of its own nor removed the first profile's, so the
    // profile still opens below under its first name.
    EXPECT_EQ(secure_->ids(), std::vector<base::Uuid>{first_secret});
    Store again = Store::open_with_secure_store(profile(), secure_);
    EXPECT_EQ(again.identity().device.name, "one");
}

// A failure after the database file exists takes back everything made.
TEST_F(ProfileCreation, SecureStorageFailuresLeaveNothingBehind) {
    struct Case {
        const char* label;
        std::function<void(secure_store::MemorySecureStore&)> arrange;
        // Compared as a prefix, because the orphan message goes on with an entry id that is not
        // known until the case has run.
        std::string message_start;
        std::size_t entries_left;
    };
    const std::vector<Case> cases = {
        {"create fails", [](auto& s) { s.fail(Operation::create, Error("keyring said no")); }, "keyring said no",
         0},
        {"locked store", [](auto& s) { s.set_locked(true); },
         std::string(secure_store::UNAVAILABLE), 0},
        {"read back fails", [](auto& s) { s.fail(Operation::read, Error("read refused")); }, "read refused", 0},
        {"read back differs",
         [](auto& s) { s.alter_reads([](base::SecretBuffer& b) { b.data()[b.size() - 1] ^= 1; }); },
         "secure storage verification failed", 0},
        {"read back fails and the entry cannot be removed",
         [](auto& s) {
             // The failed read starts the clean-up and the failed removal then leaves the entry in
             // place, the one case where something remains.
             s.fail(Operation::read, Error("read refused"));
             s.fail(Operation::remove, Error("remove refused"));
         },
         "initialization failed; remove orphan secure-storage entry ", 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new secure store for each case, so injected faults and leftover entries do not reach
        // the next one.
        auto secure = std::make_shared<secure_store::MemorySecureStore>();
        c.arrange(*secure);
        const fs::path folder = root_ / ("fault" + std::to_string(n++));
        const std::string msg = message_of([&] { Store::init_with_secure_store(folder, "d", true, secure); });
        // Searching backwards from position 0 can match at the start alone, so this is a prefix
        // test.
        EXPECT_EQ(msg.rfind(c.message_start, 0), 0u) << msg;
        EXPECT_EQ(secure->size(), c.entries_left);
        // With the id now known, the whole message is checked: it names the entry to remove by
        // hand and ends with the failure that came first, not the refused removal.
        if (c.entries_left == 1) {
            const std::string id = secure->ids().front().to_string();
            EXPECT_EQ(msg, "initialization failed; remove orphan secure-storage entry " + id + ": read refused");
        }
        EXPECT_TRUE(names_in(folder).empty()) << "database or companion left behind";
        // The clean-up empties the folder but leaves it standing, still private to its owner.
        EXPECT_EQ(mode_of(folder), 0700u);
    }
}

}  // namespace
}  // namespace kelvorn::store
