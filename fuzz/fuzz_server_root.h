// The server of the server's fuzz targets: an engine over a scratch root with the alias Main, in
// memory when the machine has it (every commit syncs, and the disk would set the pace), and one
// client that talks to it through the dispatcher.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/dispatcher.h"
#include "dispatch/server_engine.h"
#include "skmsgcat.h"

// Root receives the folder, which the caller removes when the program ends.
inline std::unique_ptr<sk2server::ServerEngine>
FuzzServerEngine(const char *name, std::string &root, sk2server::EngineOptions options = {})
{
    std::error_code ec;
    std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                     ? std::filesystem::path("/dev/shm")
                                     : std::filesystem::temp_directory_path();
    std::string pattern = (base / (std::string("sk2-fuzz-") + name + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr)
        std::abort();
    root = pattern;
    std::filesystem::create_directory(root + "/Main");
    std::string error;
    auto engine = sk2server::ServerEngine::Create(root, error, options);
    if (!engine)
        std::abort();
    return engine;
}

inline std::vector<std::uint8_t> FuzzU32(std::uint32_t v)
{
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

// The engine, its dispatcher and the one client "fuzz" logged in to it. Freed, it stops the
// engine and removes its root.
class FuzzServer {
public:
    explicit FuzzServer(const char *name, sk2server::EngineOptions options = {})
        : engine_(FuzzServerEngine(name, root_, options)),
          dispatcher_(std::make_unique<sk2server::Dispatcher>(*engine_))
    {
        client_.clientId = 1;
        client_.userName = "fuzz";
        dispatcher_->ConnectionOpened(client_);
    }
    ~FuzzServer()
    {
        dispatcher_.reset();
        engine_.reset();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    FuzzServer(const FuzzServer &) = delete;
    FuzzServer &operator=(const FuzzServer &) = delete;

    sk2server::ServerEngine &Engine() { return *engine_; }

    sk2server::Reply Call(std::uint32_t msg, const std::vector<std::uint8_t> &body,
                          std::int32_t timeout = 5000)
    {
        return dispatcher_->Handle(client_, sk2server::IncomingRequest{msg, 1, timeout, body});
    }

    // Request answered with 0 and a reply that decodes into Reply.
    template <class Request, class Reply>
    bool Ask(std::uint32_t msg, const Request &r, Reply &reply)
    {
        std::vector<std::uint8_t> body;
        if (EncodeRequest(r, body) != 0)
            std::abort();
        sk2server::Reply answer = Call(msg, body);
        return answer.errorCode == 0 && DecodeReply(answer.body, reply) == 0;
    }

    // A session, the database Main, and the new table Name of Dict, opened: the cursor on it.
    // Database receives the database's id. Any refusal aborts.
    std::uint32_t OpenNewTable(const char *name, TskDataDictionary &dict,
                               std::uint32_t *database = nullptr)
    {
        std::vector<std::uint8_t> dictionary;
        dict.WriteToStream(dictionary);
        TskSessionIDReply session;
        TskDatabaseIDReply db;
        TskCursorOpenReply open;
        TskNoBody none;
        if (!Ask(sknmSessionAdd, TskTimeoutRequest{5000}, session) ||
            Call(sknmSessionSetCurrent, FuzzU32(session.SessionID)).errorCode != 0 ||
            !Ask(sknmDatabaseOpenByAlias, TskDatabaseOpenByAliasRequest{"Main", 1, 1, 5000}, db) ||
            !Ask(sknmTableBuild, TskTableBuildRequest{db.DatabaseID, false, name, dictionary},
                 none) ||
            !Ask(sknmTableOpen, TskTableOpenRequest{db.DatabaseID, name, "", 0, 1, 1, 5000}, open))
            std::abort();
        if (database != nullptr)
            *database = db.DatabaseID;
        return open.CursorID;
    }

private:
    std::string root_;
    std::unique_ptr<sk2server::ServerEngine> engine_;
    std::unique_ptr<sk2server::Dispatcher> dispatcher_;
    sk2server::ClientInfo client_;
};
