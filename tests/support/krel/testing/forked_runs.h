// Runs of code that may crash (an overrun into a fenced page, a fault the kernel emulation reports by
// ending the process) in forked children, a few at a time, each child's exit status and output kept apart,
// so that one crash fails its case under its name and the other cases still run. Fork only where no other
// thread runs.
#pragma once

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace krel::testing {

// What a forked child reports: its exit status and everything it wrote.
struct ChildRun {
    int status = 0;
    std::string output;
};

// Runs body(k) for every k below `count` in forked children, `parallel` at a time; a child exits with 0
// when body returned 0 and 1 otherwise, its standard output and error collected apart.
template <class Body> std::vector<ChildRun> in_children(std::size_t count, std::size_t parallel, Body body) {
    std::vector<ChildRun> runs(count);
    struct Running {
        pid_t pid;
        int fd;
        std::size_t k;
    };
    std::vector<Running> running;
    std::size_t next = 0;
    while (next < count || !running.empty()) {
        while (next < count && running.size() < parallel) {
            int fds[2];
            if (pipe(fds) != 0) {
                runs[next++] = {-1, "no pipe"};
                continue;
            }
            std::fflush(nullptr);
            const pid_t pid = fork();
            if (pid == 0) {
                close(fds[0]);
                dup2(fds[1], STDOUT_FILENO);
                dup2(fds[1], STDERR_FILENO);
                const int failures = body(next);
                std::fflush(nullptr);
                _exit(failures == 0 ? 0 : 1);
            }
            close(fds[1]);
            running.push_back({pid, fds[0], next++});
        }
        std::vector<pollfd> watched;
        for (const Running& child : running) {
            watched.push_back({child.fd, POLLIN, 0});
        }
        poll(watched.data(), watched.size(), -1);
        for (std::size_t c = running.size(); c-- > 0;) {
            if (watched[c].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t got = read(running[c].fd, buffer, sizeof buffer);
            if (got > 0) {
                runs[running[c].k].output.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            close(running[c].fd);
            waitpid(running[c].pid, &runs[running[c].k].status, 0);
            running.erase(running.begin() + static_cast<std::ptrdiff_t>(c));
        }
    }
    return runs;
}

}  // namespace krel::testing
