#pragma once
// The fake QRZ logbook (fake_qrz_log.hpp) as an in-memory qrz::Http as well.
#include <string>

#include "qrz/api.hpp"
#include "fake_qrz_log.hpp"

namespace kelvorn::test {

class FakeQrz final : public FakeQrzLog, public qrz::Http {
public:
    using FakeQrzLog::FakeQrzLog;
    base::SecretBuffer post(const qrz::Form& form) override {
        std::string body;
        for (const qrz::FormPair& p : form) {
            if (!body.empty()) body += '&';
            body += encode(p.name) + "=" + encode(p.value.view());
        }
        return base::SecretBuffer(std::string_view(handle(body)));
    }
};

}  // namespace kelvorn::test
