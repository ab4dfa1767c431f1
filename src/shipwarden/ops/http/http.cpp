// The HTTP feature's share of the cycle: publishing, starting and stopping the listener.
#include "ops/http/http.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "calls.h"
#include "frame/call.h"
#include "frame/clock.h"
#include "frame/error.h"
#include "frame/secret_file.h"
#include "frame/socket_address.h"
#include "frame/text.h"
#include "ops/http/listener.h"
#include "ops/http/routes.h"

namespace shipwarden::http {
namespace {

// A commit id longer than any git prints is not shown (a rebound query may return anything).
constexpr std::size_t max_head = 128;

std::string head_of(PyObject* head) {
    if (head == nullptr || !PyUnicode_Check(head))
        return {};
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(head, &size);
    if (text == nullptr) {
        PyErr_Clear();  // a head that is no UTF-8 text is shown as unknown
        return {};
    }
    if (static_cast<std::size_t>(size) > max_head)
        return {};
    return {text, static_cast<std::size_t>(size)};
}

template <class... P>
void say(PyObject* g, const P&... pieces) {
    log(g, frame::join(pieces...).get());
}

}  // namespace

Http::Http(const Settings& settings, std::string branch, long long interval)
    : settings_(settings), branch_(std::move(branch)) {
    board_.update([&](Snapshot& s) {
        s.interval = interval;
        s.jitter = settings.jitter;
        s.branch = branch_;
        s.started = frame::wall_clock();
        s.steady_started = steady_now();
    });
}

Http::~Http() {
    listener_.reset();  // the thread ends before what it reads goes
    if (observing_)
        remove_git_observer(this);
}

void Http::start(PyObject* g) {
    const std::optional<frame::Address> address = frame::parse_address(settings_.http);
    if (!address)
        return;  // the setting's reader has said why
    const std::string wanted = frame::address_text(address->get());
    wake_ = frame::Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    std::string problem;
    if (!wake_) {
        problem = std::strerror(errno);
    } else {
        routes_ =
            std::make_unique<Routes>(board_, branch_, settings_.webhook_secret_file, wake_.get());
        listener_ = Listener::open(*address, *routes_, problem);
        if (listener_ && !listener_->start()) {
            problem = "no thread could be started";
            listener_.reset();
        }
    }
    if (!listener_) {
        routes_.reset();
        wake_ = frame::Fd();
        say(g, "HTTP listener not started on ", wanted.c_str(), " (", problem.c_str(),
            "); the watcher runs without it");
        return;
    }
    add_git_observer(this);
    observing_ = true;
    const bool webhook = !settings_.webhook_secret_file.empty();
    say(g, "HTTP listener on ", listener_->bound().c_str(), ": /healthz, /readyz, /metrics",
        webhook ? ", /webhook" : "");
    if (webhook && !frame::read_secret_file(settings_.webhook_secret_file).usable())
        say(g, "Webhook secret file ", fs_str(settings_.webhook_secret_file),
            " holds no usable secret: /webhook answers 404 until it does");
}

bool Http::take_ring() {
    if (!wake_)
        return false;
    std::uint64_t count = 0;
    return ::read(wake_.get(), &count, sizeof count) == sizeof count && count > 0;
}

void Http::git_ran(std::string_view command, double seconds) noexcept {
    const std::size_t step = git_step_index(command);
    board_.update([&](Snapshot& s) { s.git[step].observe(seconds); });
}

void Http::answered(const char* outcome) {
    outcome_ = outcome;
    const double now = frame::wall_clock(), steady = steady_now();
    board_.update([&](Snapshot& s) {
        s.last_success = now;
        s.steady_last_success = steady;
        s.consecutive_failures = 0;
    });
}

void Http::starting(bool rolled_back) {
    const double now = frame::wall_clock(), steady = steady_now();
    board_.update([&](Snapshot& s) {
        s.started = now;
        s.steady_started = steady;
        s.state = "starting";
        s.rollbacks = rolled_back ? 1 : 0;
    });
}

void Http::started(PyObject* local_head) {
    const std::string head = head_of(local_head);
    board_.update([&](Snapshot& s) { s.local_head = head; });
}

void Http::waiting() {
    board_.update([&](Snapshot& s) { s.state = outcome_; });
}

void Http::checking() {
    const double now = frame::wall_clock(), steady = steady_now();
    board_.update([&](Snapshot& s) {
        s.last_check = now;
        s.steady_last_check = steady;
        s.state = "checking";
        ++s.checks;
    });
}

void Http::up_to_date(PyObject* head) {
    answered("waiting");
    const std::string h = head_of(head);
    board_.update([&](Snapshot& s) { s.local_head = s.remote_head = h; });
}

void Http::new_commits(PyObject* local_head, PyObject* remote_head) {
    const std::string local = head_of(local_head), remote = head_of(remote_head);
    board_.update([&](Snapshot& s) {
        s.local_head = local;
        s.remote_head = remote;
    });
}

void Http::held_back() {
    answered("held_back");
    board_.update([](Snapshot& s) { ++s.held_back; });
}

void Http::refused() {
    board_.update([](Snapshot& s) { ++s.refused; });
}

void Http::updating() {
    board_.update([](Snapshot& s) { s.state = "updating"; });
}

void Http::updated(PyObject* to_head, bool restart) {
    answered("waiting");
    const std::string head = head_of(to_head);
    board_.update([&](Snapshot& s) {
        s.local_head = head;
        ++s.updates;
        if (restart) {
            ++s.restarts;
            s.state = "restarting";
        }
    });
}

void Http::failed(Step step) {
    outcome_ = "failing";
    board_.update([&](Snapshot& s) {
        ++s.consecutive_failures;
        ++s.failures[static_cast<std::size_t>(step)];
    });
}

void Http::application(const std::string& head) {
    board_.update([&](Snapshot& s) { s.application_head = head; });
}

void Http::restarting() {
    board_.update([](Snapshot& s) {
        ++s.restarts;
        s.state = "restarting";
    });
}

void Http::stopped() {
    board_.update([](Snapshot& s) { s.state = "stopped"; });
}

}  // namespace shipwarden::http
