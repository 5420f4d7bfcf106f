#pragma once
// Peer messages of 8 MiB built to cost their decoder many times their text:
// the shapes the peer wire's memory bound is checked against, by the network
// suite and by bench_peer_wire.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "store/bundle.hpp"

namespace kelvorn::hostile {

inline constexpr std::size_t MESSAGE_SIZE = 8 * 1024 * 1024;

struct Shape {
    std::string name;
    std::string text;
    // Empty when the message decodes; else a text its refusal holds.
    std::string refusal;
    // For a message that decodes: the most its decoder may hold, in times its
    // text.
    double most = 2;
};

// `head`, then item(0), item(1) … as many as fit in MESSAGE_SIZE with
// `tail`, without the last item's comma.
template <class Item>
std::string filled_by(std::string head, Item&& item, std::string_view tail) {
    std::string text = std::move(head);
    text.reserve(MESSAGE_SIZE);
    for (std::size_t i = 0;; ++i) {
        const std::string next = item(i);
        if (text.size() + next.size() + tail.size() > MESSAGE_SIZE) break;
        text += next;
    }
    if (text.back() == ',') text.pop_back();
    return text + std::string(tail);
}
inline std::string filled(std::string head, std::string_view item, std::string_view tail) {
    return filled_by(std::move(head), [&](std::size_t) { return std::string(item); }, tail);
}

// A signed event in its envelope with `payload` as its change; nothing is
// checked by the reader but the shape.
inline std::string event(std::string_view payload) {
    const std::string uuid = "\"00000000-0000-4000-8000-000000000000\"";
    return R"({"body":{"format":"kelvorn.event/1","event_id":)" + uuid + ",\"collection_id\":" + uuid +
           ",\"device_id\":" + uuid + ",\"sequence\":0,\"timestamp\":\"\",\"entity_id\":" + uuid +
           R"(,"event_type":"qso.created","payload":)" + std::string(payload) +
           R"(,"previous_event_hash":null,"parents":[]},"signer":"","signature":""})";
}

// The shortest text of a signed event: positional forms, 32-digit UUIDs,
// empty strings, the shortest type and change.
inline const std::string LEAST_EVENT =
    R"([["",")" + std::string(32, '0') + R"(",")" + std::string(32, '0') + R"(",")" + std::string(32, '0') +
    R"(",0,"",")" + std::string(32, '0') + R"(","qso.purged",["purge",[]],"",[]],"",""])";

inline const std::string LEAST_ERASED = R"(["",")" + std::string(32, '0') + R"(",")" + std::string(32, '0') +
                                        R"(",0,")" + std::string(32, '0') + R"(","",[],"put"])";
inline constexpr std::string_view PARENTS = R"("parents":[)";

inline constexpr std::string_view QSO_HEAD =
    R"({"station_callsign":"A","call":"B","operator":"A","start_utc":"","band":"","mode":"")";
inline constexpr std::string_view DELTA_HEAD = R"({"type":"delta","bundle":{"grants":[],"revocations":[],"packs":[],"events":[)";
inline constexpr std::string_view DELTA_TAIL = R"(]},"more":false})";
inline constexpr std::string_view REFERENCE = R"({"program":"P","code":"C","side":"local"},)";

// One delta whose single event is cut where the filler goes: `before` the
// filler, `after` it.
template <class Item>
std::string one_event_delta(std::string_view before, Item&& item, std::string_view after) {
    const std::string whole = event(std::string(before) + "\x01" + std::string(after));
    const std::size_t cut = whole.find('\x01');
    return filled_by(std::string(DELTA_HEAD) + whole.substr(0, cut), item, whole.substr(cut + 1) + std::string(DELTA_TAIL));
}

inline std::vector<Shape> bundle_list_shapes();

