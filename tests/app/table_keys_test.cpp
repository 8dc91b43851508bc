// The table window's keys on its grid as one table of (key, modifiers, field type, state) ->
// action, through the same mapping from Qt's key events that the grid uses; the character the
// locate popup starts with; and the rule by which a search matches a field's text.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include <QString>

#include "QVASearch.h"
#include "QVATable.h"
#include "gui/AnsiText.h"
#include "gui/Keys.h"
#include "gui/QtTestApplication.h"
#include "vcl/DB.h"

namespace {

using Action = TFrmQVATable::TGridKeyAction;

// Stands in for the field type when the grid has no selected column: Ctrl+Shift locate and Ctrl+D
// expect None with it, while Ctrl+Alt+D still copies the record.
constexpr int kNoColumn = -1;
// Ctrl+Shift is the locate chord: adding Alt or dropping Ctrl turns the same letter into None.
const Qt::KeyboardModifiers kCtrlShift = Qt::ControlModifier | Qt::ShiftModifier;
const Qt::KeyboardModifiers kCtrlAlt = Qt::ControlModifier | Qt::AltModifier;

// One row of the key table: name becomes the test's name, and key with modifiers is what a Qt key
// event would carry to the grid.
struct KeyCase {
    const char *name;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    // A field type constant or kNoColumn, so an int rather than the field type enum.
    int fieldType;
    TDataSetState state;
    Action action;
};

// Found by gtest through argument-dependent lookup, so a failing row is printed by its name
// instead of as raw bytes.
void PrintTo(const KeyCase &c, std::ostream *os)
{
    *os << c.name;
}

// Has no state of its own: every row of the table runs the one test below.
class GridKeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(GridKeyTest, TheKeyDoesWhatTheTableSays)
{
    const KeyCase &c = GetParam();
    // The modifiers are used twice, once folded into the key code and once as the shift state, as
    // the grid gets them; the keypad case relies on this mapping to reach a code from 33 up.
    const TKeyCode code = VirtualKeyOf(c.key, c.modifiers);
    EXPECT_EQ(TFrmQVATable::GridKeyAction(code, ShiftStateOf(c.modifiers), c.fieldType, c.state),
              c.action);
}

// Shared by the key and match tables; gtest accepts only letters, digits and underscores in these
// names, and each must be unique within its suite, which the names in both tables keep.
template <class Case> std::string CaseName(const ::testing::TestParamInfo<Case> &info)
{
    return info.param.name;
}

// For example, Ctrl+D while browsing yields EditDittoField, because the record must enter editing
// before a field can change, while in edit or insert state the same chord yields DittoField.
INSTANTIATE_TEST_SUITE_P(
    Keys, GridKeyTest,
    ::testing::Values(
        // Ctrl+Shift with a key code from 33 to 255 locates in the selected column.
        KeyCase{"LetterLocates", Qt::Key_A, kCtrlShift, ftString, dsBrowse, Action::Locate},
        KeyCase{"LocatesWhileEditing", Qt::Key_A, kCtrlShift, ftInteger, dsEdit, Action::Locate},
        KeyCase{"PageUpIsCode33", Qt::Key_PageUp, kCtrlShift, ftString, dsBrowse, Action::Locate},
        KeyCase{"FunctionKey", Qt::Key_F5, kCtrlShift, ftDate, dsBrowse, Action::Locate},
        KeyCase{"KeypadDigit", Qt::Key_0, kCtrlShift | Qt::KeypadModifier, ftFloat, dsBrowse,
                Action::Locate},
        KeyCase{"Punctuation", Qt::Key_Semicolon, kCtrlShift, ftString, dsBrowse, Action::Locate},
        KeyCase{"ShiftedDigit", Qt::Key_Exclam, kCtrlShift, ftString, dsBrowse, Action::Locate},
        KeyCase{"CtrlShiftDLocates", Qt::Key_D, kCtrlShift, ftString, dsBrowse, Action::Locate},
        KeyCase{"SpaceIsBelow33", Qt::Key_Space, kCtrlShift, ftString, dsBrowse, Action::None},
        KeyCase{"TabIsBelow33", Qt::Key_Tab, kCtrlShift, ftString, dsBrowse, Action::None},
        KeyCase{"AltTooIsNothing", Qt::Key_A, kCtrlShift | Qt::AltModifier, ftString, dsBrowse,
                Action::None},
        KeyCase{"ShiftAloneIsTyping", Qt::Key_A, Qt::ShiftModifier, ftString, dsBrowse,
                Action::None},
        KeyCase{"NoColumnNoLocate", Qt::Key_A, kCtrlShift, kNoColumn, dsBrowse, Action::None},
        KeyCase{"MemoCannotBeLocated", Qt::Key_A, kCtrlShift, ftMemo, dsBrowse, Action::None},
        KeyCase{"PictureCannotBeLocated", Qt::Key_A, kCtrlShift, ftGraphic, dsBrowse, Action::None},
        // Ctrl+D: the selected field from the ditto values, editing first when browsing.
        KeyCase{"DittoStartsTheEdit", Qt::Key_D, Qt::ControlModifier, ftString, dsBrowse,
                Action::EditDittoField},
        KeyCase{"DittoWhileEditing", Qt::Key_D, Qt::ControlModifier, ftInteger, dsEdit,
                Action::DittoField},
        KeyCase{"DittoWhileInserting", Qt::Key_D, Qt::ControlModifier, ftDate, dsInsert,
                Action::DittoField},
        KeyCase{"DittoOfABlob", Qt::Key_D, Qt::ControlModifier, ftGraphic, dsBrowse,
                Action::EditDittoField},
        KeyCase{"DittoNeedsAColumn", Qt::Key_D, Qt::ControlModifier, kNoColumn, dsBrowse,
                Action::None},
        // Ctrl+Alt+D: the whole record, in a new record after the current one when browsing.
        KeyCase{"RecordCopyWhenBrowsing", Qt::Key_D, kCtrlAlt, ftString, dsBrowse,
                Action::NewDittoRecord},
        KeyCase{"RecordCopyNeedsNoColumn", Qt::Key_D, kCtrlAlt, kNoColumn, dsBrowse,
                Action::NewDittoRecord},
        KeyCase{"RecordCopyIntoTheEditedRecord", Qt::Key_D, kCtrlAlt, ftString, dsEdit,
                Action::DittoRecord},
        KeyCase{"RecordCopyIntoTheInsertedRecord", Qt::Key_D, kCtrlAlt, kNoColumn, dsInsert,
                Action::DittoRecord},
        KeyCase{"ShiftSpoilsTheRecordCopy", Qt::Key_D, kCtrlAlt | Qt::ShiftModifier, ftString,
                dsBrowse, Action::None},
        KeyCase{"AltDIsNothing", Qt::Key_D, Qt::AltModifier, ftString, dsBrowse, Action::None},
        KeyCase{"PlainDIsTyping", Qt::Key_D, Qt::NoModifier, ftString, dsEdit, Action::None},
        KeyCase{"CtrlEIsNothing", Qt::Key_E, Qt::ControlModifier, ftString, dsBrowse,
                Action::None}),
    CaseName<KeyCase>);

// key is a raw TKeyCode, not a Qt key, so codes above the Qt mapping such as 128 can be given
// directly.
struct LocateCase {
    TKeyCode key;
    // Non-ASCII expectations are written as UTF-8 bytes and converted with fromUtf8 before
    // comparing, so the check does not depend on the source file's encoding.
    const char *text; // UTF-8
};

class LocateTextTest : public ::testing::TestWithParam<LocateCase> {};

// The popup starts with the character whose code is the key code, in the system's code page.
TEST_P(LocateTextTest, TheKeyCodeIsTheCharacter)
{
    // LocateText returns a QString, so both sides compare as Unicode text.
    EXPECT_EQ(TFrmQVATable::LocateText(GetParam().key), QString::fromUtf8(GetParam().text));
}

INSTANTIATE_TEST_SUITE_P(Codes, LocateTextTest,
                         ::testing::Values(LocateCase{'A', "A"}, LocateCase{'7', "7"},
                                           LocateCase{VK_PRIOR, "!"}, LocateCase{VK_HOME, "$"},
                                           LocateCase{VK_NUMPAD0, "`"}, LocateCase{VK_F1 + 4, "t"},
                                           LocateCase{VK_OEM_1, "\xC2\xBA"},
                                           LocateCase{VK_OEM_7, "\xC3\x9E"},
                                           LocateCase{128, "\xE2\x82\xAC"}));

// One search case: the field text, the searched text, the criteria and case sensitivity, with
// whether they should match.
struct MatchCase {
    const char *name;
    const char *text;
    const char *search;
    // A plain int32 rather than the criteria enum, so the table can pass 3, a value no criteria
    // constant is given here, and expect no match.
    std::int32_t criteria;
    bool caseSensitive;
    bool matches;
};

void PrintTo(const MatchCase &c, std::ostream *os)
{
    *os << c.name;
}

class SearchMatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(SearchMatchTest, TheTextMatchesByTheCriteria)
{
    const MatchCase &c = GetParam();
    // Each call is independent: no state carries from one row to the next.
    EXPECT_EQ(SearchMatches(c.text, c.search, c.criteria, c.caseSensitive), c.matches);
}

// The empty search text has its own rule: under whole words it matches only an empty field (""
// against "" is true, "x" against "" is false), while start-with and exists never match it, not
// even against an empty field.
INSTANTIATE_TEST_SUITE_P(
    Criteria, SearchMatchTest,
    ::testing::Values(
        MatchCase{"StartWithIgnoresCase", "ABCD", "abc", scStartWith, false, true},
        MatchCase{"StartWithSameText", "abc", "abc", scStartWith, false, true},
        MatchCase{"StartWithNotInside", "xabc", "abc", scStartWith, false, false},
        MatchCase{"StartWithCaseOn", "ABCD", "abc", scStartWith, true, false},
        MatchCase{"WholeIsEqual", "Oslo", "oslo", scWholeWords, false, true},
        MatchCase{"WholeIsNotAPart", "Oslo fjord", "Oslo", scWholeWords, false, false},
        MatchCase{"ExistsAnywhere", "banana", "nan", scExists, false, true},
        MatchCase{"ExistsCaseOn", "banana", "NAN", scExists, true, false},
        MatchCase{"EmptyIsTheEmptyWhole", "", "", scWholeWords, false, true},
        MatchCase{"EmptyIsNoWhole", "x", "", scWholeWords, false, false},
        MatchCase{"EmptyStartsNothing", "x", "", scStartWith, false, false},
        MatchCase{"EmptyExistsNowhere", "", "", scExists, false, false},
        // Only a to z change case: accented letters must match exactly.
        MatchCase{"AsciiRuleOnly", "\xC9t\xE9", "\xE9T\xE9", scWholeWords, false, false},
        MatchCase{"AccentsMatchThemselves", "\xC9t\xE9", "\xC9T\xE9", scWholeWords, false, true},
        MatchCase{"UnknownCriteria", "abc", "abc", 3, false, false}),
    CaseName<MatchCase>);

} // namespace
