// The listener's thread: one poll loop over the listening socket, a stop event and the open
// connections. Every socket is non-blocking, so one slow client never holds up another, and
// close-on-exec, so that no git child inherits the port.
#include "ops/http/listener.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <vector>

namespace shipwarden::http {
namespace {
using frame::Fd;

constexpr int backlog = 128;
constexpr int accepts_per_turn = 64;
// After an answer, how long the unread rest of a request may still be read and dropped,
// so that closing does not reset the connection before the client has read the answer.
constexpr double drain_s = 1;
// When the process is out of file descriptors, how long accepting pauses.
constexpr double accept_pause_s = 0.1;

struct Connection {
    Fd fd;
    double accepted = 0, deadline = 0;
    enum class Phase { reading, writing, draining } phase = Phase::reading;
    RequestReader reader;
    std::string out;
    std::size_t sent = 0;
    std::size_t reserved = 0;  // body bytes taken from the budget
    bool continue_sent = false;
    bool closed = false;
};

class Loop {
public:
    Loop(int socket, int stop, Service& service)
        : socket_(socket), stop_(stop), service_(service) {}

    void run() {
        for (;;) {
            try {
                if (!turn())
                    break;
            } catch (const std::exception&) {
                // Out of memory in the middle of a turn: start again with no connections.
                drop_all();
            }
        }
        drop_all();
    }

private:
    // One poll and what follows it; false once stopped.
    bool turn() {
        double now = steady_now();
        double wake = service_.due();
        for (const auto& c : conns_)
            wake = std::min(wake, c->deadline);
        const bool accepting = now >= accept_paused_until_;
        if (!accepting)
            wake = std::min(wake, accept_paused_until_);
        int timeout = -1;
        if (std::isfinite(wake))
            timeout = static_cast<int>(
                std::clamp(std::ceil((wake - now) * 1000), 0.0, static_cast<double>(INT_MAX)));
        fds_.clear();
        fds_.push_back({stop_, POLLIN, 0});
        fds_.push_back({accepting ? socket_ : -1, POLLIN, 0});
        for (const auto& c : conns_)
            fds_.push_back(
                {c->fd.get(),
                 static_cast<short>(c->phase == Connection::Phase::writing ? POLLOUT : POLLIN), 0});
        if (::poll(fds_.data(), fds_.size(), timeout) < 0) {
            if (errno != EINTR)
                ::poll(nullptr, 0, 10);  // out of memory for the poll: a pause, then again
            return true;
        }
        if (fds_[0].revents != 0)
            return false;
        now = steady_now();
        for (std::size_t i = 0; i < conns_.size(); ++i)
            if (fds_[i + 2].revents != 0)
                serve(*conns_[i], now);
        for (const auto& c : conns_)
            if (!c->closed && c->deadline <= now)
                expire(*c);
        std::erase_if(conns_, [&](const std::unique_ptr<Connection>& c) {
            if (c->closed)
                budget_used_ -= c->reserved;
            return c->closed;
        });
        if (accepting && (fds_[1].revents & POLLIN) != 0)
            accept_some(now);
        service_.tick(now);
        return true;
    }

    void accept_some(double now) {
        for (int i = 0; i < accepts_per_turn; ++i) {
            Fd fd(::accept4(socket_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!fd) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                    accept_paused_until_ = now + accept_pause_s;
                return;  // EAGAIN: none left; anything else: try again next turn
            }
            if (conns_.size() >= max_connections && !make_room())
                continue;  // every connection is busy answering: this one is closed
            auto c = std::make_unique<Connection>();
            c->fd = std::move(fd);
            c->accepted = now;
            c->deadline = now + request_timeout_s;
            conns_.push_back(std::move(c));
        }
    }

    // Drops the oldest connection still waiting for its request; false when there is none.
    bool make_room() {
        Connection* oldest = nullptr;
        for (const auto& c : conns_)
            if (c->phase == Connection::Phase::reading &&
                (oldest == nullptr || c->accepted < oldest->accepted))
                oldest = c.get();
        if (oldest == nullptr)
            return false;
        budget_used_ -= oldest->reserved;
        std::erase_if(conns_,
                      [&](const std::unique_ptr<Connection>& c) { return c.get() == oldest; });
        return true;
    }

    void serve(Connection& c, double now) {
        try {
            switch (c.phase) {
                case Connection::Phase::reading:
                    read(c, now);
                    break;
                case Connection::Phase::writing:
                    write(c, now);
                    break;
                case Connection::Phase::draining:
                    drain(c);
                    break;
            }
        } catch (const std::exception&) {
            c.closed = true;
        }
    }