inline std::vector<Shape> shapes() {
    std::vector<Shape> out;
    out.push_back({"one QSO's fields map", one_event_delta(R"({"kind":"put","qso":)" + std::string(QSO_HEAD) + R"(,"fields":{)",
                                                           [](std::size_t i) { return "\"F" + std::to_string(i) + "\":\"\","; }, "}}}"),
                   "too many extra fields"});
    out.push_back({"one QSO's references",
                   one_event_delta(R"({"kind":"put","qso":)" + std::string(QSO_HEAD) + R"(,"references":[)",
                                   [](std::size_t) { return std::string(REFERENCE); }, "]}}"),
                   "QSO exceeds limits"});
    // Content before its tag is set aside, never built into a tree.
    out.push_back({"one QSO's fields map before its kind",
                   one_event_delta(R"({"qso":)" + std::string(QSO_HEAD) + R"(,"fields":{)",
                                   [](std::size_t i) { return "\"F" + std::to_string(i) + "\":\"\","; }, R"(}},"kind":"put"})"),
                   "too many extra fields"});
    out.push_back({"a delete's content of [0,0,...]",
                   one_event_delta(R"({"kind":"delete","qso":[)", [](std::size_t) { return std::string("0,"); }, "]}"),
                   "expected null, as `delete` carries no content"});
    {
        const std::string whole = event(R"({"kind":"delete"})");
        const std::size_t cut = whole.find(PARENTS) + PARENTS.size();
        out.push_back({"one event's parents",
                       filled_by(std::string(DELTA_HEAD) + whole.substr(0, cut), [](std::size_t) { return std::string(R"("",)"); },
                                 whole.substr(cut) + std::string(DELTA_TAIL)),
                       "invalid event limits"});
    }
    out.push_back({"one confirmation's fields",
                   one_event_delta(R"({"kind":"confirm","qso":{"channel":"card_rcvd","fields":{)",
                                   [](std::size_t i) { return "\"F" + std::to_string(i) + "\":\"\","; }, "}}}"),
                   "invalid confirmation field"});
    out.push_back({"one confirmation's replacements",
                   one_event_delta(R"({"kind":"confirm","qso":{"channel":"card_rcvd","fields":{},"replaces":[)",
                                   [](std::size_t) { return std::string(R"("",)"); }, "]}}"),
                   "invalid confirmation replacement"});
    out.push_back({"one purge's erased events",
                   one_event_delta(R"({"kind":"purge","qso":[)", [](std::size_t) { return LEAST_ERASED + ","; }, "]}"),
                   "invalid purge"});
    out.push_back({"minimal events", filled(std::string(DELTA_HEAD), event(R"({"kind":"delete"})") + ",", DELTA_TAIL), ""});
    out.push_back({"minimal events in the positional form", filled(std::string(DELTA_HEAD), LEAST_EVENT + ",", DELTA_TAIL), ""});
    std::string refs;
    for (int i = 0; i < 32; ++i) refs += REFERENCE;
    refs.pop_back();
    out.push_back({"events of 32 references each",
                   filled(std::string(DELTA_HEAD),
                          event(R"({"kind":"put","qso":)" + std::string(QSO_HEAD) + R"(,"references":[)" + refs + "]}}") + ",",
                          DELTA_TAIL),
                   ""});
    std::string replaces;
    for (int i = 0; i < 16; ++i) replaces += R"("",)";
    replaces.pop_back();
    out.push_back({"confirmations of 16 replacements each",
                   filled(std::string(DELTA_HEAD),
                          event(R"({"kind":"confirm","qso":{"channel":"card_rcvd","fields":{},"replaces":[)" + replaces + "]}}") + ",",
                          DELTA_TAIL),
                   "", 3});
    // Many small items in each event: a parent or a reference costs its
    // decoder a few bytes beside its text, an extra field the same.
    std::string parents;
    for (int i = 0; i < 64; ++i) parents += R"("",)";
    parents.pop_back();
    std::string with_parents = event(R"({"kind":"delete"})");
    with_parents.insert(with_parents.find(PARENTS) + PARENTS.size(), parents);
    out.push_back({"events of 64 parents each", filled(std::string(DELTA_HEAD), with_parents + ",", DELTA_TAIL), ""});
    std::string positional_refs;
    for (int i = 0; i < 32; ++i) positional_refs += R"(["","","local"],)";
    positional_refs.pop_back();
    std::string positional = LEAST_EVENT;
    positional.replace(positional.find(R"(["purge",[]])"), 12,
                       R"(["put",["","","","",null,"","","",null,"","","","",[)" + positional_refs + "]]]");
    out.push_back(
        {"events of 32 positional references each", filled(std::string(DELTA_HEAD), positional + ",", DELTA_TAIL), ""});
    std::string fields;
    for (int i = 0; i < 128; ++i) fields += "\"F" + std::to_string(i) + "\":\"\",";
    fields.pop_back();
    out.push_back({"contacts of 128 extra fields each",
                   filled(std::string(DELTA_HEAD),
                          event(R"({"kind":"put","qso":)" + std::string(QSO_HEAD) + R"(,"fields":{)" + fields + "}}}") + ",",
                          DELTA_TAIL),
                   ""});
    for (Shape& shape : bundle_list_shapes()) out.push_back(std::move(shape));
    // Room for a list is reserved only once its first record has read.
    out.push_back({"a bundle's grants of [0,0,...]",
                   filled(R"({"type":"delta","bundle":{"revocations":[],"packs":[],"events":[],"grants":[)", "0,", DELTA_TAIL),
                   "invalid type: integer `0`"});
    return out;
}

// Every other list a delta's bundle carries, each filled with the written
// form of its default record: the readers judge shape only, so it reads.
template <class T>
Shape bundle_list_shape(std::string_view key, const T& element) {
    std::string head = R"({"type":"delta","bundle":{)";
    for (const std::string_view required : {"grants", "revocations", "packs", "events"})
        if (required != key) head += "\"" + std::string(required) + "\":[],";
    head += "\"" + std::string(key) + "\":[";
    return {"a bundle's " + std::string(key) + " of default records", filled(head, json::compact(element) + ",", DELTA_TAIL), ""};
}

inline Shape refused_with(Shape shape, std::string refusal) {
    shape.refusal = std::move(refusal);
    return shape;
}

template <class List>
typename List::value_type default_element(const List&) {
    return {};
}

inline std::vector<Shape> bundle_list_shapes() {
    const store::Bundle b;
    auto one = [](const auto& list) { return default_element(list); };
    return {
        bundle_list_shape("grants", one(b.grants)),
        bundle_list_shape("revocations", one(b.revocations)),
        bundle_list_shape("links", one(b.links)),
        bundle_list_shape("presets", one(b.presets)),
        bundle_list_shape("settings", one(b.settings)),
        bundle_list_shape("routes", one(b.routes)),
        bundle_list_shape("claims", one(b.claims)),
        bundle_list_shape("peer_claims", one(b.peer_claims)),
        bundle_list_shape("proofs", one(b.proofs)),
        // A collection holds at most 64 rule packs, each many times its text
        // in memory: more are refused as they are read.
        refused_with(bundle_list_shape("packs", one(b.packs)), "bundle too large"),
    };
}

}  // namespace kelvorn::hostile
