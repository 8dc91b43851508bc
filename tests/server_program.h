// The one way tests and benchmarks run the sk2server program as a child process: started with
// the arguments of a server on a folder (or any others), its output in files or discarded,
// waited for until it takes connections, and signalled, killed or waited for to end.
//
//     quvaro_test::ServerFolder folder({.aliases = {"Main"}, .users = {{"alice", "secret"}}});
//     quvaro_test::ServerProgram server;
//     ASSERT_TRUE(server.Start(quvaro_test::ServeArguments(folder, "Quay")));
//     ASSERT_TRUE(server.WaitListening()) << server.Err();
//
// The program is QUVARO_SK2SERVER where the build defines it (tests/*/CMakeLists.txt, which
// also make the test depend on it), else the sk2server beside the running program. It takes
// the fixed ports: run the test inside tests/netns-run. The in-process server is
// tests/test_server.h.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "skwire.h"
#include "test_server.h"

extern char **environ;

namespace quvaro_test {

// The arguments of a server on Root, logging in the users of UsersFile (empty: --no-login),
// under Name (empty: the host name).
inline std::vector<std::string> ServeArguments(const std::string &root,
                                               const std::string &usersFile,
                                               const std::string &name = kTestServerName)
{
    std::vector<std::string> args = {"--root", root};
    if (usersFile.empty())
        args.push_back("--no-login");
    else
        args.insert(args.end(), {"--users", usersFile});
    if (!name.empty())
        args.insert(args.end(), {"--name", name});
    return args;
}

inline std::vector<std::string> ServeArguments(const ServerFolder &folder,
                                               const std::string &name = kTestServerName)
{
    return ServeArguments(folder.Root(), folder.UsersFile(), name);
}

// True once something takes connections on 127.0.0.1 at the server's TCP port.
inline bool ServerPortOpen()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(skcTCPPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool open = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return open;
}

class ServerProgram {
public:
    // The program of this build (see the file's comment).
    static std::string DefaultProgram()
    {
#ifdef QUVARO_SK2SERVER
        return QUVARO_SK2SERVER;
#else
        return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "sk2server")
            .string();
#endif
    }

    // OutputFolder, when given, receives what the program writes: server.out and server.err
    // (read back by Out() and Err()); without one its output is discarded.
    explicit ServerProgram(std::string outputFolder = {}, std::string program = DefaultProgram())
        : output_(std::move(outputFolder)), program_(std::move(program))
    {
    }
    // A program still running is asked to stop (SIGTERM) and, should it not within a while,
    // killed.
    ~ServerProgram()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        if (!Exited(std::chrono::seconds(20))) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ServerProgram(const ServerProgram &) = delete;
    ServerProgram &operator=(const ServerProgram &) = delete;

    // Starts the program with Args, its standard input read from InputFile. MaxFiles (when
    // not 0) is the limit of descriptors it may open, soft and hard, as `ulimit -n` sets it.
    bool Start(const std::vector<std::string> &args, const std::string &inputFile = "/dev/null",
               int maxFiles = 0)
    {
        std::vector<std::string> all = {program_};
        if (maxFiles > 0)
            all = {"/bin/sh", "-c",
                   "ulimit -n " + std::to_string(maxFiles) + " && exec \"$0\" \"$@\"", program_};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string out = output_.empty() ? "/dev/null" : OutPath();
        const std::string err = output_.empty() ? "/dev/null" : ErrPath();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, inputFile.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            pid_ = -1;
        return rc == 0;
    }

    // Waits until the program takes connections on the port; False when it ends first or
    // Limit passes.
    bool WaitListening(std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (Exited(std::chrono::milliseconds(0)))
                return false;
            if (ServerPortOpen())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // True once the program has ended, within Limit (its exit status then in ExitCode() and
    // KilledBy()).
    bool Exited(std::chrono::milliseconds limit)
    {
        if (pid_ <= 0)
            return true;
        const auto end = std::chrono::steady_clock::now() + limit;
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

    bool Running() const
    {
        return pid_ > 0;
    }
    pid_t Pid() const
    {
        return pid_;
    }
    void Signal(int signal)
    {
        if (pid_ > 0)
            ::kill(pid_, signal);
    }
    // Sends Signal and waits for the end.
    void Stop(int signal = SIGTERM)
    {
        Signal(signal);
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            status_ = status;
            pid_ = -1;
        }
    }
    int ExitCode() const
    {
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }
    bool KilledBy(int signal) const
    {
        return WIFSIGNALED(status_) && WTERMSIG(status_) == signal;
    }
    std::string Out() const
    {
        return ReadAll(OutPath());
    }
    std::string Err() const
    {
        return ReadAll(ErrPath());
    }

private:
    static std::string ReadAll(const std::string &path)
    {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string OutPath() const
    {
        return output_ + "/server.out";
    }
    std::string ErrPath() const
    {
        return output_ + "/server.err";
    }

    std::string output_;
    std::string program_;
    pid_t pid_ = -1;
    int status_ = 0;
};

} // namespace quvaro_test
