// The screen cursor over Qt's application-wide override cursor.
#include "WaitCursor.h"

#include <QCursor>
#include <QGuiApplication>

namespace {

TCursor screenCursor = crDefault;
bool overrideSet = false;

} // namespace

void SetScreenCursor(TCursor cursor)
{
    screenCursor = cursor;
    bool wantOverride = cursor == crHourGlass;
    // Without a GUI application there is no cursor to change; the setting is still kept.
    if (wantOverride == overrideSet || qGuiApp == nullptr)
        return;
    if (wantOverride)
        QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    else
        QGuiApplication::restoreOverrideCursor();
    overrideSet = wantOverride;
}

TCursor ScreenCursor()
{
    return screenCursor;
}
