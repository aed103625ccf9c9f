// Runs another program from a test with an argument vector, never through a
// shell, so that a path holding spaces, quotes, `$` or backticks reaches the
// program as it is. Standard input is /dev/null; standard output and error
// are collected.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace quarl::test_support {

struct RunOptions {
    std::filesystem::path dir;                   // working folder; empty: the test's own
    std::vector<std::string> set_env;            // NAME=value, added to the test's environment
    std::vector<std::string> unset_env;          // NAME, removed from it
    std::vector<std::pair<int, rlim_t>> limits;  // resource limits of the program (RLIMIT_*)
};

struct RunResult {
    int status = -1;  // exit status; -1 when the program did not exit
    int signal = 0;   // the signal that ended it; 0 when none did
    std::string out, err;
    long max_rss_kib = 0;  // the largest resident size it reached
};

// Where execve finds name: as it stands when it holds a '/', else the
// first executable of that name along PATH.
inline std::string program_path(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t at = 0; at <= dirs.size();) {
        std::size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = end > at ? dirs.substr(at, end - at) : ".";
        const std::string candidate = dir + "/" + name;
        std::error_code ec;
        if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate, ec)) return candidate;
        at = end + 1;
    }
    return name;
}

// Runs args[0] with args, waits for it and gives what it printed and how it
// ended. A program that cannot be started exits with 127 and says why on
// its standard error.
inline RunResult run_program(const std::vector<std::string>& args, const RunOptions& options = {}) {
    RunResult result;
    if (args.empty()) return result;

    // Everything the child needs is made here: between fork and exec only
    // async-signal-safe calls are allowed.
    const std::string path = program_path(args[0]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    auto named = [](const std::string& entry, const std::string& name) {
        return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
    };
    std::vector<std::string> names = options.unset_env;
    for (const std::string& e : options.set_env) names.push_back(e.substr(0, e.find('=')));
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) {
        bool keep = true;
        for (const std::string& n : names) keep = keep && !named(*e, n);
        if (keep) envp.push_back(*e);
    }
    for (const std::string& e : options.set_env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const std::string dir = options.dir.string();
    const std::string cannot = "cannot run " + args[0] + "\n";
    const std::string no_dir = "cannot enter " + dir + "\n";

    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return result;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return result;
    }
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) ::_exit(127);
        if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
            (void)!::write(2, no_dir.data(), no_dir.size());
            ::_exit(127);
        }
        for (const auto& [resource, value] : options.limits) {
            const struct rlimit limit { value, value };
            ::setrlimit(static_cast<__rlimit_resource_t>(resource), &limit);
        }
        ::execve(path.c_str(), argv.data(), envp.data());
        (void)!::write(2, cannot.data(), cannot.size());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (null >= 0) ::close(null);
    if (pid < 0) {
        ::close(out[0]);
        ::close(err[0]);
        return result;
    }

    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* texts[2] = {&result.out, &result.err};
    for (int open = 2; open > 0;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[65536];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                texts[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);

    int raw = 0;
    struct rusage usage {};
    pid_t waited;
    while ((waited = ::wait4(pid, &raw, 0, &usage)) < 0 && errno == EINTR) {}
    if (waited != pid) return result;
    if (WIFEXITED(raw)) result.status = WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) result.signal = WTERMSIG(raw);
    result.max_rss_kib = usage.ru_maxrss;
    return result;
}

}  // namespace quarl::test_support
