// A fresh folder under the system's temporary folder for one test or benchmark, removed with
// everything in it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace quvaro_test {

class ScratchDir {
public:
    // The folder is named Prefix followed by six random characters.
    explicit ScratchDir(const std::string &prefix = "quvaro-")
    {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX"));
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot make a scratch folder from " + pattern);
        path_ = pattern;
    }
    ~ScratchDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::string &Path() const { return path_; }

private:
    std::string path_;
};

} // namespace quvaro_test
