// sk2server: the Skerry 2 server program. Parses and checks its arguments, opens the root.
#include <cstdio>
#include <exception>
#include <string>

#include "demo.h"
#include "server_engine.h"
#include "server_options.h"
#include "skunits.h"

namespace {

const char *kUsage =
    "usage: sk2server --root DIR [--listen ADDR] [--name NAME] [--users FILE] [--no-login]\n"
    "       sk2server --create-demo DIR\n"
    "\n"
    "Serves every folder under DIR as a Skerry 2 database (alias): one SQLite file per alias.\n"
    "\n"
    "  --root DIR         the folder whose subfolders are the aliases (must exist)\n"
    "  --listen ADDR      IPv4 address to listen on (default 127.0.0.1, loopback only)\n"
    "  --name NAME        server name given to discovery (at most 31 characters;\n"
    "                     default: the host name)\n"
    "  --users FILE       users and their password hashes\n"
    "  --no-login         accept every client without a password; only while listening on\n"
    "                     loopback\n"
    "  --create-demo DIR  make the sample database under DIR (alias \"Demo\") and exit\n"
    "  --help             this text\n"
    "\n"
    "The protocol's login is weak by design (a short password hash under a reversible\n"
    "scramble): treat the connection as plain text and tunnel it when it leaves the machine.\n"
    "\n"
    "This build checks its arguments and opens the root; it does not listen for clients yet.\n";

int fail(const std::string &message)
{
    std::fprintf(stderr, "sk2server: %s\n", message.c_str());
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    sk2server::ServerOptions opt;
    if (auto error = sk2server::ParseServerOptions({argv + 1, argv + argc}, opt))
        return fail(*error);
    try {
        skInit();
    } catch (const std::exception &e) {
        return fail(std::string("start-up failed: ") + e.what());
    }
    struct Finish {
        ~Finish() { skFinish(); }
    } finish;
    if (opt.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (!opt.demoDir.empty()) {
        std::string error;
        if (!sk2server::CreateDemo(opt.demoDir, error, [](const std::string &line) {
                std::printf("%s\n", line.c_str());
                std::fflush(stdout);
            }))
            return fail(error);
        return 0;
    }
    std::string error;
    auto engine = sk2server::ServerEngine::Create(opt.root, error);
    if (!engine)
        return fail(error);
    std::printf("sk2server \"%s\": root %s, %zu alias(es); listening is not part of this build\n",
                opt.name.c_str(), engine->Root().Path().c_str(), engine->AliasGetList().size());
    return 0;
}
