// The host's pairing window: the commands that open and close it and carry
// the operator's answer, and the approver the sessions ask.
#include <sodium.h>

#include <cstdio>

#include "desktop/desktop.hpp"
#include "desktop/network/pairing_operator.hpp"
#include "i18n/i18n.hpp"
#include "store/identity.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"

namespace kelvorn::desktop {

namespace {

// One pairing record, guarded by the state's mutex, joins two sides: operator commands and the
// sessions of joining devices. Opening sets a code, a deadline and a zero attempt count; a session
// takes the code, then parks its request with an answer sender and blocks until the operator
// answers, the window closes or time runs out. Waiting, sending and change notices happen outside
// the mutex, so the other side can get in. The waiting session itself clears the record
// afterwards.
bool same(const base::SecretBuffer& a, const base::SecretBuffer& b) {
    // Sizes are compared first because sodium_memcmp takes one length for both; it runs in
    // constant time, so timing does not show where two codes differ.
    return a.size() == b.size() && (a.size() == 0 || sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}

// Eight digits with leading zeros, drawn without modulo bias.
base::SecretBuffer draw_code(const std::function<std::uint32_t()>& seam) {
    // A set seam replaces the random source and is cut to eight digits: 123456789 gives 23456789.
    const std::uint32_t value = seam ? seam() % 100'000'000u : randombytes_uniform(100'000'000u);
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08u", static_cast<unsigned>(value));
    base::SecretBuffer code(std::string_view(digits, 8));
    sodium_memzero(digits, sizeof digits);
    return code;
}

}  // namespace

std::optional<base::SecretBuffer> PairingOperator::pairing_code() {
    std::optional<base::SecretBuffer> copy;
    {
        std::lock_guard lock(net_->state->mutex);
        Pairing& p = net_->state->pairing;
        if (!p.offered(net_->monotonic()) || !p.code) return std::nullopt;
        copy.emplace(p.code->bytes());
        // Counted when the code is handed out, so a session that gives up before proving it has
        // still used an attempt.
        ++p.attempts;
    }
    notify_change(net_->state);
    return copy;
}

bool PairingOperator::approve_code(const network::PairingRequest& request, const base::SecretBuffer& code) {
    AnswerReceiver receiver;
    std::int64_t until = 0;
    {
        std::lock_guard lock(net_->state->mutex);
        Pairing& p = net_->state->pairing;
        const std::int64_t now = net_->monotonic();
        // One request waits at a time, and a code proved against an earlier window no longer
        // matches. Refusing here leaves the record as it was.
        if (!p.open(now) || p.pending || !p.code || !same(*p.code, code)) return false;
        network::PairingRequest waiting = request.clone();
        until = now + ANSWER_WAIT_NANOS;
        p.pending = std::move(waiting);
        p.answer.emplace(receiver.sender());
        // Replaces the window's own deadline, so a request arriving in its last second still gets
        // the full answer time.
        p.deadline = until;
    }
    notify_change(net_->state);
    // Waits without the mutex, which answer_pairing and close_pairing need to reach the sender.
    const std::optional<bool> answer = receiver.wait(net_->monotonic, until, ending_);
    bool result = false;
    {
        std::lock_guard lock(net_->state->mutex);
        Pairing& p = net_->state->pairing;
        // A window closed or renewed meanwhile refuses.
        result = answer && *answer && p.code && same(*p.code, code);
        // Cleared after a no or a timeout too, so a code serves one request. open_pairing refuses
        // while pending is set, so this cannot wipe a window it opened meanwhile.
        p.pending.reset();
        p.answer.reset();
        p.deadline.reset();
        p.code.reset();
    }
    notify_change(net_->state);
    return result;
}

void PairingView::write(json::Writer& w) const {
    w.begin_object();
    w.key("code");
    code ? w.string(*code) : w.null();
    w.key("addresses");
    w.begin_array();
    for (const std::string& a : addresses) w.string(a);
    w.end_array();
    w.key("attempts_remaining");
    // Clamped, since a count past CODE_ATTEMPTS would go below zero and come out as a huge
    // unsigned number.
    w.u64(attempts >= CODE_ATTEMPTS ? 0 : CODE_ATTEMPTS - attempts);
    w.key("open_seconds");
    open_seconds ? w.i64(*open_seconds) : w.null();
    w.key("pending");
    pending ? pending->write(w) : w.null();
    w.key("asking");
    asking ? w.string(asking_text(*asking)) : w.null();
    w.key("failed");
    failed ? w.string(*failed) : w.null();
    w.end_object();
}

std::shared_ptr<network::Approve> Desktop::pairing_operator() const {
    return std::make_shared<PairingOperator>(networking.shared_);
}

void Desktop::open_pairing() {
    {
        store::Store store = open();
        const auto identity = store::get_meta<store::PublicIdentity>(store.connection(), store::IDENTITY_KEY);
        if (!identity.has_authority)
            throw Error(i18n::text("tylko urządzenie z kluczem kolekcji może wpuszczać kolejne",
                                   "only the device holding the collection key can admit others"));
    }
    // Even with the stored LAN switch off: the window is short and the
    // operator asked for it. The switch itself is left as it is.
    listen_lan();
    discovery(true);
    // Drawn before locking; the old code stays valid until the checks below pass.
    base::SecretBuffer code = draw_code(networking.shared_->draw_code);
    std::lock_guard lock(listener_->mutex);
    Pairing& p = listener_->pairing;
    if (p.pending)
        throw Error(i18n::text("najpierw odpowiedz na prośbę urządzenia", "answer the device's request first"));
    if (!listener_->lan_address && !listener_->relayed_address)
        throw Error(i18n::text("najpierw włącz połączenia, żeby drugie urządzenie mogło się zgłosić",
                               "turn on connections first so the other device can come forward"));
    p.deadline = networking.shared_->monotonic() + WINDOW_NANOS;
    p.code = std::move(code);
    p.attempts = 0;
}

void Desktop::close_pairing() {
    std::optional<AnswerSender> answer;
    {
        std::lock_guard lock(listener_->mutex);
        Pairing& p = listener_->pairing;
        p.deadline.reset();
        p.code.reset();
        answer = std::move(p.answer);
        // A moved-from optional still holds a value, so without the reset a later answer would
        // find a spent sender.
        p.answer.reset();
    }
    if (answer) (void)answer->send(false);
}

void Desktop::answer_pairing(bool accept) {
    std::optional<AnswerSender> answer;
    {
        std::lock_guard lock(listener_->mutex);
        answer = std::move(listener_->pairing.answer);
        listener_->pairing.answer.reset();
    }
    // Also reached by a second answer to the same request, as the first took the sender.
    if (!answer)
        throw Error(
            i18n::text("nie ma urządzenia czekającego na odpowiedź", "there is no device waiting for an answer"));
    if (!answer->send(accept))
        throw Error(i18n::text("drugie urządzenie przestało czekać", "the other device stopped waiting"));
}

}  // namespace kelvorn::desktop
