#pragma once
// The records that say who belongs to a collection and what its members share.
// Grants and revocations travel signed by the collection authority, settings and
// routes signed by the device that wrote them; devices and contexts travel bare.
//
// Reading checks shape only. Key texts, names, timestamps and addresses are judged
// where they are used, so that a stored or received record can always be read
// back before it is judged. Every writer writes every member: the bytes are signed,
// and a member left out would be a different record to a peer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.hpp"
#include "json/input.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace kelvorn::model {

struct Device {
    base::Uuid id;
    std::string name;           // the name given when the identity was made; renames are settings
    std::string signing_key;    // Ed25519 public key as hex text
    std::string transport_key;  // X25519 public key of the peer channel as hex text

    static Device read(json::Input& in);
    void write(json::Writer& w) const;

    static Device from_text(std::string_view text);
    static Device from_bytes(std::string_view bytes);
    static Device from_content(const json::Value& content);

    friend bool operator==(const Device&, const Device&) = default;
};

struct Grant {
    base::Uuid collection;
    Device device;

    static Grant read(json::Input& in);
    void write(json::Writer& w) const;

    static Grant from_text(std::string_view text);
    static Grant from_bytes(std::string_view bytes);
    static Grant from_content(const json::Value& content);

    friend bool operator==(const Grant&, const Grant&) = default;
};

struct Context {
    base::Uuid collection;
    std::string authority;  // Ed25519 public key as hex text; compared byte for byte

    static Context read(json::Input& in);
    void write(json::Writer& w) const;

    // A context lives in a meta row and inside messages and tickets, never in a
    // file of bytes, so there is no bytes reader. The text must hold nothing but
    // blanks after the record.
    static Context from_text(std::string_view text);
    static Context from_content(const json::Value& content);

    friend bool operator==(const Context&, const Context&) = default;
};

struct Revocation {
    base::Uuid collection;
    base::Uuid device;
    std::uint64_t through_sequence = 0;       // 0: the device had written no event
    std::optional<std::string> through_hash;  // absent exactly when through_sequence is 0

    static Revocation read(json::Input& in);
    void write(json::Writer& w) const;

    static Revocation from_text(std::string_view text);
    static Revocation from_bytes(std::string_view bytes);
    static Revocation from_content(const json::Value& content);

    friend bool operator==(const Revocation&, const Revocation&) = default;
};

struct SettingRecord {
    base::Uuid collection;
    std::string key;
    base::Uuid device;
    std::string updated_at;
    std::string value;

    static SettingRecord read(json::Input& in);
    void write(json::Writer& w) const;

    static SettingRecord from_text(std::string_view text);
    static SettingRecord from_bytes(std::string_view bytes);
    static SettingRecord from_content(const json::Value& content);

    // Throws kelvorn::Error with the message of the first rule broken (rules.cpp).
    void validate() const;

    friend bool operator==(const SettingRecord&, const SettingRecord&) = default;
};

struct RouteRecord {
    base::Uuid collection;
    base::Uuid device;
    std::string updated_at;
    std::string address;

    static RouteRecord read(json::Input& in);
    void write(json::Writer& w) const;

    static RouteRecord from_text(std::string_view text);
    static RouteRecord from_bytes(std::string_view bytes);
    static RouteRecord from_content(const json::Value& content);

    // Throws kelvorn::Error with the message of the first rule broken (rules.cpp).
    void validate() const;

    friend bool operator==(const RouteRecord&, const RouteRecord&) = default;
};

// Members of the front end's views that carry a device or a context. The key is
// always written, with null for no record, so the page never has to tell a
// missing member from an empty one.
void write_member(json::Writer& w, std::string_view key, const Device& device);
void write_member(json::Writer& w, std::string_view key, const std::optional<Device>& device);
void write_member(json::Writer& w, std::string_view key, const std::optional<Context>& context);

}  // namespace kelvorn::model
