// The sk2server program as a child process for the tests: started with arguments (and, when
// asked, a descriptor limit), its output in files, waited for and signalled.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dispatch_test_support.h"

extern char **environ;

namespace sk2test {

inline std::string ReadFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The real sk2server, started with arguments; its output goes to files.
class ServerProcess {
public:
    explicit ServerProcess(std::string scratch) : scratch_(std::move(scratch)) {}
    ~ServerProcess()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // MaxFiles (when not 0) is the limit of descriptors the server may open, soft and hard, as
    // `ulimit -n` sets it.
    bool Start(const std::vector<std::string> &args, const std::string &stdinFile = "/dev/null",
               int maxFiles = 0)
    {
        std::vector<std::string> all = {QUVARO_SK2SERVER};
        if (maxFiles > 0)
            all = {"/bin/sh", "-c",
                   "ulimit -n " + std::to_string(maxFiles) + " && exec \"$0\" \"$@\"",
                   QUVARO_SK2SERVER};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, stdinFile.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, OutPath().c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, ErrPath().c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        return rc == 0;
    }

    // Waits until the server accepts connections on the port; False when it exits first.
    bool WaitListening(std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (Exited(std::chrono::milliseconds(0)))
                return false;
            SocketPort probe;
            if (probe.Connect())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // True once the child has ended (its exit code then in Status()).
    bool Exited(std::chrono::milliseconds limit)
    {
        if (pid_ <= 0)
            return true;
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = status;
                pid_ = -1;
                return true;
            }
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    void Signal(int sig) { ::kill(pid_, sig); }
    int ExitCode() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
    bool KilledBy(int sig) const { return WIFSIGNALED(status_) && WTERMSIG(status_) == sig; }
    std::string Out() const { return ReadFile(OutPath()); }
    std::string Err() const { return ReadFile(ErrPath()); }

private:
    std::string OutPath() const { return scratch_ + "/server.out"; }
    std::string ErrPath() const { return scratch_ + "/server.err"; }

    std::string scratch_;
    pid_t pid_ = -1;
    int status_ = 0;
};

} // namespace sk2test
