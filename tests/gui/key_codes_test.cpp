// Qt's key events as virtual-key codes and shift states.
#include <gtest/gtest.h>

#include <QKeyEvent>

#include "QtTestApplication.h"
#include "gui/Keys.h"

namespace {

// One row of the table: the Qt key and modifiers a press event carries, and the code VirtualKeyOf
// is expected to return for that event; 0 is expected where a key has no code.
struct KeyCase {
    Qt::Key key;
    // The modifiers change the expected code: Key_0 without modifiers expects 48, while Key_0 with
    // kPad expects 96.
    Qt::KeyboardModifiers modifiers;
    TKeyCode code;
};

class VirtualKeys : public ::testing::TestWithParam<KeyCase> {};

// Runs once for each KeyCase in the Table instantiation below, each row as a test of its own.
TEST_P(VirtualKeys, MapToTheCodesOfTheSystemsHandlers)
{
    const KeyCase &c = GetParam();
    // The event is built with no text, so the expected code must follow from the key and modifiers
    // alone.
    QKeyEvent event(QEvent::KeyPress, c.key, c.modifiers);
    // The key is printed in hex so that a failing row can be found in the table.
    EXPECT_EQ(VirtualKeyOf(event), c.code) << "Qt key 0x" << std::hex << c.key;
}

const Qt::KeyboardModifiers kNone = Qt::NoModifier;
// Marks an event as coming from the keypad: digits and operators then expect keypad codes, while
// Home and Down keep the navigation codes 36 and 40.
const Qt::KeyboardModifiers kPad = Qt::KeypadModifier;

// Table becomes the prefix of the generated test names, one test per row.
INSTANTIATE_TEST_SUITE_P(
    Table, VirtualKeys,
    ::testing::Values(
        // Letters whatever the shift state, digits of the main keyboard.
        KeyCase{Qt::Key_A, kNone, 65}, KeyCase{Qt::Key_D, Qt::ControlModifier, 68},
        KeyCase{Qt::Key_Z, Qt::ShiftModifier, 90}, KeyCase{Qt::Key_0, kNone, 48},
        KeyCase{Qt::Key_9, kNone, 57},
        // Editing and moving.
        KeyCase{Qt::Key_Return, kNone, 13}, KeyCase{Qt::Key_Enter, kPad, 13},
        KeyCase{Qt::Key_Escape, kNone, 27}, KeyCase{Qt::Key_Backspace, kNone, 8},
        KeyCase{Qt::Key_Tab, kNone, 9}, KeyCase{Qt::Key_Backtab, Qt::ShiftModifier, 9},
        KeyCase{Qt::Key_Space, kNone, 32}, KeyCase{Qt::Key_PageUp, kNone, 33},
        KeyCase{Qt::Key_PageDown, kNone, 34}, KeyCase{Qt::Key_End, kNone, 35},
        KeyCase{Qt::Key_Home, kNone, 36}, KeyCase{Qt::Key_Left, kNone, 37},
        KeyCase{Qt::Key_Up, kNone, 38}, KeyCase{Qt::Key_Right, kNone, 39},
        KeyCase{Qt::Key_Down, kNone, 40}, KeyCase{Qt::Key_Insert, kNone, 45},
        KeyCase{Qt::Key_Delete, kNone, 46},
        // Navigation keys of the keypad (Num Lock off) are the navigation keys.
        KeyCase{Qt::Key_Home, kPad, 36}, KeyCase{Qt::Key_Down, kPad, 40},
        // Function keys.
        KeyCase{Qt::Key_F1, kNone, 112}, KeyCase{Qt::Key_F2, kNone, 113},
        KeyCase{Qt::Key_F3, kNone, 114}, KeyCase{Qt::Key_F10, Qt::ShiftModifier, 121},
        KeyCase{Qt::Key_F12, kNone, 123},
        // The keypad's own codes.
        KeyCase{Qt::Key_0, kPad, 96}, KeyCase{Qt::Key_7, kPad, 103},
        KeyCase{Qt::Key_Asterisk, kPad, 106}, KeyCase{Qt::Key_Plus, kPad, 107},
        KeyCase{Qt::Key_Minus, kPad, 109}, KeyCase{Qt::Key_Period, kPad, 110},
        KeyCase{Qt::Key_Slash, kPad, 111},
        // Punctuation is its key on a US keyboard, shifted or not.
        KeyCase{Qt::Key_Semicolon, kNone, 186}, KeyCase{Qt::Key_Colon, Qt::ShiftModifier, 186},
        KeyCase{Qt::Key_Equal, kNone, 187}, KeyCase{Qt::Key_Plus, Qt::ShiftModifier, 187},
        KeyCase{Qt::Key_Comma, kNone, 188}, KeyCase{Qt::Key_Minus, kNone, 189},
        KeyCase{Qt::Key_Period, kNone, 190}, KeyCase{Qt::Key_Slash, kNone, 191},
        KeyCase{Qt::Key_QuoteLeft, kNone, 192}, KeyCase{Qt::Key_BracketLeft, kNone, 219},
        KeyCase{Qt::Key_Backslash, kNone, 220}, KeyCase{Qt::Key_BracketRight, kNone, 221},
        KeyCase{Qt::Key_Apostrophe, kNone, 222}, KeyCase{Qt::Key_Exclam, Qt::ShiftModifier, 49},
        KeyCase{Qt::Key_ParenRight, Qt::ShiftModifier, 48},
        // Modifier keys themselves.
        KeyCase{Qt::Key_Shift, Qt::ShiftModifier, 16},
        KeyCase{Qt::Key_Control, Qt::ControlModifier, 17},
        KeyCase{Qt::Key_Alt, Qt::AltModifier, 18},
        // A letter of another layout is its own character; a key without a code is 0.
        KeyCase{Qt::Key_Adiaeresis, kNone, 0xC4}, KeyCase{Qt::Key_multiply, kNone, 0},
        KeyCase{Qt::Key_VolumeUp, kNone, 0}, KeyCase{Qt::Key_unknown, kNone, 0}));

TEST(ShiftState, HoldsShiftCtrlAltAndTheMouseButtonsOnly)
{
    EXPECT_TRUE(ShiftStateOf(Qt::NoModifier).Empty());
    EXPECT_TRUE(ShiftStateOf(Qt::KeypadModifier).Empty()); // keypad Enter is a plain Enter
    // Meta has no member in the shift state, so it is dropped.
    EXPECT_TRUE(ShiftStateOf(Qt::MetaModifier).Empty());
    // The expected set is wrapped in parentheses because its comma would otherwise split the
    // macro's arguments.
    EXPECT_EQ(ShiftStateOf(Qt::ShiftModifier | Qt::ControlModifier),
              (TShiftState{ssShift, ssCtrl}));
    // The keypad modifier is dropped beside Alt, leaving ssAlt only.
    EXPECT_EQ(ShiftStateOf(Qt::AltModifier | Qt::KeypadModifier), TShiftState{ssAlt});
    // The second argument carries mouse buttons, and each pressed button adds its own member.
    EXPECT_EQ(ShiftStateOf(Qt::NoModifier, Qt::LeftButton | Qt::RightButton),
              (TShiftState{ssLeft, ssRight}));
    // A single-member set has no comma, so it needs no extra parentheses.
    EXPECT_EQ(ShiftStateOf(Qt::NoModifier, Qt::MiddleButton), TShiftState{ssMiddle});
}

} // namespace
