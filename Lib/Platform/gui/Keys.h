// Keys as the system's handlers see them: virtual-key codes and the shift state, made from Qt's
// key events in one place.
#pragma once

#include <cstdint>

#include <Qt>

#include "vcl/Sets.h"

class QKeyEvent;

using TKeyCode = std::uint16_t;

constexpr TKeyCode VK_BACK = 8;
constexpr TKeyCode VK_TAB = 9;
constexpr TKeyCode VK_RETURN = 13;
constexpr TKeyCode VK_SHIFT = 16;
constexpr TKeyCode VK_CONTROL = 17;
constexpr TKeyCode VK_MENU = 18; // Alt
constexpr TKeyCode VK_PAUSE = 19;
constexpr TKeyCode VK_CAPITAL = 20;
constexpr TKeyCode VK_ESCAPE = 27;
constexpr TKeyCode VK_SPACE = 32;
constexpr TKeyCode VK_PRIOR = 33; // Page Up
constexpr TKeyCode VK_NEXT = 34;  // Page Down
constexpr TKeyCode VK_END = 35;
constexpr TKeyCode VK_HOME = 36;
constexpr TKeyCode VK_LEFT = 37;
constexpr TKeyCode VK_UP = 38;
constexpr TKeyCode VK_RIGHT = 39;
constexpr TKeyCode VK_DOWN = 40;
constexpr TKeyCode VK_SNAPSHOT = 44;
constexpr TKeyCode VK_INSERT = 45;
constexpr TKeyCode VK_DELETE = 46;
constexpr TKeyCode VK_LWIN = 91;
constexpr TKeyCode VK_APPS = 93;
constexpr TKeyCode VK_NUMPAD0 = 96; // to VK_NUMPAD9 = 105
constexpr TKeyCode VK_MULTIPLY = 106;
constexpr TKeyCode VK_ADD = 107;
constexpr TKeyCode VK_SUBTRACT = 109;
constexpr TKeyCode VK_DECIMAL = 110;
constexpr TKeyCode VK_DIVIDE = 111;
constexpr TKeyCode VK_F1 = 112; // to VK_F24 = 135
constexpr TKeyCode VK_F2 = 113;
constexpr TKeyCode VK_F3 = 114;
constexpr TKeyCode VK_F4 = 115;
constexpr TKeyCode VK_F10 = 121;
constexpr TKeyCode VK_NUMLOCK = 144;
constexpr TKeyCode VK_SCROLL = 145;
constexpr TKeyCode VK_OEM_1 = 186;      // ; :
constexpr TKeyCode VK_OEM_PLUS = 187;   // = +
constexpr TKeyCode VK_OEM_COMMA = 188;  // , <
constexpr TKeyCode VK_OEM_MINUS = 189;  // - _
constexpr TKeyCode VK_OEM_PERIOD = 190; // . >
constexpr TKeyCode VK_OEM_2 = 191;      // / ?
constexpr TKeyCode VK_OEM_3 = 192;      // ` ~
constexpr TKeyCode VK_OEM_4 = 219;      // [ {
constexpr TKeyCode VK_OEM_5 = 220;      // \ |
constexpr TKeyCode VK_OEM_6 = 221;      // ] }
constexpr TKeyCode VK_OEM_7 = 222;      // ' "

enum TShiftStateItem { ssShift, ssAlt, ssCtrl, ssLeft, ssRight, ssMiddle, ssDouble };
using TShiftState = TSet<TShiftStateItem>;

// The virtual-key code of a key: letters and digits are their upper-case characters, keys of the
// numeric keypad their own codes (its Enter is Return), punctuation the code of its key on a US
// keyboard whichever character the shift state made of it, and a Latin-1 letter of another
// layout its own character code. 0 for a key without a code.
TKeyCode VirtualKeyOf(Qt::Key key, Qt::KeyboardModifiers modifiers);
TKeyCode VirtualKeyOf(const QKeyEvent &event);

// Shift, Ctrl and Alt, and the mouse buttons held; other modifiers (the keypad flag, the
// Windows key) are not part of the shift state.
TShiftState ShiftStateOf(Qt::KeyboardModifiers modifiers, Qt::MouseButtons buttons = Qt::NoButton);
