// Model listings, version texts and the serial ports of a fixture tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hamlib/models.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "support.hpp"

namespace kelvorn::hamlib {
namespace {

namespace fs = std::filesystem;
using Models = std::vector<Model>;

// With no header to give column positions, two or more blanks or a single tab end a field. A row
// needs a number, a maker and a name; one that lacks any of them is dropped without an error.
TEST(ParseModels, TheBlankRuleWithoutAHeader) {
    struct Case {
        const char* name;
        std::string text;
        Models want;
    };
    // In the tab case the single space stays inside "NET rigctl", so the fields are 2, "NET
    // rigctl" and "x". 4294967296 is 2 to the power 32, one more than an unsigned 32-bit id can
    // hold, and its row is skipped rather than wrapped to 0.
    const Case cases[] = {
        {"runs of blanks", "     1  Hamlib   Dummy      20221128.0  Stable  RIG_MODEL_DUMMY\n",
         {{1, "Hamlib", "Dummy"}}},
        {"one tab separates, one space does not", "2\tNET rigctl\tx\n", {{2, "NET rigctl", "x"}}},
        {"a leading plus, CR line end", "+3  Maker  Model one  v\r\n", {{3, "Maker", "Model one"}}},
        {"two columns only", "4  Maker\n", {}},
        {"negative", "-5  Maker  Name\n", {}},
        {"not a number", "x5  Maker  Name\n", {}},
        {"too large", "4294967296  Maker  Name\n", {}},
        {"a header read by the blank rule", " Rig #  Mfg  Model  Version\n", {}},
        {"blanks at the end", "6  Maker  Name   \t \n", {{6, "Maker", "Name"}}},
        {"no final newline", "7  M  N", {{7, "M", "N"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_models(c.text), c.want) << c.name;
}

// Maker is compared first, then name, both ignoring case, and the id settles ties. Rows 9 and 2
// differ only in case and arrive in the wrong order, so keeping the input order of equal rows
// would not pass.
TEST(ParseModels, SortsByMakerNameAndIdIgnoringCase) {
    const std::string text =
        "9  icom  IC-7300  v\n"
        "3  Icom  IC-705  v\n"
        "8  Icom  ic-705  v\n"
        "1  Elecraft  K3  v\n"
        "2  ICOM  IC-7300  v\n";
    EXPECT_EQ(parse_models(text), (Models{{1, "Elecraft", "K3"}, {3, "Icom", "IC-705"}, {8, "Icom", "ic-705"},
                                          {2, "ICOM", "IC-7300"}, {9, "icom", "IC-7300"}}));
}

TEST(ParseModels, TheHeaderColumnsReadFieldsThatFillTheirColumn) {
    // The header puts Mfg at offset 8 and Model at 31. "DTTS Microwave Society" is 22 characters,
    // which leaves one space before the model, too little for the blank rule to split on. The
    // model column is just as tight: "Digital World Traveller" takes 23 of its 24 places.
    const std::string text =
        " Rig #  Mfg                    Model                   Version         Status      Macro\n"
        " 23003  DTTS Microwave Society DttSP IPC               20200319.0      Beta        RIG_MODEL_DTTSP\n"
        " 25003  Coding Technologies    Digital World Traveller 20200112.0      Alpha       RIG_MODEL_DWT\n"
        "     1  Hamlib                 Dummy                   20221128.0      Stable      RIG_MODEL_DUMMY\n"
        // A maker running into the model column goes by the blank rule.
        "    77  A Maker Much Too Long For It  Its Model        1.0             Stable      X\n";
    // The result is in maker order, not listing order. Row 77 shows that the choice between
    // columns and blanks is made for each row, not once for the listing.
    EXPECT_EQ(parse_models(text), (Models{{77, "A Maker Much Too Long For It", "Its Model"},
                                          {25003, "Coding Technologies", "Digital World Traveller"},
                                          {23003, "DTTS Microwave Society", "DttSP IPC"},
                                          {1, "Hamlib", "Dummy"}}));
    // The same rows without the header: the blank rule misreads them.
    const std::string rows = text.substr(text.find('\n') + 1);
    // Without the header, maker and model fuse into one field and the version slides into the
    // name. Index 2 is the DTTS row, because the makers starting with "A" and "Coding" sort before
    // it.
    const Models blank_rule = parse_models(rows);
    EXPECT_EQ(blank_rule[2], (Model{23003, "DTTS Microwave Society DttSP IPC", "20200319.0"}));
}

// The version is the word "Hamlib" with the one word after it, wherever it stands in the text;
// date and hash are cut off. The match respects case, and "Hamlib" as the last word is returned
// alone. Text without it gives an empty string, not an error.
TEST(ParseModels, VersionTexts) {
    EXPECT_EQ(parse_version("rigctl Hamlib 4.5.4 Jan 10 01:31:41Z 2023 SHA=921cc5\n"), "Hamlib 4.5.4");
    EXPECT_EQ(parse_version("rotctl(d), Hamlib 4.5.4 Jan 10\n"), "Hamlib 4.5.4");
    EXPECT_EQ(parse_version("x Hamlib"), "Hamlib");
    EXPECT_EQ(parse_version("hamlib 4.5"), "");
    EXPECT_EQ(parse_version(""), "");
}

TEST(ParseModels, AListingWithoutModelsIsRefused) {
    TempFolder tmp;
    // This program succeeds but prints only a header, so the refusal comes from the empty list and
    // not from the exit status.
    const fs::path empty = write_script(tmp.path(), "rigctld", "echo ' Rig #  Mfg  Model'; exit 0");
    i18n::set_english(true);
    try {
        (void)models(empty.string());
        ADD_FAILURE() << "listed";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), empty.string() + " gave no list of models.");
    }
    // A failing --version only empties the version.
    const fs::path listing = write_script(tmp.path(), "rotctld",
                                          "[ \"$1\" = --list ] && echo '1  Hamlib  Dummy  v' && exit 0; exit 3");
    // The script exits with 3 for every first argument but --list, so the listing works while the
    // version query fails.
    const ModelList list = models(listing.string());
    EXPECT_EQ(list.models, (Models{{1, "Hamlib", "Dummy"}}));
    EXPECT_EQ(list.version, "");
    try {
        (void)models((tmp.path() / "none").string());
        ADD_FAILURE() << "ran";
    } catch (const Error& e) {
        // For a program that cannot be started, the message is just its path and the reason is the
        // first cause.
        EXPECT_EQ(e.message(), (tmp.path() / "none").string());
        EXPECT_EQ(e.causes().front(), "cannot start external program");
    }
    i18n::set_english(false);
    EXPECT_EQ(json::compact(Model{1, "Hamlib", "Dummy"}), R"({"id":1,"maker":"Hamlib","name":"Dummy"})");
}

// A tree of /dev, /dev/serial/by-id and /sys/class/tty as the kernel lays it out.
class Ports : public testing::Test {
protected:
    // Builds a fresh tree for each test. The plain files in dev stand for device nodes. ttyAMA0
    // and ttyUSB1 get no sysfs entry and are still offered, so ttyS0, tty0 and null must be left
    // out by their names.
    void SetUp() override {
        roots_ = {dir_.path() / "dev/serial/by-id", dir_.path() / "dev", dir_.path() / "sys/class/tty"};
        fs::create_directories(roots_.by_id);
        fs::create_directories(roots_.sys);
        for (const char* name : {"ttyS0", "ttyUSB0", "ttyUSB1", "ttyACM0", "ttyAMA0", "tty0", "null"})
            std::ofstream(roots_.dev / name) << "";
        // ttyUSB0: a USB adapter with serial and product, also seen by id.
        usb("ttyUSB0", "1-1", " A10KZ1 \n", "FT232R USB UART\n");
        // The target is relative to the by-id folder: two levels up is dev, so the link resolves
        // to the ttyUSB0 file made above.
        fs::create_symlink("../../ttyUSB0", roots_.by_id / "usb-FTDI_FT232R_A10KZ1-if00-port0");
        // ttyACM0: product equal to the serial, ignoring case.
        usb("ttyACM0", "1-2", "ic-7300\n", "IC-7300\n");
        // A dangling link is skipped.
        fs::create_symlink("../../ttyUSB7", roots_.by_id / "usb-gone");
    }
    // Lays out one adapter, for example usb1/1-1/1-1:1.0/ttyUSB0. The serial and product files sit
    // two levels above the folder that the tty's "device" link points to, so a reader has to climb
    // from the link to find them. The folders are made first, since opening a file does not create
    // its parents.
    void usb(const std::string& tty, const std::string& port, const std::string& serial, const std::string& product) {
        const fs::path device = dir_.path() / "sys/devices/usb1" / port;
        const fs::path interface = device / (port + ":1.0") / tty;
        fs::create_directories(interface);
        std::ofstream(device / "idVendor") << "0403\n";
        std::ofstream(device / "serial") << serial;
        std::ofstream(device / "product") << product;
        fs::create_directories(roots_.sys / tty);
        fs::create_directory_symlink(interface, roots_.sys / tty / "device");
    }

    TempFolder dir_;
    PortRoots roots_;
};

// The port with a by-id link comes first under that stable path and is not repeated as
// dev/ttyUSB0; the others follow by name. The dangling ttyUSB7 link gives no entry.
TEST_F(Ports, OfferEachDeviceOnceWithItsLabel) {
    const std::vector<SerialPort> ports = serial_ports(roots_);
    const std::string by_id = (roots_.by_id / "usb-FTDI_FT232R_A10KZ1-if00-port0").string();
    EXPECT_EQ(ports, (std::vector<SerialPort>{
                         {by_id, "A10KZ1 · FT232R USB UART (ttyUSB0)"},
                         {(roots_.dev / "ttyACM0").string(), "ic-7300 (ttyACM0)"},
                         {(roots_.dev / "ttyAMA0").string(), "ttyAMA0"},
                         {(roots_.dev / "ttyUSB1").string(), "ttyUSB1"},
                     }));
    EXPECT_EQ(json::compact(ports[2]), R"({"device":")" + ports[2].device + R"(","label":"ttyAMA0"})");
}

TEST_F(Ports, AboutAndLabels) {
    const About about = sysfs_about("ttyUSB0", roots_.sys);
    EXPECT_EQ(about.serial, "A10KZ1");
    EXPECT_EQ(about.product, "FT232R USB UART");
    // ttyUSB1 has no sysfs entry, which yields empty texts rather than a failure.
    const About none = sysfs_about("ttyUSB1", roots_.sys);
    EXPECT_EQ(none.serial + none.product, "");
    EXPECT_EQ(label("ttyUSB0", {"", ""}), "ttyUSB0");
    EXPECT_EQ(label("ttyUSB0", {"", " Prolific "}), "Prolific (ttyUSB0)");
    // A product that repeats the serial in another case is dropped and the serial's spelling kept.
    // Two different texts are joined with a dot, and with neither the bare tty name is the label.
    EXPECT_EQ(label("ttyUSB0", {"SN1", "sn1"}), "SN1 (ttyUSB0)");
    EXPECT_EQ(label("ttyUSB0", {"SN1", "CP2102"}), "SN1 · CP2102 (ttyUSB0)");
    // Unreadable folders add nothing.
    EXPECT_TRUE(serial_ports({dir_.path() / "none", dir_.path() / "none", dir_.path() / "none"}).empty());
}

}  // namespace
}  // namespace kelvorn::hamlib
