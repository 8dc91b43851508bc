// The one Qt application object of the benchmark program, on the offscreen platform: made by
// the first benchmark that draws or opens windows, and freed by the program's main once the
// benchmarks have run and the fixtures (their windows among them) are gone, while Qt's own
// globals, which the windows and the application use as they go, are still there.
//
// Without XDG_RUNTIME_DIR Qt would make a runtime folder of its own in the temporary folder and
// leave it there: the application gets a private one instead, removed with it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <QCoreApplication>
#include <QEvent>

#include "gui/Application.h"

namespace bench {

namespace offscreen_detail {

struct Slot {
    TApplication *application = nullptr;
    // The runtime folder made for the application (empty: the environment named one).
    std::string runtimeDir;
};

inline Slot &TheSlot()
{
    static Slot slot;
    return slot;
}

} // namespace offscreen_detail

inline void UseOffscreenApplication()
{
    if (QCoreApplication::instance() != nullptr)
        return;
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    offscreen_detail::Slot &slot = offscreen_detail::TheSlot();
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "sk2bench-runtime-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) {
            slot.runtimeDir = pattern;
            setenv("XDG_RUNTIME_DIR", pattern.c_str(), 1);
        }
    }
    static int argc = 1;
    static char name[] = "sk2_bench";
    static char *argv[] = {name, nullptr};
    slot.application = new TApplication(argc, argv);
}

// Frees the application (windows closed earlier are deleted first) and its runtime folder;
// nothing when no benchmark made it. The fixtures must be gone before (ReleaseFixedPorts).
inline void FreeOffscreenApplication()
{
    offscreen_detail::Slot &slot = offscreen_detail::TheSlot();
    if (slot.application != nullptr) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        delete slot.application;
        slot.application = nullptr;
    }
    if (!slot.runtimeDir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(slot.runtimeDir, ec);
        unsetenv("XDG_RUNTIME_DIR");
        slot.runtimeDir.clear();
    }
}

} // namespace bench
