// A claim against an independent implementation in Debian's Python: hashlib
// recomputes the commitment from the stored rows and the claim digest, PyNaCl
// verifies both signatures of the claim text.
#include "test_paths.hpp"
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "../support/python.hpp"
#include "support.hpp"

namespace kelvorn::claim {
namespace {

using testing_support::Stations;

using test_support::PYTHON;
using test_support::shell_quoted;

// Runs cross_check.py with one argument string and returns what it printed; ok says whether the
// run succeeded. The string goes through a shell, so callers quote every path with shell_quoted.
std::string run_script(const std::string& arguments, bool& ok) {
    return test_support::run_python(std::string(KELVORN_TEST_DATA) + "/cross_check.py", arguments, ok);
}

class CrossCheck : public Stations {
protected:
    void SetUp() override {
        Stations::SetUp();
        bool ok = false;
        const std::string probe = run_script("probe", ok);
        if (!ok || probe != "ok") {
            // Where CI is set, a missing Python or PyNaCl fails the test, so the check cannot drop
            // out unnoticed there; elsewhere it is skipped. Both macros return from SetUp, and the
            // test body does not run.
            if (std::getenv("CI") != nullptr)
                FAIL() << "the cross-check needs " << PYTHON << " with python3-nacl (scripts/install-deps): " << probe;
            GTEST_SKIP() << "no " << PYTHON << " with python3-nacl: " << probe;
        }
    }
};

TEST_F(CrossCheck, CommitmentSignaturesAndDigestAgree) {
    model::Qso q = contact("SP1ABC", "DL2XYZ/P");
    // Quotes, a tab and letters beyond ASCII: the commitments agree only if both implementations
    // escape and encode them alike.
    q.comment = "zażółć \"gęślą\"\tjaźń ✓";
    q.fields["NAME"] = "Jürgen";
    q.gridsquare = "JO91ab";
    q.references.push_back({"POTA", "SP-0001", model::Side::local});
    const base::Uuid id = add(*a_, q);
    const LocalClaim local = issue(*a_, id, StationContext{"JO91ab"});
    const auto text_file = root_ / "claim.txt";
    // The temporary stream closes at the end of this statement, so the whole text is on disk
    // before Python opens it.
    std::ofstream(text_file, std::ios::binary) << claim_text(local.envelope);
    bool ok = false;
    const std::string out =
        run_script("check " + shell_quoted((root_ / "a" / "kelvorn.sqlite3").string()) + " " +
                       shell_quoted(text_file.string()),
                   ok);
    ASSERT_TRUE(ok) << out;
    EXPECT_EQ(out, local.envelope.digest());

    // A claim text altered after signing does not verify there either.
    std::string altered = claim_text(local.envelope);
    // Both strings are 5 characters long, quotes included, so only the band changes. Without "20m"
    // in the text, replace would throw.
    altered.replace(altered.find("\"20m\""), 5, "\"40m\"");
    std::ofstream(text_file, std::ios::binary | std::ios::trunc) << altered;
    EXPECT_NE(run_script("check " + shell_quoted((root_ / "a" / "kelvorn.sqlite3").string()) + " " +
                             shell_quoted(text_file.string()),
                         ok),
              local.envelope.digest());
    // ok was true after the first check, so false can only come from the second run.
    EXPECT_FALSE(ok);
}

}  // namespace
}  // namespace kelvorn::claim
