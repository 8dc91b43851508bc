// Qt's keys to virtual-key codes.
#include "Keys.h"

#include <QKeyEvent>

namespace {

// One entry of kKeys: a Qt key value and the code it maps to.
struct KeyCode {
    int key;
    TKeyCode code;
};

// Keys whose code does not follow from the key's own value. Shifted punctuation of a US keyboard
// carries the code of its unshifted key.
constexpr KeyCode kKeys[] = {
    {Qt::Key_Backspace, VK_BACK},
    {Qt::Key_Tab, VK_TAB},
    {Qt::Key_Backtab, VK_TAB},
    {Qt::Key_Return, VK_RETURN},
    {Qt::Key_Enter, VK_RETURN},
    {Qt::Key_Shift, VK_SHIFT},
    {Qt::Key_Control, VK_CONTROL},
    {Qt::Key_Alt, VK_MENU},
    {Qt::Key_AltGr, VK_MENU},
    {Qt::Key_Pause, VK_PAUSE},
    {Qt::Key_CapsLock, VK_CAPITAL},
    {Qt::Key_Escape, VK_ESCAPE},
    {Qt::Key_Space, VK_SPACE},
    {Qt::Key_PageUp, VK_PRIOR},
    {Qt::Key_PageDown, VK_NEXT},
    {Qt::Key_End, VK_END},
    {Qt::Key_Home, VK_HOME},
    {Qt::Key_Left, VK_LEFT},
    {Qt::Key_Up, VK_UP},
    {Qt::Key_Right, VK_RIGHT},
    {Qt::Key_Down, VK_DOWN},
    {Qt::Key_Print, VK_SNAPSHOT},
    {Qt::Key_Insert, VK_INSERT},
    {Qt::Key_Delete, VK_DELETE},
    {Qt::Key_Meta, VK_LWIN},
    {Qt::Key_Menu, VK_APPS},
    {Qt::Key_NumLock, VK_NUMLOCK},
    {Qt::Key_ScrollLock, VK_SCROLL},
    {Qt::Key_Semicolon, VK_OEM_1},
    {Qt::Key_Colon, VK_OEM_1},
    {Qt::Key_Equal, VK_OEM_PLUS},
    {Qt::Key_Plus, VK_OEM_PLUS},
    {Qt::Key_Comma, VK_OEM_COMMA},
    {Qt::Key_Less, VK_OEM_COMMA},
    {Qt::Key_Minus, VK_OEM_MINUS},
    {Qt::Key_Underscore, VK_OEM_MINUS},
    {Qt::Key_Period, VK_OEM_PERIOD},
    {Qt::Key_Greater, VK_OEM_PERIOD},
    {Qt::Key_Slash, VK_OEM_2},
    {Qt::Key_Question, VK_OEM_2},
    {Qt::Key_QuoteLeft, VK_OEM_3},
    {Qt::Key_AsciiTilde, VK_OEM_3},
    {Qt::Key_BracketLeft, VK_OEM_4},
    {Qt::Key_BraceLeft, VK_OEM_4},
    {Qt::Key_Backslash, VK_OEM_5},
    {Qt::Key_Bar, VK_OEM_5},
    {Qt::Key_BracketRight, VK_OEM_6},
    {Qt::Key_BraceRight, VK_OEM_6},
    {Qt::Key_Apostrophe, VK_OEM_7},
    {Qt::Key_QuoteDbl, VK_OEM_7},
    {Qt::Key_Exclam, '1'},
    {Qt::Key_At, '2'},
    {Qt::Key_NumberSign, '3'},
    {Qt::Key_Dollar, '4'},
    {Qt::Key_Percent, '5'},
    {Qt::Key_AsciiCircum, '6'},
    {Qt::Key_Ampersand, '7'},
    {Qt::Key_Asterisk, '8'},
    {Qt::Key_ParenLeft, '9'},
    {Qt::Key_ParenRight, '0'},
};

// The keypad's own codes (with Num Lock on; its other keys report as the navigation keys).
TKeyCode KeypadCode(int key)
{
    // Qt's digit keys are consecutive, so Key_7 gives VK_NUMPAD0 + 7 = 103.
    if (key >= Qt::Key_0 && key <= Qt::Key_9)
        return static_cast<TKeyCode>(VK_NUMPAD0 + (key - Qt::Key_0));
    switch (key) {
    case Qt::Key_Asterisk:
        return VK_MULTIPLY;
    case Qt::Key_Plus:
        return VK_ADD;
    case Qt::Key_Minus:
        return VK_SUBTRACT;
    case Qt::Key_Period:
    case Qt::Key_Comma:
        return VK_DECIMAL;
    case Qt::Key_Slash:
        return VK_DIVIDE;
    default:
        // 0 sends VirtualKeyOf on to the ordinary mapping. For example, the keypad's Enter arrives
        // as Key_Enter and becomes VK_RETURN through kKeys.
        return 0;
    }
}

} // namespace

TKeyCode VirtualKeyOf(Qt::Key key, Qt::KeyboardModifiers modifiers)
{
    const int k = key;
    // Checked first because keypad digits and operators carry the same Qt::Key values as the main
    // keys. Without this, keypad 7 would map to '7' and keypad * to '8'.
    if (modifiers & Qt::KeypadModifier)
        if (TKeyCode code = KeypadCode(k))
            return code;
    // Qt's letter and digit key values are the upper-case ASCII characters, which are also their
    // virtual-key codes.
    if ((k >= Qt::Key_A && k <= Qt::Key_Z) || (k >= Qt::Key_0 && k <= Qt::Key_9))
        return static_cast<TKeyCode>(k);
    // Function keys are consecutive in both Qt and the code range: Key_F5 gives 112 + 4 = 116.
    if (k >= Qt::Key_F1 && k <= Qt::Key_F24)
        return static_cast<TKeyCode>(VK_F1 + (k - Qt::Key_F1));
    // A linear scan where the first match wins. Shifted punctuation such as Key_Asterisk reaches
    // its table entry only when the keypad branch above returned nothing.
    for (const KeyCode &entry : kKeys)
        if (entry.key == k)
            return entry.code;
    // Letters of other layouts (Latin-1): the character itself, upper case as Qt reports it.
    if (k >= 0xC0 && k <= 0xFF && k != 0xD7 && k != 0xF7)
        return static_cast<TKeyCode>(k);
    // Keys with no mapping give 0.
    return 0;
}

TKeyCode VirtualKeyOf(const QKeyEvent &event)
{
    // Qt reports the key as an int, which is cast back to Qt::Key for the main overload.
    return VirtualKeyOf(static_cast<Qt::Key>(event.key()), event.modifiers());
}

TShiftState ShiftStateOf(Qt::KeyboardModifiers modifiers, Qt::MouseButtons buttons)
{
    // Starts empty. ssDouble is never set here; a double click has to be added by the caller.
    TShiftState state;
    if (modifiers & Qt::ShiftModifier)
        state.Include(ssShift);
    if (modifiers & Qt::AltModifier)
        state.Include(ssAlt);
    if (modifiers & Qt::ControlModifier)
        state.Include(ssCtrl);
    if (buttons & Qt::LeftButton)
        state.Include(ssLeft);
    if (buttons & Qt::RightButton)
        state.Include(ssRight);
    if (buttons & Qt::MiddleButton)
        state.Include(ssMiddle);
    return state;
}
