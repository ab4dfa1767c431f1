// An application that embeds the interpreter, for the tests: it starts the interpreter, runs a
// script, finalizes, and does that again, all in one process, the way an embedding host may.
// Usage: host ROUNDS SCRIPT. The exit status is the first failing round's (1 for an exception
// in the script, 2 for a failed start, 3 for a failed finalization), else 0.
#include <Python.h>

#include <cstdio>
#include <cstdlib>

namespace {

int run_round(const char* script) {
    PyConfig config;
    PyConfig_InitPythonConfig(&config);  // PYTHONHOME and PYTHONPATH as the caller set them
    config.install_signal_handlers = 0;
    const PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) {
        std::fprintf(stderr, "host: interpreter did not start: %s\n",
                     status.err_msg ? status.err_msg : "?");
        return 2;
    }
    const int failed = PyRun_SimpleString(script);  // prints the traceback itself
    if (Py_FinalizeEx() < 0)
        return 3;
    return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s ROUNDS SCRIPT\n", argv[0]);
        return 64;
    }
    const int rounds = std::atoi(argv[1]);
    for (int round = 1; round <= rounds; ++round) {
        std::printf("round %d\n", round);
        std::fflush(stdout);
        if (const int rc = run_round(argv[2]); rc != 0)
            return rc;
    }
    return 0;
}
