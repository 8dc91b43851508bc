// A helper program run by a test as a child process, its standard input and output on pipes:
// lines read from what it prints, with a time-out, and text written to what it reads.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace quvaro_test {

class ChildProcess {
public:
    // Runs Argv[0] with the arguments Argv, in this process's environment with Env's entries
    // added or replaced.
    explicit ChildProcess(const std::vector<std::string> &argv,
                          const std::map<std::string, std::string> &env = {})
    {
        std::vector<std::string> args = argv;
        std::vector<std::string> vars;
        for (char **e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (env.count(entry.substr(0, entry.find('='))) == 0)
                vars.push_back(entry);
        }
        for (const auto &[name, value] : env)
            vars.push_back(name + "=" + value);
        // Everything the child needs is made before the fork: it only calls what is safe there.
        std::vector<char *> argp, envp;
        for (std::string &a : args)
            argp.push_back(a.data());
        argp.push_back(nullptr);
        for (std::string &v : vars)
            envp.push_back(v.data());
        envp.push_back(nullptr);
        int out[2], in[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        if (pipe2(in, O_CLOEXEC) != 0) {
            close(out[0]);
            close(out[1]);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(in[0], 0);
            execve(argp[0], argp.data(), envp.data());
            _exit(127);
        }
        close(out[1]);
        close(in[0]);
        out_ = out[0];
        in_ = in[1];
    }
    ~ChildProcess()
    {
        Kill();
        if (out_ >= 0)
            close(out_);
        CloseInput();
    }
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    pid_t Pid() const { return pid_; }

    // The next line it prints, without its line end; empty when none comes within TimeoutMs or
    // it has ended.
    std::string ReadLine(int timeoutMs = 10000)
    {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const std::size_t newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            if (out_ < 0 || left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return {};
            char chunk[256];
            const ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0)
                return {};
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    bool Write(const std::string &text)
    {
        return in_ >= 0 &&
               write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // Its input ends (a helper that reads until the end then ends).
    void CloseInput()
    {
        if (in_ >= 0)
            close(in_);
        in_ = -1;
    }

    // True once it has ended, within Ms.
    bool WaitExit(int ms)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (pid_ > 0) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_)
                pid_ = -1;
            else if (std::chrono::steady_clock::now() >= end)
                return false;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    void Kill()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    std::string buffer_;
};

} // namespace quvaro_test
