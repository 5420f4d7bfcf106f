// Files read in a named character set, the samples of the import preview, and
// the names and stamps of written files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "adif/adif.hpp"
#include "../support/english.hpp"

namespace {

namespace adif = kelvorn::adif;
namespace fs = std::filesystem;
using kelvorn::Error;
using kelvorn::model::Qso;

// Each test gets a fresh directory of its own, so file names can repeat between tests; dir_ is set
// before the body runs and removed with everything in it afterwards.
class AdifFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X's in place, so the template has to be a writable string,
        // and dir_ takes it only once the directory exists.
        std::string tmpl = (fs::path(::testing::TempDir()) / "kelvorn-adif-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // The error_code overload keeps a failed removal from throwing out of the teardown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Binary mode keeps "\r\n" and stray bytes exactly as given. The temporary stream closes
    // before the path is returned. Calls that leave the name out share log.adi, so a later one
    // overwrites the earlier content.
    fs::path file(std::string_view bytes, const char* name = "log.adi") {
        const fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    // Returns "(read)" when nothing is thrown, so an unexpected success shows up as a mismatch in
    // the caller's comparison; marker is written only when an Error is caught.
    static std::string failure(const fs::path& p, std::string_view label, std::string* marker = nullptr) {
        try {
            (void)adif::read_file_as(p, label);
        } catch (const Error& e) {
            if (marker) *marker = e.marker();
            return e.full_message();
        }
        return "(read)";
    }
    fs::path dir_;
};

TEST_F(AdifFiles, Utf8AndTheByteOrderMark) {
    EXPECT_EQ(adif::read_file_as(file("\xEF\xBB\xBF<CALL:4>Łódź\r\n"), ""), "<CALL:4>Łódź\r\n");
    EXPECT_EQ(adif::read_file_as(file("<CALL:4>Łódź"), "UTF-8"), "<CALL:4>Łódź");
    // A file holding just the mark is empty text, not an error.
    EXPECT_EQ(adif::read_file_as(file("\xEF\xBB\xBF"), "utf-8"), "");

    std::string marker;
    // B3 is a continuation byte and cannot start a UTF-8 character. The FF in the file name is
    // invalid too, and the message must show it as U+FFFD, bytes EF BF BD.
    const fs::path latin = file("\xB3", "stary \xff.adi");
    EXPECT_EQ(failure(latin, "", &marker),
              (dir_ / "stary \xEF\xBF\xBD.adi").string() +
                  " is not UTF-8 text; it was probably written in a national code page such as Windows-1250, and "
                  "guessing which one would quietly rewrite callsigns and notes. Re-export it as UTF-8 or name its "
                  "encoding.");
    EXPECT_EQ(marker, adif::NOT_UTF8_MARKER);
    try {
        (void)adif::read_file_as(latin, "");
    } catch (const adif::NotUtf8& e) {
        EXPECT_EQ(e.shown_path(), (dir_ / "stary \xEF\xBF\xBD.adi").string());
    }
}

TEST_F(AdifFiles, NamedCharacterSets) {
    const kelvorn::test::InEnglish in_english;
    const fs::path b3 = file("\xB3");
    // One byte, four labels: B3 alone cannot tell the code pages apart, so the label decides the
    // letter.
    EXPECT_EQ(adif::read_file_as(b3, "windows-1250"), "ł");
    EXPECT_EQ(adif::read_file_as(b3, "iso-8859-2"), "ł");
    EXPECT_EQ(adif::read_file_as(b3, "windows-1251"), "і");
    EXPECT_EQ(adif::read_file_as(b3, "windows-1252"), "³");
    // The mark is no mark in a code page: its three characters reach the reader.
    EXPECT_EQ(adif::read_file_as(file("\xEF\xBB\xBF<EOH>"), "windows-1250"), "ď»ż<EOH>");
    // Labels of code pages match by exact spelling. b3 now holds the bytes written for the check
    // above, which is harmless because the label is what gets refused.
    EXPECT_EQ(failure(b3, "Windows-1250"), "unsupported encoding Windows-1250");
    EXPECT_EQ(failure(b3, "latin2"), "unsupported encoding latin2");
    // A1 is unassigned in windows-1257, so the read fails rather than putting in a substitute.
    EXPECT_EQ(failure(file("\xA1"), "windows-1257"), "the file is not valid windows-1257 text");
    EXPECT_EQ(adif::decode("\x80", "windows-1252"), "€");
}

TEST_F(AdifFiles, WhatCannotBeRead) {
    const kelvorn::test::InEnglish in_english;
    const fs::path missing = dir_ / "gone.adi";
    EXPECT_EQ(failure(missing, ""), "cannot read " + missing.string() + ": could not read `" + missing.string() +
                                        "`: could not open it: No such file or directory");
    // Opening a FIFO that has no writer normally blocks, so a reader that simply opened and waited
    // would hang here instead of failing.
    const fs::path fifo = dir_ / "fifo.adi";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_TRUE(failure(fifo, "").starts_with("cannot read " + fifo.string() + ": ")) << failure(fifo, "");
    EXPECT_TRUE(failure(dir_, "").starts_with("cannot read " + dir_.string() + ": "));
}

TEST(AdifSamples, OrderDistinctAndCut) {
    auto qso = [](std::string comment) {
        Qso q;
        q.comment = std::move(comment);
        return q;
    };
    // Plain ASCII texts give no samples.
    EXPECT_TRUE(adif::samples(std::vector<Qso>{qso("plain"), qso("ascii")}, 6).empty());
    // Blanks around a text are trimmed before duplicates are dropped, so the two comments count as
    // one.
    EXPECT_EQ(adif::samples(std::vector<Qso>{qso("Zażółć"), qso(" Zażółć ")}, 6), std::vector<std::string>{"Zażółć"});
    std::string sixty;
    for (int i = 0; i < 60; ++i) sixty += "ż";
    std::string forty_eight;
    for (int i = 0; i < 48; ++i) forty_eight += "ż";
    // The cut counts characters, not bytes: 60 letters of two bytes each come back as 48 letters,
    // 96 bytes.
    EXPECT_EQ(adif::samples(std::vector<Qso>{qso(sixty)}, 6), std::vector<std::string>{forty_eight});
    std::vector<Qso> ten;
    for (int i = 0; i < 10; ++i) ten.push_back(qso("ł" + std::to_string(i)));
    EXPECT_EQ(adif::samples(ten, 6), (std::vector<std::string>{"ł0", "ł1", "ł2", "ł3", "ł4", "ł5"}));

    // Within one contact, the keys' byte order: fields before operator, the
    // reference's code before its program.
    Qso one;
    one.operator_ = "ÓP";
    one.fields = {{"NAME", "Józef"}, {"QTH", "Łódź"}};
    one.references = {{"ŻFF", "ŻFF-1", kelvorn::model::Side::remote}};
    one.comment = "ćma";
    one.band = "ÿ";
    EXPECT_EQ(adif::samples(std::vector<Qso>{one}, 10),
              (std::vector<std::string>{"ÿ", "ćma", "Józef", "Łódź", "ÓP", "ŻFF-1", "ŻFF"}));
    // The limit takes the front of that same order.
    EXPECT_EQ(adif::samples(std::vector<Qso>{one}, 2), (std::vector<std::string>{"ÿ", "ćma"}));
}

TEST(AdifNames, FileNameAndStamp) {
    EXPECT_EQ(adif::file_name("Zawody 2024/SP", "2024-03-07", 120), "Zawody_2024_SP_2024-03-07_120-QSO.adi");
    // With no usable character left, a fixed word stands in for the name, and without a count the
    // QSO part is left out.
    EXPECT_EQ(adif::file_name("!!!", "2024-03-07", std::nullopt), "kelvorn_2024-03-07.adi");
    EXPECT_EQ(adif::file_name("Osobisty", "2024-03-07", std::nullopt), "Osobisty_2024-03-07.adi");
    EXPECT_EQ(adif::file_name("Łódź-Wschód", "2024-03-07", std::nullopt), "Łódź-Wschód_2024-03-07.adi");
    // Outer underscores go, each inner blank becomes its own underscore, and a count of 0 is still
    // written.
    EXPECT_EQ(adif::file_name("_a  b_", "2024-03-07", 0), "a__b_2024-03-07_0-QSO.adi");
    // The stamp is in UTC: 1,714,564,800 seconds after the epoch is noon on 1 May 2024.
    EXPECT_EQ(adif::creation_stamp(1'714'564'800), "20240501 120000");
}

}  // namespace
