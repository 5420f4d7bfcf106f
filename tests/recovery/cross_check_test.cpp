// The kit against an independent implementation in Debian's Python (PyNaCl,
// PyCryptodome, argon2-cffi), in both directions.
#include "test_paths.hpp"
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../support/python.hpp"
#include "support.hpp"

namespace kelvorn::recovery::testing {
namespace {

using test_support::PYTHON;
using test_support::shell_quoted;

// Each test trades one kit file with cross_check.py through the fixture's scratch folder. In one
// direction the kit is sealed here and the script prints the secret it finds; in the other the
// script seals and read_kit and open must recover the same values. SetUp probes the interpreter
// first, so a test body runs only where the Python modules answered.
std::string run_script(const std::string& arguments, bool& ok) {
    return test_support::run_python(std::string(KELVORN_TEST_DATA) + "/cross_check.py", arguments, ok);
}

class CrossCheck : public Scratch {
protected:
    void SetUp() override {
        Scratch::SetUp();
        bool ok = false;
        const std::string probe = run_script("probe", ok);
        // Both are needed: the run must succeed and print exactly `ok`. Either macro below returns
        // from SetUp, and gtest then leaves the test body out.
        if (!ok || probe != "ok") {
            // In CI a missing module is a failure, since a skip there would quietly drop this
            // coverage.
            if (std::getenv("CI") != nullptr)
                FAIL() << "the cross-check needs " << PYTHON << " with python3-nacl, python3-pycryptodome and "
                       << "python3-argon2 (scripts/install-deps): " << probe;
            GTEST_SKIP() << "no " << PYTHON << " with python3-nacl, python3-pycryptodome and python3-argon2: "
                         << probe;
        }
    }
};

// Blanks on both sides and characters of two and three bytes: the bytes must
// reach Argon2 unchanged on both sides.
constexpr std::string_view PASS = " zażółć gęślą jaźń ✓ ";

TEST_F(CrossCheck, AKitSealedHereOpensThere) {
    const auto path = dir_ / "kit.json";
    write_kit(path, seal(collection(), SECRET, PASS, CREATED_AT));
    bool ok = false;
    // Unquoted, the shell would split PASS at its blanks and lose the outer ones.
    const std::string out = run_script("open " + shell_quoted(path.string()) + " " + shell_quoted(PASS), ok);
    ASSERT_TRUE(ok) << out;
    EXPECT_EQ(out, SECRET);
}

TEST_F(CrossCheck, AKitSealedThereWithOtherParametersOpensHere) {
    const auto path = dir_ / "kit.json";
    bool ok = false;
    const std::string out = run_script("seal " + shell_quoted(path.string()) + " " + shell_quoted(PASS) + " " +
                                           shell_quoted(OTHER_SECRET) + " " + shell_quoted(COLLECTION),
                                       ok);
    ASSERT_TRUE(ok) << out;
    const std::string text = file_text(path);
    // The file is as the other side wrote it, not as write_kit would.
    ASSERT_NE(text.find("{5F0C6D7E-8A9B-4C1D-9E2F-3A4B5C6D7E8F}"), std::string::npos) << text;
    // Here `sealed` comes before `format`, so the reader may not depend on field order.
    ASSERT_LT(text.find("\"sealed\""), text.find("\"format\"")) << text;

    const Kit kit = read_kit(path);
    EXPECT_EQ(kit.header.collection, collection());
    EXPECT_EQ(kit.header.authority, OTHER_AUTHORITY);
    // These differ from what seal writes (1 lane, 65536 KiB, 3 passes), so open must derive from
    // the header's values and not from constants.
    EXPECT_EQ(kit.header.kdf.parallelism, 4u);
    EXPECT_EQ(kit.header.kdf.memory_kib, 32768u);
    EXPECT_EQ(kit.header.kdf.iterations, 2u);
    EXPECT_EQ(kit.header.kdf.salt.size(), 88u);
    EXPECT_EQ(open(kit, PASS).view(), OTHER_SECRET);
    // Only the final blank is missing.
    EXPECT_EQ(error_of([&] { (void)open(kit, " zażółć gęślą jaźń ✓"); }),
              "wrong passphrase, or this file has been altered since it was written");
}

}  // namespace
}  // namespace kelvorn::recovery::testing
