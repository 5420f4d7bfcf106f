/*
 * Serves report downloads over HTTPS from text prepared per login. A test fills records, has them
 * turned into one report string, stores that string as an account's body and attaches the object
 * to a server. Each request is then logged and matched against the accounts. Test code and server
 * handlers share the accounts and the query log, so one mutex guards both and accounts can change
 * while the server runs.
 */
#pragma once
// A LoTW report service for the suites: per login the password it accepts and
// the report it answers, in the form LoTW writes (a header with
// APP_LoTW_LASTQSL, "<eoh>", records with the qsldetail fields, then the
// lengthless "<APP_LoTW_EOF>"). A wrong password gets the page LoTW shows,
// which holds no "<eoh>". Needs nothing of the program.
#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kelvorn::test {

// The defaults describe a confirmed 20M FT8 contact, so a test need only give what it cares about.
// An empty call, submode, qslrdate or rxqsl leaves its field out of the report, while an empty
// date or time is still written, with length 0.
struct LotwRecord {
    std::string station = "SP1ABC";
    std::string call;
    std::string date;  // YYYYMMDD
    std::string time;  // HHMMSS or HHMM
    std::string band = "20M";
    std::string mode = "FT8";
    std::string submode;
    std::string rxqsl = "2024-05-02 10:00:00";
    std::string qslrdate = "20240502";
    // When false, only STATION_CALLSIGN is left out; the station still goes out as
    // APP_LoTW_OWNCALL.
    bool with_station = true;
};

inline LotwRecord lotw_record(std::string station, std::string call, std::string date, std::string time) {
    LotwRecord r;
    r.station = std::move(station);
    r.call = std::move(call);
    r.date = std::move(date);
    r.time = std::move(time);
    return r;
}

// The length counts the bytes of the value without the line break after it, so 20M gets length 3.
inline void lotw_field(std::string& out, std::string_view name, std::string_view value) {
    out += "<" + std::string(name) + ":" + std::to_string(value.size()) + ">" + std::string(value) + "\n";
}

inline std::string lotw_report(std::string_view lastqsl, const std::vector<LotwRecord>& records) {
    std::string out = "ARRL Logbook of the World Status Report\nGenerated at 2024-05-03 08:00:00\n";
    lotw_field(out, "PROGRAMID", "LoTW");
    if (!lastqsl.empty()) lotw_field(out, "APP_LoTW_LASTQSL", lastqsl);
    lotw_field(out, "APP_LoTW_NUMREC", std::to_string(records.size()));
    out += "\n<eoh>\n\n";
    for (const LotwRecord& r : records) {
        lotw_field(out, "APP_LoTW_OWNCALL", r.station);
        if (r.with_station) lotw_field(out, "STATION_CALLSIGN", r.station);
        if (!r.call.empty()) lotw_field(out, "CALL", r.call);
        lotw_field(out, "BAND", r.band);
        lotw_field(out, "MODE", r.mode);
        if (!r.submode.empty()) lotw_field(out, "SUBMODE", r.submode);
        lotw_field(out, "APP_LoTW_MODEGROUP", "DATA");
        lotw_field(out, "QSO_DATE", r.date);
        lotw_field(out, "TIME_ON", r.time);
        // Joined as given: 20240501 and 1234 make 20240501T1234, with no seconds filled in.
        lotw_field(out, "APP_LoTW_QSO_TIMESTAMP", r.date + "T" + r.time);
        lotw_field(out, "QSL_RCVD", "Y");
        if (!r.qslrdate.empty()) lotw_field(out, "QSLRDATE", r.qslrdate);
        if (!r.rxqsl.empty()) lotw_field(out, "APP_LoTW_RXQSL", r.rxqsl);
        lotw_field(out, "DXCC", "230");
        lotw_field(out, "COUNTRY", "FEDERAL REPUBLIC OF GERMANY");
        lotw_field(out, "APP_LoTW_DXCC_ENTITY_STATUS", "Current");
        lotw_field(out, "CQZ", "14");
        lotw_field(out, "ITUZ", "28");
        lotw_field(out, "GRIDSQUARE", "JO62");
        out += "<eor>\n\n";
    }
    out += "<APP_LoTW_EOF>\n";
    return out;
}

class FakeLotw {
public:
    // The body is sent unchanged with this status once the password matches, so a test can also
    // serve a broken report or a server error.
    struct Account {
        std::string password;
        std::string body;
        int status = 200;
    };
    void set(const std::string& login, Account account) {
        std::lock_guard lock(mutex_);
        accounts_[login] = std::move(account);
    }
    // The decoded query of every request, in order.
    std::vector<std::multimap<std::string, std::string>> queries() {
        std::lock_guard lock(mutex_);
        return queries_;
    }
    void route(httplib::SSLServer& server) {
        // The handler keeps a pointer to this object, which must therefore outlive the server's
        // use of the route.
        server.Get("/lotwuser/lotwreport.adi", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            std::multimap<std::string, std::string> q(req.params.begin(), req.params.end());
            // Logged before the password check, so refused logins appear in queries() too.
            queries_.push_back(q);
            auto it = accounts_.find(req.get_param_value("login"));
            if (it == accounts_.end() || it->second.password != req.get_param_value("password")) {
                // An unknown login and a wrong password get the same page, and the status is left
                // at the library's default.
                res.set_content("<html><body>Username/password incorrect</body></html>", "text/html");
                return;
            }
            res.status = it->second.status;
            res.set_content(it->second.body, "application/x-arrl-adif");
        });
    }

private:
    std::mutex mutex_;
    std::map<std::string, Account> accounts_;
    std::vector<std::multimap<std::string, std::string>> queries_;
};

}  // namespace kelvorn::test
