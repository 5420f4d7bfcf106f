// Two stations whose device keys live in the real Secret Service, in a private
// keyring: a file of 250 contacts goes from A to B and the reply back, each
// export and accept loading the identity once.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include <fmt/core.h>

#include "../support/keyring.hpp"
#include "qsl_file/qsl_file.hpp"
#include "secure_store/secure_store.hpp"
#include "store/stage.hpp"
#include "support.hpp"

namespace kelvorn::qsl_file {
namespace {

namespace fs = std::filesystem;
using claim::testing_support::station_contact;

// An entry with no candidate or several is skipped, so the caller's count of 250 also shows that
// each claim fitted exactly one contact. The heads copied here record the state that was
// previewed.
std::vector<Selection> every_entry(const Preview& p) {
    std::vector<Selection> out;
    for (const Entry& e : p.entries)
        if (e.candidates.size() == 1) out.push_back({e.digest, e.candidates[0].id, e.candidates[0].heads()});
    return out;
}

TEST(IntegrationQslFiles, TwoHundredFiftyContactsBothWaysThroughTheKeyring) {
    KELVORN_IN_PRIVATE_KEYRING(keyring);
    const fs::path root = fs::temp_directory_path() / ("kelvorn-qsl-keyring-" + base::Uuid::v4().to_string());
    auto secure = std::make_shared<secure_store::SystemSecureStore>();
    store::Store a = store::Store::init_with_secure_store(root / "a", "alpha", true, secure);
    store::Store b = store::Store::init_with_secure_store(root / "b", "bravo", true, secure);
    std::vector<model::Qso> ours, theirs;
    for (int i = 0; i < 250; ++i) {
        // The last contact, i = 249, starts on day 1 + 10 = 11 at 09:03, since 249 * 7 = 1743 and
        // 1743 % 60 = 3. Neighbouring starts are 67 or 7 minutes apart, too far for one claim to
        // fit two contacts.
        const std::string start = fmt::format("2024-05-{:02}T{:02}:{:02}:00Z", 1 + i / 24, i % 24, (i * 7) % 60);
        ours.push_back(station_contact("SP1ABC", "DL2XYZ", start));
        theirs.push_back(station_contact("DL2XYZ", "SP1ABC", start));
    }
    const std::vector<base::Uuid> at_a = a.create_contacts_with(std::move(ours), store::quiet);
    (void)b.create_contacts_with(std::move(theirs), store::quiet);

    const std::string file = export_file(a, at_a);
    // A second export of the same contacts must give the same bytes, so it may not put a new time
    // or random value in the file.
    EXPECT_EQ(export_file(a, at_a), file);
    const Preview at_b = preview(b, file);
    const std::vector<Selection> chosen = every_entry(at_b);
    ASSERT_EQ(chosen.size(), 250u);
    const std::vector<base::Uuid> accepted = accept(b, file, chosen, true);
    ASSERT_EQ(accepted.size(), 250u);
    const std::string reply = export_file(b, accepted);
    const Preview back = preview(a, reply);
    ASSERT_EQ(accept(a, reply, every_entry(back), true).size(), 250u);
    // B's proofs come from its own accept and A's from accepting the reply, so both directions are
    // needed before this holds.
    for (store::Store* s : {&a, &b}) {
        const std::vector<claim::ProofStatus> listed = claim::proofs(*s);
        ASSERT_EQ(listed.size(), 250u);
        for (const claim::ProofStatus& p : listed) EXPECT_TRUE(p.current);
    }

    // Both stores are still open here; the error_code form keeps a failed clean-up from throwing.
    std::error_code ec;
    fs::remove_all(root, ec);
}

}  // namespace
}  // namespace kelvorn::qsl_file
