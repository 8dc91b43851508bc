// The sk2server command line.
#include "server_options.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

namespace sk2server {

std::optional<std::string> ParseServerOptions(const std::vector<std::string> &args,
                                              ServerOptions &opt)
{
    // The saw flags tell "given" apart from a default. --listen, for one, has a non-empty default
    // value, so its value alone cannot show whether it was given.
    bool sawRoot = false, sawListen = false, sawName = false, sawUsers = false, sawDemo = false,
         sawAge = false, sawTemp = false, sawTempTotal = false;
    std::string age, temp, tempTotal;
    // Flags set their field directly. Options that take a value are found in the table below and
    // take the next argument as that value. Checks of meaning wait until every argument has been
    // read, and the first failing check decides the message.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "--help" || a == "-h") {
            opt.help = true;
            continue;
        }
        if (a == "--no-login") {
            opt.noLogin = true;
            continue;
        }
        if (a == "--no-additions") {
            opt.noAdditions = true;
            continue;
        }
        struct Valued {
            const char *option;
            bool *seen;
            std::string *value;
        };
        const Valued valued[] = {
            {"--root", &sawRoot, &opt.root},
            {"--listen", &sawListen, &opt.listen},
            {"--name", &sawName, &opt.name},
            {"--users", &sawUsers, &opt.users},
            {"--create-demo", &sawDemo, &opt.demoDir},
            {"--transaction-age", &sawAge, &age},
            {"--sql-temp", &sawTemp, &temp},
            {"--sql-temp-total", &sawTempTotal, &tempTotal},
        };
        const Valued *match = nullptr;
        for (const Valued &v : valued)
            if (a == v.option)
                match = &v;
        if (match == nullptr)
            return "unknown argument '" + a + "' (see --help)";
        // Each valued option may appear once. Flags may repeat freely.
        if (*match->seen)
            return a + " given twice";
        // A missing or empty next argument is an error. Any other text, even one beginning with
        // "--", is taken as the value: "--name --root" names the server "--root".
        if (i + 1 >= args.size() || args[i + 1].empty())
            return a + " needs a value";
        *match->seen = true;
        *match->value = args[++i];
    }
    // --help stops every further check, so it works beside any mix of other arguments.
    if (opt.help)
        return std::nullopt;
    // --create-demo must stand alone, apart from --help, which returned above.
    if (sawDemo) {
        if (sawRoot || sawListen || sawName || sawUsers || opt.noLogin || sawAge || sawTemp ||
            sawTempTotal || opt.noAdditions)
            return std::string("--create-demo takes no other option");
        return std::nullopt;
    }
    if (opt.root.empty())
        return std::string("--root DIR is required (see --help)");
    in_addr addr{};
    if (inet_pton(AF_INET, opt.listen.c_str(), &addr) != 1)
        return "--listen: '" + opt.listen + "' is not an IPv4 address";
    const bool loopback = (ntohl(addr.s_addr) >> 24) == 127;
    if (opt.noLogin && !loopback)
        return std::string("--no-login is allowed only while listening on loopback");
    if (opt.noLogin && sawUsers)
        return std::string("--no-login and --users exclude each other");
    if (!opt.noLogin && !sawUsers)
        return std::string("give --users FILE, or --no-login on loopback");
    if (sawUsers) {
        struct stat st {};
        // A directory or an unreadable file is refused here, before the server is set up.
        if (stat(opt.users.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            access(opt.users.c_str(), R_OK) != 0)
            return "--users: cannot read " + opt.users;
    }
    if (sawAge) {
        constexpr int kMostMinutes = 24 * 60;
        int minutes = 0;
        // from_chars must consume the whole text, so "10m" or " 10" is refused, as is a leading
        // '+', which from_chars does not accept. A value too large for int comes back as an error
        // code, not a wrapped number.
        const auto [end, fault] = std::from_chars(age.data(), age.data() + age.size(), minutes);
        if (fault != std::errc() || end != age.data() + age.size() || minutes < 1 ||
            minutes > kMostMinutes)
            return "--transaction-age: give 1 to " + std::to_string(kMostMinutes) + " minutes";
        opt.transactionAgeMinutes = minutes;
    }
    // A whole number of MiB, 1 MiB to 1 TiB.
    auto mebibytes = [](const char *option, const std::string &text,
                        std::optional<std::uint64_t> &out) -> std::optional<std::string> {
        // 2^20 MiB, which is 1048576 MiB or 1 TiB.
        constexpr std::uint64_t kMost = std::uint64_t{1} << 20;
        std::uint64_t value = 0;
        const auto [end, fault] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (fault != std::errc() || end != text.data() + text.size() || value < 1 || value > kMost)
            return std::string(option) + ": give 1 to " + std::to_string(kMost) + " MiB";
        out = value;
        return std::nullopt;
    };
    if (sawTemp)
        if (auto error = mebibytes("--sql-temp", temp, opt.sqlTempMiB))
            return error;
    if (sawTempTotal)
        if (auto error = mebibytes("--sql-temp-total", tempTotal, opt.sqlTempTotalMiB))
            return error;
    // An empty --name is already refused as a missing value, so only the length is left to check.
    if (sawName && opt.name.size() > 31)
        return std::string("--name must have 1 to 31 characters");
    if (!sawName) {
        char host[256] = {};
        // The result is not checked. On failure the zeroed buffer gives an empty name, which then
        // becomes "sk2server".
        gethostname(host, sizeof host - 1);
        opt.name = std::string(host).substr(0, 31);
        if (opt.name.empty())
            opt.name = "sk2server";
    }
    return std::nullopt;
}

} // namespace sk2server
