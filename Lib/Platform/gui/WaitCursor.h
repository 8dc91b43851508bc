// The screen cursor: the hourglass shown while long operations (server calls) run.
#pragma once

enum TCursor { crDefault = 0, crHourGlass = -11 };

// One screen-wide setting, not a stack: setting crDefault ends the hourglass whoever set it.
void SetScreenCursor(TCursor cursor);
TCursor ScreenCursor();

// Hourglass for the guard's lifetime; the cursor is reset to the default in every case.
class TWaitCursor {
public:
    TWaitCursor() { SetScreenCursor(crHourGlass); }
    ~TWaitCursor() { SetScreenCursor(crDefault); }
    TWaitCursor(const TWaitCursor &) = delete;
    TWaitCursor &operator=(const TWaitCursor &) = delete;
};
