// The one test host of the real-window runs: HTTPS on 127.0.0.1 at a free port,
// standing for every outside service the window's runs reach through the test
// network settings. Routes:
//   GET  /map/...             files of FOLDER/map, byte ranges answered with 206
//   GET  /programs/...        files of FOLDER/programs (the published programs and directories)
//   GET  /spot/activator      the file FOLDER/spot/activator (the POTA feed)
//   GET  /static/spots.json   the file FOLDER/static/spots.json (the WWFF feed)
//   POST /spot                a self-spot: answered with the status held in the
//                             file FOLDER/spot/status (201 without it) and the
//                             body of FOLDER/spot/answer (empty without it)
//   GET  /xml/current/       the QRZ XML directory, and
//   GET  /xml.php            the HamQTH one: a log-in gives the key "KEY-QRZ" or
//                            "KEY-HAMQTH" only for the password in the file
//                            FOLDER/lookup/password (an error otherwise); a
//                            question answers the file FOLDER/lookup/<qrz|hamqth>-<CALL>.xml,
//                            or "Not found" without one
//   POST /api                the QRZ logbook API (tests/support/fake_qrz_log.hpp):
//                            the key it takes is the file FOLDER/qrz/key, read at
//                            each request; it holds the lines of FOLDER/qrz/records
//                            (new lines taken in at each request), tab separated:
//                            station, call, date, time, band, mode, "C" for
//                            confirmed, and what INSERT adds. With the file
//                            FOLDER/qrz/hold (a number of seconds) the next answer
//                            is held that long: the host renames the file to
//                            FOLDER/qrz/holding while it holds, and removes it
//                            just before it answers (a test that removes it
//                            first ends the hold)
//   POST /qslcard/ImportADIF.cfm, GET /qslcard/DownloadInBox.cfm and the .adi
//                            files they link: the eQSL site (tests/support/fake_eqsl_site.hpp)
//                            on its two host names; its one account is the user
//                            in FOLDER/eqsl/user with the password in
//                            FOLDER/eqsl/password, its inbox FOLDER/eqsl/inbox.adi,
//                            all read at each request; each upload adds a line to
//                            FOLDER/eqsl/uploads: user, password in hex, records
//   GET  /lotwuser/lotwreport.adi  the LoTW report: the file FOLDER/lotw/report
//                            for the login and password of the files
//                            FOLDER/lotw/login and FOLDER/lotw/password, the
//                            page LoTW shows for a wrong log-in otherwise
// The feed files are read at each request, so a test writes them with fresh
// times just before it asks. One log line per request, tab separated: the path,
// the Range header, the user agent, the status, the method, every header as a
// JSON object and the body in hex. Prints the port on its first line of output,
// then serves until its standard input closes.
#include <httplib.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <sstream>
#include <thread>
#include <vector>

#include "../../support/fake_eqsl_site.hpp"
#include "../../support/fake_qrz_log.hpp"

