// The HTTP feature's share of the cycle: its counters, starting and stopping the listener.
#include "ops/http/http.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "calls.h"
#include "frame/call.h"
#include "frame/error.h"
#include "frame/secret_file.h"
#include "frame/socket_address.h"
#include "frame/text.h"
#include "git/commands.h"
#include "ops/http/listener.h"
#include "ops/http/routes.h"

namespace shipwarden::http {
namespace {

// The git steps the histograms are kept for: the commands of git/commands.h, then "other".
std::vector<std::string_view> git_steps() {
    std::vector<std::string_view> steps;
    for (const frame::Name* command : git::commands)
        steps.emplace_back(command->text());
    // Kept last on purpose: git_ran takes the final index as its fallback, so a new step must go
    // in before this one.
    steps.emplace_back("other");
    return steps;
}

}  // namespace

Http::Http(const Settings& settings, std::string branch, const status::Published& published)
    : settings_(settings), branch_(std::move(branch)), published_(published), board_(git_steps()) {}

Http::~Http() {
    listener_.reset();  // the thread ends before what it reads goes
    // Registration happens only at the end of a successful start, so an object that never got its
    // listener has nothing to remove.
    if (observing_)
        remove_git_observer(this);
}

void Http::start(PyObject* g) {
    const std::optional<frame::Address> address = frame::parse_address(settings_.http);
    if (!address)
        return;  // the setting's reader has said why
    const std::string wanted = frame::address_text(address->get());
    // Non-blocking, so that take_ring returns at once when nothing has rung instead of stalling
    // the loop.
    wake_ = frame::Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    std::string problem;
    if (!wake_) {
        problem = std::strerror(errno);
    } else {
        // Built before the listener, which keeps a reference to the routes and answers from them
        // on its own thread.
        routes_ = std::make_unique<Routes>(board_, published_, branch_,
                                           settings_.webhook_secret_file, wake_.get());
        listener_ = Listener::open(*address, *routes_, problem);
        if (listener_ && !listener_->start()) {
            problem = "no thread could be started";
            listener_.reset();
        }
    }
    // Undo in reverse order of building. Emptying wake_ also makes wake_fd() report no doorbell
    // and take_ring() answer false.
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
    // bound() is the address read back from the socket, so a setting with port 0 is logged with
    // the port the system chose.
    say(g, "HTTP listener on ", listener_->bound().c_str(), ": /healthz, /readyz, /metrics",
        webhook ? ", /webhook" : "");
    if (webhook && !frame::read_secret_file(settings_.webhook_secret_file).usable())
        say(g, "Webhook secret file ", fs_str(settings_.webhook_secret_file),
            " holds no usable secret: /webhook answers 404 until it does");
}

bool Http::take_ring() {
    if (!wake_)
        return false;
    // Reading an eventfd returns its count and resets it to zero, so three rings before one read
    // give a count of 3 and a single true. With no ring the read fails and the result is false.
    std::uint64_t count = 0;
    return ::read(wake_.get(), &count, sizeof count) == sizeof count && count > 0;
}

void Http::git_ran(std::string_view command, double seconds) noexcept {
    const std::vector<std::string_view>& steps = board_.git_steps();
    std::size_t step = steps.size() - 1;  // "other"
    // Stops short of the last entry, so an unlisted command keeps the fallback index.
    for (std::size_t i = 0; i + 1 < steps.size(); ++i)
        if (command == steps[i]) {
            step = i;
            break;
        }
    board_.update([&](Counters& c) { c.git[step].observe(seconds); });
}

void Http::starting(bool rolled_back) {
    board_.update([&](Counters& c) { c.rollbacks = rolled_back ? 1 : 0; });
}

void Http::checking() {
    board_.update([](Counters& c) { ++c.checks; });
}

void Http::held_back() {
    board_.update([](Counters& c) { ++c.held_back; });
}

void Http::refused() {
    board_.update([](Counters& c) { ++c.refused; });
}

void Http::updated(bool restart) {
    board_.update([&](Counters& c) {
        // The flag adds 1 or 0: one update with a restart and one without leave updates at 2 and
        // restarts at 1.
        ++c.updates;
        c.restarts += restart;
    });
}

void Http::restarting() {
    board_.update([](Counters& c) { ++c.restarts; });
}

void Http::failed(Step step, FailureReason reason) {
    board_.update([&](Counters& c) {
        // The enum value is the index, so Step must keep the order of failure_steps: Step::reset
        // is 2, the slot labelled "reset". Both arrays change under one lock, so a copy never
        // shows a failure without its reason.
        ++c.failures[static_cast<std::size_t>(step)];
        ++c.failure_reasons[static_cast<std::size_t>(reason)];
    });
}

}  // namespace shipwarden::http
