// The runner: starting, waiting for and ending the watcher's children.
#include "git/runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "frame/call.h"
#include "frame/error.h"
#include "frame/gil.h"
#include "frame/posix_handles.h"
#include "frame/text.h"
#include "git/commands.h"
#include "git/run_observer.h"
#include "git/secrets.h"
#include "names.h"
#include "settings.h"

namespace shipwarden {
namespace {
using frame::Ref;

double monotonic() noexcept {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void pause_for(double seconds) noexcept {
    timespec t{};
    t.tv_sec = static_cast<time_t>(seconds);
    t.tv_nsec = static_cast<long>((seconds - static_cast<double>(t.tv_sec)) * 1e9);
    nanosleep(&t, nullptr);
}

long long pid_of(PyObject* proc) {
    Ref pid = frame::getattr(proc, n::pid);
    if (!PyLong_Check(pid.get()))
        return 0;  // a stand-in child: nothing to signal
    int overflow = 0;
    const long long id = PyLong_AsLongLongAndOverflow(pid.get(), &overflow);
    if (id == -1 && PyErr_Occurred())
        frame::raise_pending();
    return overflow != 0 ? 0 : id;
}

bool is_zero(PyObject* rc) {
    Ref zero = frame::from_long(0);
    return frame::check_status(PyObject_RichCompareBool(rc, zero.get(), Py_EQ)) == 1;
}

Ref start_piped(PyObject* subprocess, const Piped& l) {
    Ref popen = frame::getattr(subprocess, n::Popen);
    Ref devnull = frame::getattr(subprocess, n::DEVNULL);
    Ref pipe = frame::getattr(subprocess, n::PIPE);
    Ref own_group = frame::from_long(0);
    PyObject* stdin_value = l.input != nullptr ? pipe.get() : devnull.get();
    PyObject* names[7] = {n::cwd, n::stdin_, n::stdout_, n::stderr_};
    PyObject* values[7] = {l.cwd, stdin_value, pipe.get(), pipe.get()};
    Py_ssize_t count = 4;
    if (l.text) {
        names[count] = n::text;
        values[count++] = Py_True;
    }
    names[count] = n::process_group;
    values[count++] = own_group.get();
    if (l.env != nullptr) {
        names[count] = n::env;
        values[count++] = l.env;
    }
    Ref kwnames = frame::check(PyTuple_New(count));
    for (Py_ssize_t i = 0; i < count; ++i)
        PyTuple_SET_ITEM(kwnames.get(), i, Py_NewRef(names[i]));
    PyObject* stack[2 + std::size(values)] = {nullptr, l.argv};
    for (Py_ssize_t i = 0; i < count; ++i)
        stack[2 + i] = values[i];
    return frame::check(PyObject_Vectorcall(popen.get(), stack + 1,
                                            1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
}

Ref communicate(PyObject* proc, const Piped& l) {
    Ref method = frame::getattr(proc, n::communicate);
    if (l.input == nullptr) {
        Ref kwnames = frame::check(PyTuple_Pack(1, n::timeout.get()));
        return frame::call_kw(method.get(), {}, kwnames.get(), {l.timeout});
    }
    Ref kwnames = frame::check(PyTuple_Pack(2, n::input.get(), n::timeout.get()));
    return frame::call_kw(method.get(), {}, kwnames.get(), {l.input, l.timeout});
}

// What a failed communicate leaves: the child's group (git and every helper it started, the
// https transport among them) is killed while the child is unreaped, the child is reaped and
// its pipes closed. A child that communicate has reaped already (its output did not decode)
// keeps its group unsignalled: that pid may be another process's by now.
void end_group(const Child& child, PyObject* proc, bool has_stdin) {
    child.signal_group(SIGKILL);
    frame::call_method(proc, n::wait);
    for (PyObject* name : {n::stdin_.get(), n::stdout_.get(), n::stderr_.get()}) {
        if (name == n::stdin_.get() && !has_stdin)
            continue;
        Ref stream = frame::getattr(proc, name);
        if (stream.get() != Py_None)
            frame::call_method(stream.get(), n::close);
    }
}

// The watcher as child subreaper while the verify command runs, so that what the command
// leaves behind (a daemon that left its session) comes back to it instead of to init.
class Subreaper {
public:
    Subreaper() noexcept {
        int was = 0;
        if (prctl(PR_GET_CHILD_SUBREAPER, &was) == 0)
            was_ = was != 0;
        if (!was_)
            set_ = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    }
    ~Subreaper() {
        if (set_)
            prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
    Subreaper(const Subreaper&) = delete;
    Subreaper& operator=(const Subreaper&) = delete;

private:
    bool was_ = false;
    bool set_ = false;
};

bool read_small_file(const std::string& path, std::string& out) {
    frame::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return false;
    out.clear();
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        out.append(buffer, static_cast<std::size_t>(n));
        if (out.size() > (1u << 20))
            return true;
    }
}

void add_pids(std::string_view text, std::vector<pid_t>& out) {
    long long v = -1;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            v = (v < 0 ? 0 : v * 10) + (c - '0');
            if (v > 0x7fffffff)
                v = -1;
        } else {
            if (v > 0)
                out.push_back(static_cast<pid_t>(v));
            v = -1;
        }
    }
    if (v > 0)
        out.push_back(static_cast<pid_t>(v));
}

// This process's children: from each thread's children list, or, where the kernel does not
// keep those, from every process's parent in /proc.
std::vector<pid_t> own_children() {
    std::vector<pid_t> out;
    frame::DirHandle tasks(opendir("/proc/self/task"));
    bool listed = static_cast<bool>(tasks);
    while (listed) {
        dirent* e = readdir(tasks.get());
        if (e == nullptr)
            break;
        if (e->d_name[0] == '.')
            continue;
        std::string text;
        if (!read_small_file(std::string("/proc/self/task/") + e->d_name + "/children", text)) {
            listed = errno == ESRCH;  // a thread that ended meanwhile
            continue;
        }
        add_pids(text, out);
    }
    if (listed)
        return out;
    out.clear();
    frame::DirHandle proc(opendir("/proc"));
    if (!proc)
        return out;
    const pid_t self = getpid();
    while (dirent* e = readdir(proc.get())) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9')
            continue;
        std::string stat;
        if (!read_small_file(std::string("/proc/") + e->d_name + "/stat", stat))
            continue;
        // The command name may hold blanks and parentheses; the fields after it do not.
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        long long parent = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %lld", &state, &parent) == 2 &&
            parent == self) {
            std::vector<pid_t> one;
            add_pids(e->d_name, one);
            out.insert(out.end(), one.begin(), one.end());
        }
    }
    return out;
}

// The group and session of process `pid` (a zombie keeps both), or false when it is gone.
bool group_and_session(pid_t pid, long long& group, long long& session) {
    std::string stat;
    if (!read_small_file("/proc/" + std::to_string(pid) + "/stat", stat))
        return false;
    const std::size_t close = stat.rfind(')');
    char state = 0;
    long long parent = 0;
    return close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %lld %lld %lld",
                                                     &state, &parent, &group, &session) == 4;
}