namespace {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A JSON string: quotes, backslashes and every control character escaped.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string hex(const std::string& bytes) {
    static const char* DIGITS = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += DIGITS[c >> 4];
        out += DIGITS[c & 15];
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: kelvorn-map-host CERT KEY FOLDER LOG\n");
        return 2;
    }
    httplib::SSLServer server(argv[1], argv[2]);
    if (!server.is_valid()) {
        std::fprintf(stderr, "kelvorn-map-host: the certificate or key cannot be read\n");
        return 1;
    }
    const std::filesystem::path folder = argv[3];
    std::ofstream log(argv[4], std::ios::app);
    std::mutex log_mutex;
    server.set_logger([&](const httplib::Request& req, const httplib::Response& res) {
        std::string headers = "{";
        for (const auto& [name, value] : req.headers) {
            if (headers.size() > 1) headers += ',';
            headers += quoted(name) + ':' + quoted(value);
        }
        headers += '}';
        std::lock_guard lock(log_mutex);
        log << req.path << '\t' << req.get_header_value("Range") << '\t' << req.get_header_value("User-Agent") << '\t'
            << res.status << '\t' << req.method << '\t' << headers << '\t' << hex(req.body) << std::endl;
    });
    if (std::filesystem::is_directory(folder / "map") && !server.set_mount_point("/map", (folder / "map").string())) {
        std::fprintf(stderr, "kelvorn-map-host: %s/map cannot be served\n", argv[3]);
        return 1;
    }
    if (std::filesystem::is_directory(folder / "programs") &&
        !server.set_mount_point("/programs", (folder / "programs").string())) {
        std::fprintf(stderr, "kelvorn-map-host: %s/programs cannot be served\n", argv[3]);
        return 1;
    }
    auto feed = [&](std::filesystem::path file) {
        return [&, file](const httplib::Request&, httplib::Response& res) {
            if (!std::filesystem::exists(folder / file)) {
                res.status = 404;
                return;
            }
            res.set_content(read_file(folder / file), "application/json");
        };
    };
    server.Get("/spot/activator", feed("spot/activator"));
    server.Get("/static/spots.json", feed("static/spots.json"));
    server.Post("/spot", [&](const httplib::Request&, httplib::Response& res) {
        const std::string status = read_file(folder / "spot" / "status");
        res.status = status.empty() ? 201 : std::stoi(status);
        res.set_content(read_file(folder / "spot" / "answer"), "application/json");
    });
    // The two call-sign directories. Their queries are read from the raw target:
    // QRZ separates its log-in values with ";".
    auto directory = [&](bool qrz) {
        return [&, qrz](const httplib::Request& req, httplib::Response& res) {
            const std::string& t = req.target;
            std::string password = read_file(folder / "lookup" / "password");
            while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
            const std::string given = qrz ? "password=" + password + ";" : "&p=" + password;
            const bool login = t.find(qrz ? "username=" : "?u=") != std::string::npos;
            std::string body;
            if (login) {
                const bool right = !password.empty() && (qrz ? t.find(given) : t.rfind(given)) != std::string::npos &&
                                   (qrz || t.size() == t.rfind(given) + given.size());
                body = qrz ? (right ? "<QRZDatabase><Session><Key>KEY-QRZ</Key></Session></QRZDatabase>"
                                    : "<QRZDatabase><Session><Error>Username/password incorrect</Error></Session></QRZDatabase>")
                           : (right ? "<HamQTH><session><session_id>KEY-HAMQTH</session_id></session></HamQTH>"
                                    : "<HamQTH><session><error>Wrong user name or password</error></session></HamQTH>");
            } else {
                const std::size_t at = t.find("callsign=");
                std::string call = at == std::string::npos ? "" : t.substr(at + 9);
                call = call.substr(0, call.find('&'));
                bool plain = !call.empty();
                for (char c : call) plain = plain && std::isalnum(static_cast<unsigned char>(c));
                const std::filesystem::path file = folder / "lookup" / ((qrz ? "qrz-" : "hamqth-") + call + ".xml");
                if (plain && std::filesystem::exists(file))
                    body = read_file(file);
                else
                    body = qrz ? "<QRZDatabase><Session><Error>Not found: " + call + "</Error></Session></QRZDatabase>"
                               : "<HamQTH><session><error>Callsign not found</error></session></HamQTH>";
            }
            res.set_content(body, "text/xml; charset=utf-8");
        };
    };
    // The QRZ logbook, kept in memory for the host's life; lines added to the
    // records file are taken in at the next request.
    kelvorn::test::FakeQrzLog qrz_log;
    std::size_t qrz_lines = 0;
    std::mutex qrz_mutex;
    server.Post("/api", [&](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(qrz_mutex);
            std::istringstream records(read_file(folder / "qrz" / "records"));
            std::string line;
            for (std::size_t n = 0; std::getline(records, line); ++n) {
                if (n < qrz_lines) continue;
                qrz_lines = n + 1;
                std::vector<std::string> f;
                std::istringstream fields(line);
                std::string one;
                while (std::getline(fields, one, '\t')) f.push_back(one);
                if (f.size() == 7) qrz_log.add({0, f[0], f[1], f[2], f[3], f[4], f[5], "", f[6] == "C"});
            }
        }
        // A slow service: this one answer is held; the next one comes at once.
        std::error_code taken;
        std::filesystem::rename(folder / "qrz" / "hold", folder / "qrz" / "holding", taken);
        if (!taken) {
            const std::string seconds = read_file(folder / "qrz" / "holding");
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(seconds.c_str()));
            while (std::chrono::steady_clock::now() < until && std::filesystem::exists(folder / "qrz" / "holding"))
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::filesystem::remove(folder / "qrz" / "holding", taken);
        }
        std::string key = read_file(folder / "qrz" / "key");
        while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
        qrz_log.set_key(key.empty() ? std::string("\x01no key") : key);
        res.set_content(qrz_log.handle(req.body), "text/plain; charset=utf-8");
    });
    // Before the eQSL site, whose linked files take any other .adi path.
    server.Get("/lotwuser/lotwreport.adi", [&](const httplib::Request& req, httplib::Response& res) {
        const bool right = req.get_param_value("login") == read_file(folder / "lotw" / "login") &&
                           req.get_param_value("password") == read_file(folder / "lotw" / "password");
        if (right) res.set_content(read_file(folder / "lotw" / "report"), "application/x-arrl-adif");
        else res.set_content("<html><body>Username/password incorrect</body></html>", "text/html");
    });
    // The eQSL site, its account and inbox taken from the folder at each request.
    kelvorn::test::FakeEqslSite eqsl_site;
    std::mutex eqsl_mutex;
    auto eqsl_refresh = [&] {
        std::string user = read_file(folder / "eqsl" / "user");
        while (!user.empty() && (user.back() == '\n' || user.back() == '\r')) user.pop_back();
        eqsl_site.account(user, read_file(folder / "eqsl" / "password"));
        if (std::filesystem::exists(folder / "eqsl" / "inbox.adi"))
            eqsl_site.inbox(user, read_file(folder / "eqsl" / "inbox.adi"));
    };
    eqsl_site.page_with = [&](const kelvorn::test::FakeEqslSite::Hit&) -> std::optional<std::string> {
        std::lock_guard lock(eqsl_mutex);
        eqsl_refresh();
        return std::nullopt;
    };
    eqsl_site.answer_with = [&](const kelvorn::test::FakeEqslSite::Upload& u, std::size_t) -> std::optional<std::string> {
        std::lock_guard lock(eqsl_mutex);
        eqsl_refresh();
        std::ofstream(folder / "eqsl" / "uploads", std::ios::app)
            << u.user << '\t' << hex(u.password) << '\t' << u.records() << '\n';
        return std::nullopt;
    };
    eqsl_site.route(server);
    server.Get("/xml/current/", directory(true));
    server.Get("/xml.php", directory(false));
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::fprintf(stderr, "kelvorn-map-host: no port\n");
        return 1;
    }
    std::cout << port << std::endl;
    std::thread serving([&] { server.listen_after_bind(); });
    // The test ends the host by closing its input (or by a signal).
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server.stop();
    serving.join();
    return 0;
}
