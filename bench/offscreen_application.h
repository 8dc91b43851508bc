// The one Qt application object of the benchmark program, on the offscreen platform: made by
// the first benchmark that draws or opens windows, and freed by the program's main once the
// benchmarks have run and the fixtures (their windows among them) are gone, while Qt's own
// globals, which the windows and the application use as they go, are still there.
#pragma once

#include <cstdlib>

#include <QCoreApplication>
#include <QEvent>

#include "gui/Application.h"

namespace bench {

namespace offscreen_detail {

struct Slot {
    TApplication *application = nullptr;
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
    static int argc = 1;
    static char name[] = "sk2_bench";
    static char *argv[] = {name, nullptr};
    slot.application = new TApplication(argc, argv);
}

// Frees the application (windows closed earlier are deleted first); nothing when no benchmark
// made it. The fixtures must be gone before (ReleaseFixedPorts).
inline void FreeOffscreenApplication()
{
    offscreen_detail::Slot &slot = offscreen_detail::TheSlot();
    if (slot.application != nullptr) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        delete slot.application;
        slot.application = nullptr;
    }
}

} // namespace bench
