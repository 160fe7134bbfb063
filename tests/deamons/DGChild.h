// Runs a test body in a forked child: process-wide state (the default instance, signal
// dispositions, the real-time timer) stays out of the test process. The child reports through
// a pipe; the parent waits a bounded time and kills a child that overstays.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>

namespace dgtest {

struct ChildResult {
    bool finished = false;  // false: killed after the time limit
    int status = 0;         // waitpid status
    std::string report;     // what the child wrote with Report()

    bool ExitedWith(int code) const { return finished && WIFEXITED(status) && WEXITSTATUS(status) == code; }
    bool KilledBy(int sig) const { return finished && WIFSIGNALED(status) && WTERMSIG(status) == sig; }
};

inline int& ReportFd() {
    static int fd = -1;
    return fd;
}

// Appends text to the child's report (async-signal-safe: one write).
inline void Report(const char* text) {
    if (ReportFd() >= 0) {
        ssize_t n = write(ReportFd(), text, std::strlen(text));
        (void)n;
    }
}

// Forks, runs body in the child and ends it with body's result as exit code.
inline ChildResult RunInChild(const std::function<int()>& body, int limitMs = 5000) {
    int fds[2];
    ChildResult r;
    if (pipe(fds) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        struct rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);  // a deliberate fault leaves no core file
        ReportFd() = fds[1];
        _exit(body());
    }
    close(fds[1]);
    auto t0 = std::chrono::steady_clock::now();
    char buf[512];
    for (;;) {
        int left = limitMs - static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now() - t0)
                                                   .count());
        if (left <= 0) break;
        struct pollfd p = {fds[0], POLLIN, 0};
        if (poll(&p, 1, left) <= 0) continue;
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;  // the child closed its end: it has ended
        r.report.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (waitpid(pid, &r.status, WNOHANG) == pid) {
        r.finished = true;
        return r;
    }
    // Still running after its pipe closed (or the limit passed): give it a moment, then kill it.
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, &r.status, WNOHANG) == pid) {
            r.finished = true;
            return r;
        }
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &r.status, 0);
    return r;
}

}  // namespace dgtest