bool carries(pid_t pid, const std::string& marker) {
    std::string environ;
    if (!read_small_file("/proc/" + std::to_string(pid) + "/environ", environ))
        return false;
    for (std::size_t at = 0; at < environ.size();) {
        std::size_t end = environ.find('\0', at);
        if (end == std::string::npos)
            end = environ.size();
        if (std::string_view(environ).substr(at, end - at) == marker)
            return true;
        at = end + 1;
    }
    return false;
}

// Reaps `pid`, a child of this process that was sent SIGKILL, waiting at most until
// `deadline`.
void reap(pid_t pid, double deadline) noexcept {
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR))
            return;
        if (monotonic() >= deadline)
            return;
        pause_for(0.001);
    }
}

// Ends what the command left reparented to this process, once its leader is reaped: every new
// child (`all`, when the watcher owns its process), or, where other code of the process may
// have children of its own, those of the command's group or session or carrying its marker;
// until none is left (ending one reparents its own children here in turn).
void sweep(pid_t leader, const std::vector<pid_t>& before, bool all, const std::string& marker) {
    const double deadline = monotonic() + kill_after_s;
    std::vector<pid_t> refused;
    for (;;) {
        std::vector<pid_t> targets;
        for (pid_t kid : own_children()) {
            auto in = [kid](const std::vector<pid_t>& v) {
                return std::find(v.begin(), v.end(), kid) != v.end();
            };
            if (kid == leader || in(before) || in(refused) || in(targets))
                continue;
            long long group = 0, session = 0;
            if (all ||
                (group_and_session(kid, group, session) &&
                 (group == leader || session == leader)) ||
                carries(kid, marker))
                targets.push_back(kid);
        }
        if (targets.empty())
            return;
        // They are this process's children: their pids stay theirs until reaped below.
        for (pid_t t : targets)
            if (::kill(t, SIGKILL) != 0 && errno != ESRCH)
                refused.push_back(t);
        for (pid_t t : targets)
            reap(t, deadline);
        if (monotonic() >= deadline)
            return;
    }
}

std::string new_marker() {
    unsigned char bytes[8] = {};
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        const double t = monotonic();
        std::memcpy(bytes, &t, sizeof bytes);
    }
    std::string value = std::to_string(getpid()) + "-";
    for (unsigned char b : bytes) {
        static constexpr char hex[] = "0123456789abcdef";
        value += hex[b >> 4];
        value += hex[b & 15];
    }
    return value;
}

// Waits for the child to end, at most `limit_s`: true when it ended. The interpreter is let go
// meanwhile; due signal handlers run every slice (a stop's handler ends the child through
// the stop state) and an exception of theirs is raised here once the wait is left.
bool ended_within(const Child& child, double limit_s) {
    const double deadline = monotonic() + limit_s;
    bool ended = false, raised = false;
    {
        frame::WithoutGil unlocked;
        for (;;) {
            if (child.ended() || !child.unreaped()) {
                ended = true;
                break;
            }
            const double left = deadline - monotonic();
            if (left <= 0)
                break;
            const double slice = std::min(left, 0.1);
            if (child.wait_fd() >= 0) {
                pollfd p{child.wait_fd(), POLLIN, 0};
                ::poll(&p, 1, static_cast<int>(std::ceil(slice * 1000)));
            } else {
                pause_for(std::min(slice, 0.01));
            }
            if (unlocked.signal_raised()) {
                raised = true;
                break;
            }
        }
    }
    if (raised)
        frame::raise_pending();
    return ended;
}

}  // namespace

