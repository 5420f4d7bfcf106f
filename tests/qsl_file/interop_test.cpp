// Both stations' files against an independent implementation in Debian's
// Python: PyNaCl verifies every claim and grant signature, hashlib recomputes
// every claim digest against the preview's, and a copy with one body byte
// changed is refused there too.
#include "test_paths.hpp"
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "../support/python.hpp"
#include "i18n/i18n.hpp"
#include "support.hpp"

namespace kelvorn::qsl_file {
namespace {

using namespace testing_support;
using test_support::PYTHON;
using test_support::shell_quoted;

class Interop : public Files {
protected:
    // Runs before each test: on CI a missing Python or PyNaCl is a failure, so the check cannot
    // drop out unnoticed there, while elsewhere the test is skipped. After either, GoogleTest does
    // not run the test body.
    void SetUp() override {
        Files::SetUp();
        bool ok = false;
        const std::string probe = run("probe", ok);
        if (!ok || probe != "ok") {
            if (std::getenv("CI") != nullptr)
                FAIL() << "the interop check needs " << PYTHON << " with python3-nacl (scripts/install-deps): " << probe;
            GTEST_SKIP() << "no " << PYTHON << " with python3-nacl: " << probe;
        }
    }
    static std::string run(const std::string& arguments, bool& ok) {
        return test_support::run_python(std::string(KELVORN_TEST_DATA) + "/interop.py", arguments, ok);
    }
    // The preview's digests follow the path in entry order, for the script to compare with its
    // own. The stream is a temporary, closed at the end of its statement, so the text is written
    // out before Python starts.
    std::string check(const std::string& text, const Preview& preview, bool& ok) {
        const auto path = root_ / "file.qsl";
        std::ofstream(path, std::ios::binary) << text;
        std::string arguments = "check " + shell_quoted(path.string());
        for (const Entry& e : preview.entries) arguments += " " + e.digest;
        return run(arguments, ok);
    }
};

TEST_F(Interop, BothFilesVerifyElsewhere) {
    std::vector<base::Uuid> ours;
    // Starts at 10:00, 11:00 and 12:00, far enough apart that each claim has just one candidate.
    for (int i = 0; i < 3; ++i) ours.push_back(mirrored_pair(fmt::format("2024-05-01T1{}:00:00Z", i)).first);
    const std::string from_a = export_file(*a_, ours);
    const Preview at_b = preview(*b_, from_a);
    for (const Entry& e : at_b.entries) EXPECT_EQ(e.candidates.size(), 1u);
    bool ok = false;
    EXPECT_EQ(check(from_a, at_b, ok), "ok 3");
    EXPECT_TRUE(ok);

    const std::vector<base::Uuid> accepted = accept(*b_, from_a, select_all(at_b), true);
    const std::string reply = export_file(*b_, accepted);
    const Preview at_a = preview(*a_, reply);
    EXPECT_EQ(check(reply, at_a, ok), "ok 3");
    EXPECT_TRUE(ok);
    (void)accept(*a_, reply, select_all(at_a), true);
    for (store::Store* s : {&*a_, &*b_}) {
        const std::vector<claim::ProofStatus> proofs = claim::proofs(*s);
        ASSERT_EQ(proofs.size(), 3u);
        for (const claim::ProofStatus& p : proofs) EXPECT_TRUE(p.current);
    }

    // One byte of a signed body changed: refused here and there.
    std::string altered = reply;
    // The new text is as long as the old, so one character of the body differs. If the band were
    // missing, find would give npos and replace would throw, so the test cannot pass on an
    // unaltered file.
    altered.replace(altered.find("\"20m\""), 5, "\"40m\"");
    EXPECT_EQ(check(altered, at_a, ok), "bad signature");
    EXPECT_FALSE(ok);
    i18n::set_english(true);
    // Only the first 30 characters, the length of this sentence, are compared, so text after it
    // may vary.
    EXPECT_EQ(message_of([&] { (void)parse(altered); }).substr(0, 30), "The file signature is invalid.");
    i18n::set_english(false);
}

}  // namespace
}  // namespace kelvorn::qsl_file
