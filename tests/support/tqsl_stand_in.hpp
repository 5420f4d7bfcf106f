#pragma once
// The stand-in for TQSL that the upload suites run in its place: a real
// upload needs a certificate and LoTW, neither of which a test can have.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace kelvorn::test {

namespace fs = std::filesystem;

inline std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_all(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The stand-in for TQSL: a sh script in a folder of its own. Each run records
// its arguments (NUL-separated), its environment and the upload file's bytes
// and mode in runs/N; per location name it answers the exit code and the
// standard error it is told, sleeps, floods standard error, or kills itself.
class StandIn {
public:
    explicit StandIn(const fs::path& folder) : dir_(folder) {
        fs::create_directories(dir_ / "runs");
        fs::create_directories(dir_ / "plans");
        write_all(program(), R"SH(#!/bin/sh
dir=$(dirname "$0")
n=$(ls "$dir/runs" | wc -l)
run="$dir/runs/$n"
mkdir -p "$run.new"
{ printf '%s\000' "$0"; for a in "$@"; do printf '%s\000' "$a"; done; } > "$run.new/argv"
env > "$run.new/env"
prev=""; loc=""; file=""
for a in "$@"; do
  if [ "$prev" = "-l" ]; then loc="$a"; fi
  prev="$a"; file="$a"
done
cat "$file" > "$run.new/file"
stat -c %a "$file" > "$run.new/mode"
mv "$run.new" "$run"
plan="$dir/plans/$(printf '%s' "$loc" | od -An -tx1 | tr -d ' \n')"
[ -f "$plan/stderr" ] && cat "$plan/stderr" >&2
[ -f "$plan/flood" ] && head -c "$(cat "$plan/flood")" /dev/zero | tr '\000' x >&2
[ -f "$plan/sleep" ] && sleep "$(cat "$plan/sleep")"
[ -f "$plan/kill" ] && kill -9 $$
code=0
[ -f "$plan/code" ] && code=$(cat "$plan/code")
exit "$code"
)SH");
        fs::permissions(program(), fs::perms::owner_all);
    }
    fs::path program() const { return dir_ / "tqsl-stand-in"; }

    struct Plan {
        int code = 0;
        std::string stderr_text;
        int sleep_seconds = 0;
        std::size_t flood = 0;
        bool kill = false;
    };
    void plan(std::string_view location, const Plan& p) {
        std::string hex;
        for (unsigned char c : location) {
            constexpr char HEX[] = "0123456789abcdef";
            hex += HEX[c >> 4];
            hex += HEX[c & 15];
        }
        const fs::path folder = dir_ / "plans" / hex;
        fs::create_directories(folder);
        write_all(folder / "code", std::to_string(p.code));
        if (!p.stderr_text.empty()) write_all(folder / "stderr", p.stderr_text);
        if (p.sleep_seconds) write_all(folder / "sleep", std::to_string(p.sleep_seconds));
        if (p.flood) write_all(folder / "flood", std::to_string(p.flood));
        if (p.kill) write_all(folder / "kill", "1");
    }

    struct Run {
        std::vector<std::string> argv;
        std::string env;
        std::string file;
        std::string mode;
    };
    std::vector<Run> runs() const {
        std::vector<Run> out;
        for (std::size_t n = 0;; ++n) {
            const fs::path run = dir_ / "runs" / std::to_string(n);
            if (!fs::exists(run)) break;
            Run r;
            const std::string argv = read_all(run / "argv");
            std::size_t at = 0;
            while (at < argv.size()) {
                const std::size_t end = argv.find('\0', at);
                r.argv.push_back(argv.substr(at, end - at));
                at = end + 1;
            }
            r.env = read_all(run / "env");
            r.file = read_all(run / "file");
            r.mode = read_all(run / "mode");
            while (!r.mode.empty() && r.mode.back() == '\n') r.mode.pop_back();
            out.push_back(std::move(r));
        }
        return out;
    }

private:
    fs::path dir_;
};

}  // namespace kelvorn::test
