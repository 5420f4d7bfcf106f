// The Secret Service through libsecret's item API. The simple password API is
// not enough: its lookups skip locked items (so a locked entry would look
// absent, and a create would file a second one), and its store replaces.
#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "base/error.hpp"
#include "secure_store/native.hpp"
#include "secure_store/secure_store.hpp"

namespace kelvorn::secure_store {

namespace native {

std::mutex ACCESS;

Entry::Entry(const base::Uuid& id)
    : account_(id.to_string()), attributes_(g_hash_table_new(g_str_hash, g_str_equal)) {
    // The table borrows both texts: SERVICE is static, the account lives here.
    g_hash_table_insert(attributes_, const_cast<char*>("service"), const_cast<char*>(SERVICE.data()));
    g_hash_table_insert(attributes_, const_cast<char*>("account"),
                        const_cast<char*>(account_.c_str()));
}

Entry::~Entry() { g_hash_table_unref(attributes_); }

}  // namespace native

namespace {

static_assert(SERVICE == "org.kelvorn.identity" && SERVICE.data()[SERVICE.size()] == '\0',
              "the service text is handed to C as a string");

// Matching by the two attributes alone (no schema name), so that an entry is
// found however it was filed.
const SecretSchema SCHEMA = {
    "org.kelvorn.Secret",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

struct ErrorFree {
    void operator()(GError* e) const noexcept { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ObjectUnref {
    void operator()(gpointer p) const noexcept { g_object_unref(p); }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct ItemsFree {
    void operator()(GList* l) const noexcept { g_list_free_full(l, g_object_unref); }
};
using Items = std::unique_ptr<GList, ItemsFree>;

struct ListFree {
    void operator()(GList* l) const noexcept { g_list_free(l); }
};
using List = std::unique_ptr<GList, ListFree>;

struct ValueUnref {
    // libsecret keeps secret values in its own wiped memory.
    void operator()(SecretValue* v) const noexcept { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// A failure of the client: its own text stays out of the message.
struct ClientFailure {};

// libsecret keeps one proxy per process, with a session opened on the daemon
// that was running then. After a failure it is dropped, so that a restarted
// daemon is reached afresh by the next operation instead of never again.
void forget_connection() noexcept { secret_service_disconnect(); }

void check(GError* raw) {
    ErrorPtr e(raw);
    if (e) throw ClientFailure{};
}

ObjectPtr<SecretService> connect() {
    GError* e = nullptr;
    // The shared proxy of the process, with a session that encrypts secrets in transit.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &e);
    check(e);
    if (!service) throw ClientFailure{};
    return ObjectPtr<SecretService>(service);
}

// Every item filed under the entry's attributes, locked ones included.
Items find(SecretService* service, const native::Entry& entry) {
    GError* e = nullptr;
    GList* found = secret_service_search_sync(service, &SCHEMA, entry.attributes(),
                                              SECRET_SEARCH_ALL, nullptr, &e);
    Items items(found);
    check(e);
    return items;
}

// Unlocking may ask the desktop to prompt the user; a refused or impossible
// prompt leaves the objects locked, which counts as a failure.
void unlock(SecretService* service, GList* objects) {
    guint locked = 0;
    for (GList* l = objects; l; l = l->next) {
        const bool is_locked = SECRET_IS_ITEM(l->data)
                                   ? secret_item_get_locked(SECRET_ITEM(l->data))
                                   : secret_collection_get_locked(SECRET_COLLECTION(l->data));
        if (is_locked) ++locked;
    }
    if (locked == 0) return;
    GError* e = nullptr;
    GList* unlocked = nullptr;
    const gint count = secret_service_unlock_sync(service, objects, nullptr, &unlocked, &e);
    Items unlocked_objects(unlocked);
    check(e);
    if (count < 0 || static_cast<guint>(count) < g_list_length(objects)) throw ClientFailure{};
}

void unlock_one(SecretService* service, gpointer object) {
    List one(g_list_append(nullptr, object));
    unlock(service, one.get());
}

[[noreturn]] void fail(std::string_view message, std::string_view marker = {}) {
    throw Error(std::string(message), std::string(marker));
}

}  // namespace

base::SecretBuffer SystemSecureStore::read(const base::Uuid& id) {
    std::lock_guard lock(native::ACCESS);
    const native::Entry entry(id);
    try {
        auto service = connect();
        Items items = find(service.get(), entry);
        if (!items) fail(MISSING, MISSING_MARKER);
        auto* item = SECRET_ITEM(items->data);
        unlock_one(service.get(), item);
        GError* e = nullptr;
        const gboolean loaded = secret_item_load_secret_sync(item, nullptr, &e);
        check(e);
        if (!loaded) throw ClientFailure{};
        ValuePtr value(secret_item_get_secret(item));
        if (!value) throw ClientFailure{};
        gsize size = 0;
        const gchar* bytes = secret_value_get(value.get(), &size);
        return base::SecretBuffer(std::string_view(bytes, size));
    } catch (const ClientFailure&) {
        forget_connection();
        fail(UNAVAILABLE, UNAVAILABLE_MARKER);
    }
}

void SystemSecureStore::create(const base::Uuid& id, const base::SecretBuffer& secret) {
    std::lock_guard lock(native::ACCESS);
    const native::Entry entry(id);
    ObjectPtr<SecretService> service;
    ObjectPtr<SecretCollection> collection;
    try {
        service = connect();
        Items items = find(service.get(), entry);
        if (items) {
            // An entry that could be read counts as present. Its secret is never
            // loaded: there is nothing of it to wipe.
            unlock_one(service.get(), items->data);
            fail(ALREADY_EXISTS, EXISTS_MARKER);
        }
        // Where the new entry goes, and that it can be written: a locked store is
        // a failure of the check, not of the write.
        GError* e = nullptr;
        collection.reset(secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT,
                                                          SECRET_COLLECTION_NONE, nullptr, &e));
        check(e);
        if (!collection) throw ClientFailure{};
        unlock_one(service.get(), collection.get());
    } catch (const ClientFailure&) {
        forget_connection();
        fail(UNAVAILABLE, UNAVAILABLE_MARKER);
    }

    ValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                    static_cast<gssize>(secret.size()),
                                    "application/octet-stream"));
    const std::string label = "kelvorn " + entry.account();
    GError* e = nullptr;
    // Without SECRET_ITEM_CREATE_REPLACE: another program racing us past the
    // check leaves two entries rather than silently replacing one.
    ObjectPtr<SecretItem> item(secret_item_create_sync(collection.get(), &SCHEMA,
                                                       entry.attributes(), label.c_str(),
                                                       value.get(), SECRET_ITEM_CREATE_NONE,
                                                       nullptr, &e));
    ErrorPtr error(e);
    if (error || !item) {
        forget_connection();
        fail(CANNOT_SAVE);
    }
}

void SystemSecureStore::remove(const base::Uuid& id) {
    std::lock_guard lock(native::ACCESS);
    const native::Entry entry(id);
    try {
        auto service = connect();
        Items items = find(service.get(), entry);
        for (GList* l = items.get(); l; l = l->next) {
            auto* item = SECRET_ITEM(l->data);
            // A locked item cannot be deleted.
            unlock_one(service.get(), item);
            GError* e = nullptr;
            const gboolean deleted = secret_item_delete_sync(item, nullptr, &e);
            ErrorPtr error(e);
            // Gone in the meantime is as good as deleted.
            if (error && g_error_matches(error.get(), SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT))
                continue;
            if (error || !deleted) throw ClientFailure{};
        }
    } catch (const ClientFailure&) {
        forget_connection();
        fail(CANNOT_REMOVE);
    }
}

}  // namespace kelvorn::secure_store