    void read(Connection& c, double now) {
        for (;;) {
            const ssize_t n = ::recv(c.fd.get(), buffer_, sizeof buffer_, 0);
            if (n == 0) {
                c.closed = true;  // the client gave up before its request was whole
                return;
            }
            if (n < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    c.closed = true;
                return;
            }
            switch (c.reader.feed(std::string_view(buffer_, static_cast<std::size_t>(n)))) {
                case RequestReader::Status::more:
                    break;
                case RequestReader::Status::head_done:
                    if (!body_allowed(c)) {
                        respond(c, json_response(503, "{\"error\": \"busy\"}"), now);
                        return;
                    }
                    if (c.reader.expects_continue() && !c.continue_sent) {
                        c.continue_sent = true;
                        static constexpr char interim[] = "HTTP/1.1 100 Continue\r\n\r\n";
                        // Best effort: a client that misses it sends its body after a pause.
                        (void)::send(c.fd.get(), interim, sizeof interim - 1, MSG_NOSIGNAL);
                    }
                    break;
                case RequestReader::Status::done:
                    if (!body_allowed(c)) {
                        respond(c, json_response(503, "{\"error\": \"busy\"}"), now);
                        return;
                    }
                    respond(c, service_.answer(c.reader.request()), now);
                    return;
                case RequestReader::Status::bad: {
                    const int status = c.reader.error_status();
                    respond(c, json_response(status, "{\"error\": \"bad request\"}"), now);
                    return;
                }
            }
        }
    }

    // Reserves the request's body from the budget shared by all connections.
    bool body_allowed(Connection& c) {
        const std::size_t want = c.reader.body_length();
        if (c.reserved >= want)
            return true;
        if (budget_used_ + want > body_budget)
            return false;
        budget_used_ += want;
        c.reserved = want;
        return true;
    }

    void respond(Connection& c, const Response& r, double now) {
        c.out = serialize(r);
        c.sent = 0;
        c.phase = Connection::Phase::writing;
        write(c, now);
    }

    void write(Connection& c, double now) {
        while (c.sent < c.out.size()) {
            const ssize_t n =
                ::send(c.fd.get(), c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    c.closed = true;
                return;
            }
            c.sent += static_cast<std::size_t>(n);
        }
        c.out.clear();
        c.out.shrink_to_fit();
        ::shutdown(c.fd.get(), SHUT_WR);
        c.phase = Connection::Phase::draining;
        c.deadline = std::min(c.deadline, now + drain_s);
    }

    void drain(Connection& c) {
        for (;;) {
            const ssize_t n = ::recv(c.fd.get(), buffer_, sizeof buffer_, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                c.closed = true;
                return;
            }
            if (n < 0)
                return;
        }
    }

    // The deadline has passed: a request still coming is answered 408, once, without
    // waiting for the client to take it.
    void expire(Connection& c) {
        if (c.phase == Connection::Phase::reading) {
            const std::string out = serialize(json_response(408, "{\"error\": \"timeout\"}"));
            (void)::send(c.fd.get(), out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        c.closed = true;
    }

    void drop_all() {
        conns_.clear();
        budget_used_ = 0;
    }

    int socket_, stop_;
    Service& service_;
    std::vector<std::unique_ptr<Connection>> conns_;
    std::vector<pollfd> fds_;
    std::size_t budget_used_ = 0;
    double accept_paused_until_ = 0;
    char buffer_[16 * 1024];
};

}  // namespace

double steady_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::unique_ptr<Listener> Listener::open(const frame::Address& address, Service& service,
                                         std::string& problem) {
    Fd socket(::socket(address.get()->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int one = 1;
    if (!socket || ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(socket.get(), address.get(), address.length) != 0 ||
        ::listen(socket.get(), backlog) != 0) {
        problem = std::strerror(errno);
        return nullptr;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        problem = std::strerror(errno);
        return nullptr;
    }
    Fd stop(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!stop) {
        problem = std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<Listener>(
        new Listener(std::move(socket), std::move(stop), service,
                     frame::address_text(reinterpret_cast<sockaddr*>(&bound))));
}

Listener::Listener(Fd socket, Fd stop, Service& service, std::string bound)
    : socket_(std::move(socket)),
      stop_(std::move(stop)),
      service_(service),
      bound_(std::move(bound)) {}

Listener::~Listener() {
    const std::uint64_t one = 1;
    while (::write(stop_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
}

bool Listener::start() {
    return thread_.start(1, [this](std::size_t) { run(); }) == 1;
}

void Listener::run() noexcept {
    try {
        Loop(socket_.get(), stop_.get(), service_).run();
    } catch (...) {
        // Not even the loop could be set up: the listener is gone, the watcher goes on.
    }
}

}  // namespace shipwarden::http
