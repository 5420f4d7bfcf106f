// The rule of tests of real components: a skip on a developer's machine is a
// failure in CI.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "../support/real_component.hpp"

namespace kelvorn::test_support {
namespace {

// Sets CI for one scope and puts back what was there.
class CiVariable {
public:
    explicit CiVariable(const char* value) {
        if (const char* was = std::getenv("CI")) saved_ = was;
        if (value)
            ::setenv("CI", value, 1);
        else
            ::unsetenv("CI");
    }
    ~CiVariable() {
        if (saved_)
            ::setenv("CI", saved_->c_str(), 1);
        else
            ::unsetenv("CI");
    }

private:
    std::optional<std::string> saved_;
};

void no_daemon_here() { KELVORN_REAL_COMPONENT_UNAVAILABLE("the daemon is not installed"); }

TEST(RealComponent, CiIsAnyValueButNothing) {
    const struct {
        const char* value;
        bool ci;
    } cases[] = {{nullptr, false}, {"", false}, {"true", true}, {"1", true}, {"yes", true}};
    for (const auto& c : cases) {
        CiVariable ci(c.value);
        EXPECT_EQ(in_ci(), c.ci) << (c.value ? c.value : "(unset)");
    }
}

TEST(RealComponent, AComponentThatCannotRunFailsTheTestInCi) {
    CiVariable ci("true");
    EXPECT_FATAL_FAILURE(no_daemon_here(),
                         "CI is set, so this real component must run, but: the daemon is not installed");
}

}  // namespace
}  // namespace kelvorn::test_support
