// sk2server: the Skerry 2 server program. Checks its arguments, opens the root and serves it
// until SIGINT or SIGTERM.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "base/log.h"
#include "demo.h"
#include "descriptors.h"
#include "dispatch/dispatcher.h"
#include "dispatch/server_engine.h"
#include "server_main.h"
#include "server_options.h"
#include "skunits.h"

namespace {

// Printed only when the parsed options ask for help. It lists --no-single-user, although main
// removes that flag from the arguments before ParseServerOptions ever sees it.
const char *kUsage =
    "usage: sk2server --root DIR [--listen ADDR] [--name NAME] (--users FILE | --no-login)\n"
    "                 [--transaction-age MINUTES] [--sql-temp MIB] [--sql-temp-total MIB]\n"
    "                 [--no-additions]\n"
    "       sk2server --create-demo DIR\n"
    "       sk2server --hash-password NAME\n"
    "\n"
    "Serves every folder under DIR as a Skerry 2 database (alias): one SQLite file per alias.\n"
    "Runs until it receives SIGINT (Ctrl-C) or SIGTERM.\n"
    "\n"
    "  --root DIR            the folder whose subfolders are the aliases (must exist)\n"
    "  --listen ADDR         IPv4 address to listen on (default 127.0.0.1, loopback only;\n"
    "                        0.0.0.0 for every interface)\n"
    "  --name NAME           server name given to discovery (at most 31 characters;\n"
    "                        default: the host name)\n"
    "  --users FILE          who may log in: one NAME:HASH line per user\n"
    "  --no-login            accept every client without a password; only while listening\n"
    "                        on loopback\n"
    "  --transaction-age MINUTES\n"
    "                        roll back a write transaction that has lasted this long\n"
    "                        (1 to 1440; default 30)\n"
    "  --sql-temp MIB        the temporary files one SQL statement may fill as it sorts,\n"
    "                        groups or keeps data aside (default 1024)\n"
    "  --sql-temp-total MIB  the same for every statement together (default 4096); the\n"
    "                        files go to $TMPDIR (else /tmp) and have no name\n"
    "  --no-additions        serve the Skerry 2 protocol alone: grant no client any of the\n"
    "                        additions it may ask for (as a server built to the protocol\n"
    "                        alone answers)\n"
    "  --create-demo DIR     make the sample database under DIR (alias \"Demo\") and exit\n"
    "  --hash-password NAME  read a password from standard input and print the users-file\n"
    "                        line for NAME\n"
    "  --no-single-user      do not answer clients of this machine that use the single-user\n"
    "                        protocol (window messages of the same user)\n"
    "  --help                this text\n"
    "\n"
    "TCP port 25445 carries the connections; discovery answers on UDP 25445.\n"
    "\n"
    "The protocol's login is weak by design (a short password hash under a reversible\n"
    "scramble): treat the connection as plain text, tunnel it (SSH, TLS) when it leaves the\n"
    "machine, and never use these passwords anywhere else.\n";

// Every refusal in main goes through here: one stderr line with the program name in front, for
// example "sk2server: --hash-password takes one user name and nothing else", then exit status 2.
int fail(const std::string &message)
{
    std::fprintf(stderr, "sk2server: %s\n", message.c_str());
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    // Before any thread exists, so that every thread leaves the shut-down signals to the
    // server's wait.
    sk2server::BlockShutdownSignals();

    std::vector<std::string> args(argv + 1, argv + argc);
    // Recognised only as the very first argument, with exactly one non-empty name after it. It
    // returns before skInit runs and before any other option is parsed.
    if (!args.empty() && args[0] == "--hash-password") {
        if (args.size() != 2 || args[1].empty())
            return fail("--hash-password takes one user name and nothing else");
        return sk2server::HashPasswordCommand(args[1]);
    }

    // Handled here: the other options know nothing of it.
    bool singleUser = true;
    // Every occurrence of the flag is dropped, wherever it stands. erase hands back the element
    // after the one removed, so the iterator is advanced only when nothing was erased.
    for (auto it = args.begin(); it != args.end();) {
        if (*it == "--no-single-user") {
            singleUser = false;
            it = args.erase(it);
        } else {
            ++it;
        }
    }
    sk2server::ServerOptions opt;
    // A returned message means the argument list is refused. skInit has not run yet, so there is
    // nothing to undo.
    if (auto error = sk2server::ParseServerOptions(args, opt))
        return fail(*error);
    // Checked before skInit, so printing the usage text starts nothing and needs no clean-up.
    if (opt.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    try {
        skInit();
    } catch (const std::exception &e) {
        return fail(std::string("start-up failed: ") + e.what());
    }
    // Declared only once skInit has succeeded, so skFinish runs on every later return and never
    // after a failed start-up. Objects declared after it, the engine included, are destroyed
    // first, before skFinish.
    struct Finish {
        ~Finish() { skFinish(); }
    } finish;
    // Demo mode makes the sample database, echoing each progress line at once, and exits. It never
    // reaches the descriptor plan or the engine.
    if (!opt.demoDir.empty()) {
        std::string error;
        if (!sk2server::CreateDemo(opt.demoDir, error, [](const std::string &line) {
                std::printf("%s\n", line.c_str());
                std::fflush(stdout);
            }))
            return fail(error);
        return 0;
    }
    // Descriptors: as many as the system allows, shared out between connections and database
    // handles so that neither can starve the other.
    const std::size_t maxFiles = sk2server::RaiseDescriptorLimit();
    // The plan splits the descriptor limit just raised between SQL handles and connections, so
    // that neither can use up the other's share.
    const sk2server::DescriptorPlan plan = sk2server::PlanDescriptors(maxFiles);
    if (std::string line = sk2server::DescribePlan(maxFiles, plan); !line.empty())
        sk2server::LogToStderr(line);
    sk2server::EngineOptions engineOptions;
    engineOptions.handles.maxHandles = plan.maxSqlHandles;
    // MiB become bytes by a shift of 20: the default 1024 gives 1073741824.
    if (opt.sqlTempMiB)
        engineOptions.sqlDisk.perStatement = *opt.sqlTempMiB << 20;
    if (opt.sqlTempTotalMiB)
        engineOptions.sqlDisk.total = *opt.sqlTempTotalMiB << 20;
    std::string error;
    auto engine = sk2server::ServerEngine::Create(opt.root, error, engineOptions);
    if (!engine)
        return fail(error);
    // The inner block destroys the dispatcher before main returns, while the engine it refers to
    // still exists.
    int code = 0;
    {
        sk2server::DispatcherOptions dispatcherOptions;
        if (opt.transactionAgeMinutes)
            dispatcherOptions.maxTransactionAgeMs = *opt.transactionAgeMinutes * 60 * 1000;
        sk2server::Dispatcher dispatcher(*engine, dispatcherOptions);
        sk2server::NetworkOptions network = sk2server::NetworkOptionsFrom(opt);
        network.singleUser = singleUser;
        network.maxConnections = plan.maxConnections;
        network.maxWaiting = plan.maxWaiting;
        network.maxWaitingPerAddress = plan.maxWaitingPerAddress;
        // Blocks while the server runs. The shut-down signals were blocked in every thread at
        // start, so this wait is where they are heard. Its result becomes the exit status.
        code = sk2server::RunServer(network, dispatcher);
    }
    return code;
}