Ref git_argv(PyObject* args) {
    const Py_ssize_t n = PyList_GET_SIZE(args);
    Ref argv = frame::new_list(n + 1);
    PyList_SET_ITEM(argv.get(), 0, Py_NewRef(n::git.get()));
    for (Py_ssize_t i = 0; i < n; ++i)
        PyList_SET_ITEM(argv.get(), i + 1, Py_NewRef(PyList_GET_ITEM(args, i)));
    return argv;
}

bool reaches_remote(PyObject* args) {
    if (PyList_GET_SIZE(args) == 0)
        return false;
    PyObject* first = PyList_GET_ITEM(args, 0);
    return PyUnicode_Check(first) && (PyUnicode_Compare(first, git::word::fetch) == 0 ||
                                      PyUnicode_Compare(first, git::word::ls_remote) == 0);
}

Ref git_environment(PyObject* module, PyObject* globals, PyObject* args, frame::PrivateDir& dir) {
    // origin_credential is read at every call, as the contract's run_git reads it.
    Ref credential = frame::global(globals, n::origin_credential);
    if (!reaches_remote(args))
        return {};
    // This one child only.
    return Secrets::of(module).network_environment(globals, std::move(credential), dir);
}

Ref environment_copy(PyObject* globals) {
    Ref os = frame::global(globals, n::os);
    Ref environ = frame::getattr(os.get(), n::environ);
    return frame::check(PyDict_Copy(frame::call_method(environ.get(), n::copy).get()));
}

PipedResult run_piped(PyObject* subprocess, Step& step, const Piped& l) {
    // A run that could not start is no run: timed from just before the start.
    const auto started = std::chrono::steady_clock::now();
    auto ran = [&]() noexcept {
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        report_git_run(l.command, took.count());
    };
    Ref proc = start_piped(subprocess, l);
    const Child child(pid_of(proc.get()));
    step.running(child);
    Ref outputs;
    frame::on_error([&] { outputs = communicate(proc.get(), l); },
                    [&] {
                        end_group(child, proc.get(), l.input != nullptr);
                        ran();
                    });
    ran();
    Ref rc = frame::getattr(proc.get(), n::returncode);
    step.done(is_zero(rc.get()));
    return {proc, outputs};
}

CommandEnd run_command(PyObject* module, PyObject* globals, const Command& cmd) {
    CommandEnd end;
    Step step(module, globals, "verify command", "", OnStop::end_now);
    // The command gets the watcher's environment without the access token, and a marker that
    // its processes inherit.
    Ref env = environment_copy(globals);
    frame::check_status(PyDict_PopString(env.get(), setting::git_token.name, nullptr));
    const std::string marker_value = new_marker();
    frame::check_status(PyDict_SetItemString(env.get(), command_marker,
                                             frame::from_utf8(marker_value.c_str()).get()));
    const std::string marker = std::string(command_marker) + "=" + marker_value;

    Subreaper subreaper;
    const std::vector<pid_t> before = own_children();
    Ref subprocess = frame::global(globals, n::subprocess);
    Ref proc;
    frame::catch_exception(
        [&] {
            Ref popen = frame::getattr(subprocess.get(), n::Popen);
            Ref kwnames = frame::check(PyTuple_Pack(6, n::cwd.get(), n::stdin_.get(),
                                                    n::stdout_.get(), n::stderr_.get(),
                                                    n::env.get(), n::start_new_session.get()));
            Ref fd = frame::from_long(cmd.out_fd);
            proc = frame::call_kw(
                popen.get(), {cmd.argv}, kwnames.get(),
                {cmd.cwd, frame::getattr(subprocess.get(), n::DEVNULL).get(), fd.get(),
                 frame::getattr(subprocess.get(), n::STDOUT).get(), env.get(), Py_True});
        },
        [&](frame::Error& e) { end.error = frame::str_of(e.value()); });
    if (!proc)
        return end;
    end.started = true;

    const Child child(pid_of(proc.get()));
    step.running(child);
    const bool all = owns_process(module);
    // Whatever ends the wait: the group (still the command's while its leader is unreaped),
    // then the leader, whose children are this process's from its end on, then those.
    auto finish = [&] {
        child.signal_group(SIGKILL);
        Ref status = frame::call_method(proc.get(), n::wait);
        sweep(child.pid(), before, all, marker);
        return status;
    };
    bool ended = false;
    frame::on_error([&] { ended = ended_within(child, cmd.timeout_s); }, [&] { finish(); });
    Ref status = finish();
    end.timed_out = !ended;
    end.status = PyLong_AsLongLong(status.get());
    if (end.status == -1 && PyErr_Occurred())
        frame::raise_pending();
    step.done(ended && end.status == 0);
    return end;
}

}  // namespace shipwarden
