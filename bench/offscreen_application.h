// The one Qt application object of the benchmark program, on the offscreen platform: made by
// the first benchmark that draws or opens windows, and kept until the program ends (never
// destroyed: Qt's own globals that the windows set up after it, the input devices' list among
// them, would be gone before it at the program's end, and its destructor would use them).
#pragma once

#include <cstdlib>

#include <QCoreApplication>

#include "gui/Application.h"

namespace bench {

inline void UseOffscreenApplication()
{
    if (QCoreApplication::instance() != nullptr)
        return;
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static char name[] = "sk2_bench";
    static char *argv[] = {name, nullptr};
    // Never destroyed: Qt's own registries (its input devices among them) are statics made
    // after it, and go before a static application would at the program's exit.
    static TApplication *application = new TApplication(argc, argv);
    (void)application;
}

} // namespace bench
