#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/publish.h>

#include <cstdio>
#include <mutex>

#include "base/error.hpp"
#include "pairing_bonjour/pairing_bonjour.hpp"

namespace kelvorn::pairing_bonjour {

std::string cut_name(std::string_view name) {
    std::size_t n = std::min(name.size(), MAX_NAME);
    while (n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    return std::string(name.substr(0, n));
}

Description describe(const base::Uuid& device, std::string_view name, std::uint16_t port) {
    Description d;
    d.instance = device.to_string();
    d.host_name = "kelvorn-" + d.instance + ".local.";
    d.full_name = d.instance + "." + std::string(SERVICE_TYPE);
    d.port = port;
    d.txt = {"v=1", "name=" + cut_name(name)};
    return d;
}

void Events::push(Event e) {
    std::lock_guard lock(mutex_);
    queue_.push_back(e);
}

bool Events::take_error() {
    std::lock_guard lock(mutex_);
    while (!queue_.empty()) {
        const Event e = queue_.front();
        queue_.pop_front();
        if (e == Event::error) return true;
    }
    return false;
}

namespace {

// avahi-core writes its notices to stderr unless told otherwise: warnings and
// errors go there with the program's prefix, the rest is dropped.
void log_line(AvahiLogLevel level, const char* text) {
    if (level <= AVAHI_LOG_WARN) std::fprintf(stderr, "kelvorn: %s\n", text);
}

void quiet_logging() {
    static std::once_flag once;
    std::call_once(once, [] { avahi_set_log_function(log_line); });
}

Error avahi_error(int code) { return Error(avahi_strerror(code)); }

// The callbacks run on the responder's thread with its lock held: they only
// queue, under the queue's own mutex.
void on_server(AvahiServer*, AvahiServerState state, void* userdata) {
    auto* events = static_cast<Events*>(userdata);
    switch (state) {
    case AVAHI_SERVER_REGISTERING: events->push(Event::registering); break;
    case AVAHI_SERVER_RUNNING: events->push(Event::running); break;
    case AVAHI_SERVER_COLLISION:
    case AVAHI_SERVER_FAILURE: events->push(Event::error); break;
    default: break;
    }
}

void on_group(AvahiServer*, AvahiSEntryGroup*, AvahiEntryGroupState state, void* userdata) {
    auto* events = static_cast<Events*>(userdata);
    switch (state) {
    case AVAHI_ENTRY_GROUP_REGISTERING: events->push(Event::registering); break;
    case AVAHI_ENTRY_GROUP_ESTABLISHED: events->push(Event::established); break;
    case AVAHI_ENTRY_GROUP_COLLISION:
    case AVAHI_ENTRY_GROUP_FAILURE: events->push(Event::error); break;
    default: break;
    }
}

// The service type as avahi takes it: without the domain.
std::string bare_type(std::string_view type) {
    constexpr std::string_view local = ".local.";
    if (type.ends_with(local)) type.remove_suffix(local.size());
    return std::string(type);
}

}  // namespace

struct Advertisement::State {
    std::string full_name;
    AvahiThreadedPoll* poll = nullptr;
    AvahiServer* server = nullptr;
    AvahiSEntryGroup* group = nullptr;
    Events events;

    // Under the poll's lock the group goes first (its goodbyes leave at once),
    // then the server; the thread is stopped and freed afterwards.
    ~State() {
        if (!poll) return;
        avahi_threaded_poll_lock(poll);
        if (group) avahi_s_entry_group_free(group);
        if (server) avahi_server_free(server);
        avahi_threaded_poll_unlock(poll);
        if (running) avahi_threaded_poll_stop(poll);
        avahi_threaded_poll_free(poll);
    }
    bool running = false;
};

Advertisement::Advertisement(std::unique_ptr<State> state) : state_(std::move(state)) {}
Advertisement::Advertisement(Advertisement&&) noexcept = default;
Advertisement& Advertisement::operator=(Advertisement&&) noexcept = default;
Advertisement::~Advertisement() = default;

Advertisement Advertisement::start(const base::Uuid& device, std::string_view name, std::uint16_t port) {
    return start_as(SERVICE_TYPE, device, name, port);
}

Advertisement Advertisement::start_as(std::string_view service_type, const base::Uuid& device,
                                      std::string_view name, std::uint16_t port) {
    quiet_logging();
    const Description d = describe(device, name, port);
    auto state = std::make_unique<State>();
    state->full_name = d.instance + "." + std::string(service_type);

    // The entries as exact bytes. Each add puts its entry at the head of the
    // list, and the record is written from the last entry to the head, so
    // adding in order keeps the order.
    AvahiStringList* txt = nullptr;
    for (const std::string& entry : d.txt)
        txt = avahi_string_list_add_arbitrary(txt, reinterpret_cast<const std::uint8_t*>(entry.data()), entry.size());
    struct FreeList {
        AvahiStringList* l;
        ~FreeList() { avahi_string_list_free(l); }
    } free_txt{txt};

    state->poll = avahi_threaded_poll_new();
    if (!state->poll) throw avahi_error(AVAHI_ERR_NO_MEMORY);

    AvahiServerConfig config;
    avahi_server_config_init(&config);
    // The host name without ".local": the server adds its domain.
    const std::string host = "kelvorn-" + d.instance;
    avahi_free(config.host_name);
    config.host_name = avahi_strdup(host.c_str());
    config.publish_workstation = 0;
    config.publish_hinfo = 0;
    struct FreeConfig {
        AvahiServerConfig* c;
        ~FreeConfig() { avahi_server_config_free(c); }
    } free_config{&config};

    // Registered at once, before the server runs: the group is established
    // once it does. All of it is set up before the responder's thread starts:
    // a watch made while that thread sits in poll() would be dispatched
    // before it is polled, which avahi refuses with an assertion. A failure
    // frees everything in the state's destructor.
    avahi_threaded_poll_lock(state->poll);
    int error = 0;
    state->server =
        avahi_server_new(avahi_threaded_poll_get(state->poll), &config, on_server, &state->events, &error);
    if (state->server) state->group = avahi_s_entry_group_new(state->server, on_group, &state->events);
    if (state->server && !state->group) error = avahi_server_errno(state->server);
    if (state->group) {
        error = avahi_server_add_service_strlst(state->server, state->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                AvahiPublishFlags(0), d.instance.c_str(),
                                                bare_type(service_type).c_str(), nullptr, nullptr, d.port, txt);
        if (error >= 0) error = avahi_s_entry_group_commit(state->group);
    }
    avahi_threaded_poll_unlock(state->poll);
    if (error < 0 || !state->group) throw avahi_error(error < 0 ? error : AVAHI_ERR_FAILURE);
    if (avahi_threaded_poll_start(state->poll) < 0) throw avahi_error(AVAHI_ERR_FAILURE);
    state->running = true;
    return Advertisement(std::move(state));
}

bool Advertisement::failed() { return state_ && state_->events.take_error(); }

const std::string& Advertisement::full_name() const noexcept { return state_->full_name; }

}  // namespace kelvorn::pairing_bonjour
