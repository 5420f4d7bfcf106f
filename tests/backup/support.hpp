/*
 * Gives the backup suites a prepared profile and small helpers for files, time zones and error
 * text. BackupTest builds on the collection fixture and adds two contacts, a logbook name and an
 * empty disk folder under the same root; its write_at sets the shared clock and then runs a real
 * backup write from that store. Tests can then look at the result through the file helpers, or
 * turn a thrown error into a string to compare.
 */
#pragma once
// A logbook with a few contacts, a folder standing for the backup disk, and a
// clock the test moves: what every backup suite writes pairs from.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backup/backup.hpp"
#include "i18n/i18n.hpp"
#include "store/store.hpp"
#include "../support/collection.hpp"

namespace kelvorn::backup::testing_support {

namespace fs = std::filesystem;

// 2025-03-01T18:04:05.750Z
inline constexpr std::int64_t NOW_MILLIS = collection_support::NOW_MILLIS;
inline const std::string ADIF = "ADIF export from KELVorn\n<EOH>\n<CALL:6>DL2XYZ<EOR>\n<CALL:6>OK1ABC<EOR>\n";

// Sets TZ for the life of the scope; POSIX zone strings need no zone database.
class ZoneScope {
public:
    explicit ZoneScope(const char* zone) {
        // The value is copied because the pointer from getenv may go stale once setenv changes the
        // variable.
        if (const char* old = ::getenv("TZ")) old_ = old;
        set(zone);
    }
    ~ZoneScope() {
        // An unset TZ and an empty one mean different things, so a variable that was unset is
        // removed again, not set to blank.
        if (old_)
            set(old_->c_str());
        else {
            ::unsetenv("TZ");
            ::tzset();
        }
    }
    static void set(const char* zone) {
        ::setenv("TZ", zone, 1);
        ::tzset();
    }

private:
    std::optional<std::string> old_;
};

class BackupTest : public collection_support::WritingProfileTest {
protected:
    void SetUp() override {
        // The base runs first: it provides store_ and root_, which the lines below use.
        WritingProfileTest::SetUp();
        i18n::set_english(true);
        store_->create_contacts_with({collection_support::contact("DL2XYZ"), collection_support::contact("OK1ABC")},
                                     store::quiet);
        store_->set_logbook_name("Main log");
        disk_ = root_ / "disk";
        fs::create_directories(disk_);
    }
    void TearDown() override {
        i18n::set_english(false);
        WritingProfileTest::TearDown();
    }

    Checked write_at(std::int64_t unix_millis, std::string_view logbook = "Main log") {
        clock_->set_unix_millis(unix_millis);
        // The 2 agrees with the two records in ADIF, so change both together.
        return backup::write(*store_, disk_, logbook, ADIF, 2, *clock_);
    }
    fs::path logbook_dir(std::string_view logbook = "Main log") {
        return backup::logbook_folder(disk_, store_->named(identity_->device), logbook, context_.collection);
    }
    // The names in the logbook folder, sorted.
    std::vector<std::string> files(const fs::path& dir) const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        // Directory iteration has no defined order, so tests could not compare the list without
        // this.
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path disk_;
};

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void spill(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A call that does not throw gives `(no error)`, so a comparison with the expected message fails
// and shows why.
template <class F>
std::string failure_of(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.message();
    }
    return "(no error)";
}

template <class F>
std::string full_failure_of(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.full_message();
    }
    return "(no error)";
}

}  // namespace kelvorn::backup::testing_support
