/*
 * Signs events so that each names the digest and sequence of the one before it. The link starts
 * from the stored log and then advances in memory with every push, so several events can be
 * chained before extend inserts any of them.
 */
#include "projection/chain.hpp"

#include <utility>

#include "base/error.hpp"

namespace kelvorn::projection {

std::string event_timestamp(std::int64_t unix_millis) {
    // Floor to whole seconds before formatting, so that times before 1970 do not
    // round towards zero.
    std::int64_t seconds = unix_millis / 1000;
    // Division truncates: -1500 gives -1 with remainder -500, so it steps down to -2, while -2000
    // has no remainder and stays at -2.
    if (unix_millis % 1000 < 0) --seconds;
    std::string text = base::format_utc_millis(seconds * 1000);
    text.resize(19);
    text += 'Z';
    return text;
}

Chain::Chain(sqlite::Connection& conn, const model::Context& context, const store::Identity& identity,
             base::Clock& clock)
    : signer_(crypto::Signer::from_secret(identity.signing_secret.view())),
      link_(last_link(conn, identity.device.id)),
      device_(identity.device.id),
      collection_(context.collection) {
    stamp(clock);
}

void Chain::stamp(base::Clock& clock) { timestamp_ = event_timestamp(clock.now_unix_millis()); }

void Chain::push(const base::Uuid& entity, model::EventType type, model::Change change,
                 std::vector<std::string> parents) {
    model::Event e;
    e.format = std::string(model::EVENT_FORMAT);
    e.event_id = base::Uuid::v4();
    e.collection_id = collection_;
    e.device_id = device_;
    // Without a link the sequence is 1 and no previous hash is set, the only first event
    // author_chain accepts; after sequence 7 comes 8.
    e.sequence = link_ ? static_cast<std::uint64_t>(link_->sequence) + 1 : 1;
    e.timestamp = timestamp_;
    e.entity_id = entity;
    e.event_type = type;
    e.payload = std::move(change);
    if (link_) e.previous_event_hash = link_->digest;
    e.parents = std::move(parents);

    model::SignedEventText signed_text = model::sign_event(signer_, std::move(e));
    // The digest is taken over the text produced while signing, never a second
    // serialisation of the envelope.
    std::string digest = crypto::hash_bytes(signed_text.text);
    const model::Event& body = signed_text.envelope.body;
    // Set before the envelope is moved into the queue below, since body refers into it.
    link_ = ChainLink{device_, static_cast<std::int64_t>(body.sequence), digest, body.previous_event_hash};
    events_.push_back(Incoming{std::move(signed_text.envelope), std::move(digest), std::move(signed_text.text), {}});
}

void Chain::confirm(const base::Uuid& entity, const std::vector<model::Confirmation>& confirmations) {
    for (const model::Confirmation& c : confirmations) {
        c.validate();
        // No parents: extend skips the contact graph for confirmations.
        push(entity, model::EventType::qso_confirmed, model::Change::confirm(c), {});
    }
}

}  // namespace kelvorn::projection
