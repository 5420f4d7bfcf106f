#pragma once
// Runs a suite's independent Python check (a script beside its tests) in
// Debian's own interpreter: another python3 earlier on PATH may not see the
// modules the scripts need.
#include <cstdio>
#include <string>
#include <string_view>

namespace kelvorn::test_support {

inline constexpr const char* PYTHON = "/usr/bin/python3";

inline std::string shell_quoted(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// The script's standard output and error without a final line feed; `ok`
// false when it failed. `arguments` are already quoted.
inline std::string run_python(const std::string& script, const std::string& arguments, bool& ok) {
    const std::string command = std::string(PYTHON) + " " + shell_quoted(script) + " " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ok = false;
        return "popen failed";
    }
    std::string out;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ok = ::pclose(pipe) == 0;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace kelvorn::test_support
