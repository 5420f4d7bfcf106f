#pragma once
// A private folder per test, environment variables set for one scope, and
// stand-in daemons: shell scripts named as the real programs.
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace kelvorn::hamlib {

class TempFolder {
public:
    TempFolder() {
        std::string tmpl = (std::filesystem::path(::testing::TempDir()) / "kelvorn-hamlib-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        path_ = tmpl;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

// Sets (or, with none, unsets) a variable until the end of the scope.
class EnvVar {
public:
    EnvVar(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = ::getenv(name_.c_str())) old_ = old;
        if (value)
            ::setenv(name_.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ~EnvVar() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Writes an executable shell script `folder`/`name` with `body`.
inline std::filesystem::path write_script(const std::filesystem::path& folder, const std::string& name,
                                          const std::string& body) {
    std::filesystem::create_directories(folder);
    const std::filesystem::path path = folder / name;
    const std::filesystem::path temporary = folder / ("." + name + ".tmp");
    std::ofstream(temporary) << "#!/bin/sh\n" << body << "\n";
    ::chmod(temporary.c_str(), 0755);
    std::filesystem::rename(temporary, path);  // never a half-written program
    return path;
}

// Lines in a file (0 when it does not exist).
inline std::size_t lines_in(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

// Whether the process `pid` has ended (a zombie, or gone).
inline bool exited(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const std::size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
}

// Waits (real time, bounded) until `ready`; fails the test when it never is.
inline bool eventually(const std::function<bool()>& ready, const char* what) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > until) {
            ADD_FAILURE() << "never happened: " << what;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace kelvorn::hamlib
