// The listening socket and its thread. The thread never takes the GIL: it answers every
// request through a Service from state that the watch loop published. Bounded in every way a
// client can push: at most max_connections open (when full, the oldest connection still
// waiting for its request is dropped for a new one), each with one deadline for its whole
// request and answer, and at most body_budget bytes of request bodies held at once.
#pragma once

#include <memory>
#include <string>

#include "frame/posix_handles.h"
#include "frame/socket_address.h"
#include "frame/threads.h"
#include "ops/http/request.h"
#include "ops/http/response.h"

namespace shipwarden::http {

inline constexpr std::size_t max_connections = 64;
inline constexpr double request_timeout_s = 10;
inline constexpr std::size_t body_budget = 4 * body_limit;

class Service {
public:
    virtual ~Service() = default;
    // Runs on the listener's thread, without the GIL.
    virtual Response answer(const Request& request) = 0;
    // When tick wants to run next (steady seconds), or infinity.
    virtual double due() const = 0;
    virtual void tick(double now) = 0;
};

// Steady seconds, for deadlines.
double steady_now();

class Listener {
public:
    // Binds and listens on `address`; nothing, with `problem` set, when that fails.
    static std::unique_ptr<Listener> open(const frame::Address& address, Service& service,
                                          std::string& problem);
    ~Listener();  // stops the thread and closes every connection
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // The address actually bound (the port the system chose for port 0).
    const std::string& bound() const { return bound_; }
    // Starts the thread; false when the system gave none.
    bool start();

private:
    Listener(frame::Fd socket, frame::Fd stop, Service& service, std::string bound);
    void run() noexcept;

    frame::Fd socket_, stop_;
    Service& service_;
    std::string bound_;
    frame::ThreadGroup thread_;
};

}  // namespace shipwarden::http
