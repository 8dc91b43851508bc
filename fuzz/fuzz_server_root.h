// The server of the server's fuzz targets: an engine over a scratch root with the alias Main, in
// memory when the machine has it (every commit syncs, and the disk would set the pace).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "dispatch/server_engine.h"

// Root receives the folder, which the caller removes when the program ends.
inline std::unique_ptr<sk2server::ServerEngine> FuzzServerEngine(const char *name,
                                                                 std::string &root)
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
    auto engine = sk2server::ServerEngine::Create(root, error);
    if (!engine)
        std::abort();
    return engine;
}
