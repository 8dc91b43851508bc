// Messages and codes of the Skerry exceptions built from the string tables.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "skdbbase.h"
#include "skllexcp.h"
#include "sksrbase.h"
#include "sksrmgr.h"
#include "skunits.h"

namespace {

// skInit runs once before the suite and skFinish once after it, so the string tables that the
// messages come from stay open for every test in this fixture.
class ErrorMessageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { skInit(); }
    static void TearDownTestSuite() { skFinish(); }
};

// Stands in for a component: anything with Name() and ClassName() names itself in messages.
struct FakeComponent {
    std::string name;
    std::string Name() const { return name; }
    // ClassName always answers "TskTable". That is where the "<unnamed TskTable instance>" text in
    // the component cases comes from when name is empty.
    std::string ClassName() const { return "TskTable"; }
};

struct Outcome {
    std::string message;
    TskResult code;
};

// Runs raise and returns the message and code of the E it throws. When nothing is thrown, the
// sentinel pair makes both of the caller's expectations fail rather than pass silently. An
// exception of another type is not caught here, so it leaves the whole test as failed.
template <class E> Outcome caught(const std::function<void()> &raise)
{
    try {
        raise();
    } catch (const E &e) {
        return {e.Message(), e.ErrorCode()};
    }
    return {"(nothing raised)", -12345};
}

TEST_F(ErrorMessageTest, DatabaseErrorForms)
{
    const std::string table1 = "Table1";
    const std::string unnamed;
    FakeComponent named{"Table1"};
    FakeComponent anonymous{""};
    FakeComponent *nil = nullptr;

    // Result codes and the Fmt variants end in "[$hex/decimal]": 8706 is $2202, and -1 prints as
    // $FFFFFFFF. The plain object forms end in "[no error code]", yet ErrorCode still returns the
    // code that was passed. An unknown code such as 99 gives empty text, which leaves two spaces
    // after "Skerry:".
    struct Case {
        const char *what;
        std::function<void()> raise;
        std::string message;
        TskResult code;
    } cases[] = {
        {"no code", [] { throw EskDatabaseError::CreateNoCode("Disk on fire"); },
         "Skerry: Disk on fire [no error code]", 0},
        {"result, BDE range", [] { throw EskDatabaseError::CreateForResult(8706, 0); },
         "Skerry: At end of table. [$2202/8706]", 8706},
        {"result, general range", [] { RaiseResultError(288); },
         "Skerry: Timed out waiting for reply [$120/288]", 288},
        {"result, dataset range", [] { RaiseResultError(54587); },
         "Skerry: Cannot open session: No transport associated with Remote Server Engine "
         "[$D53B/54587]",
         54587},
        // A general text with a placeholder shows it literally when it comes back as a code.
        {"result, literal placeholder", [] { RaiseResultError(291); },
         "Skerry: Could not start %s protocol. [$123/291]", 291},
        {"result, unknown code", [] { RaiseResultError(99); }, "Skerry:  [$63/99]", 99},
        {"result, negative code", [] { RaiseResultError(-1); }, "Skerry:  [$FFFFFFFF/-1]", -1},
        {"object, nil", [] { RaiseObjectError(nullptr, "TskTable", 54557); },
         "Skerry: <nil pointer>: The table must be closed before performing this operation "
         "[no error code]",
         54557},
        {"object, unnamed", [&] { RaiseObjectError(&unnamed, "TskTable", 54558); },
         "Skerry: <unnamed TskTable instance>: The table must be open before performing this "
         "operation [no error code]",
         54558},
        {"object, named", [&] { RaiseObjectError(&table1, "TskTable", 54563); },
         "Skerry: Table1: Table not in editing mode [no error code]", 54563},
        {"object, free text",
         [&] { throw EskDatabaseError::CreateForObject(&table1, "TskTable", 7, "Some text"); },
         "Skerry: Table1: Some text [no error code]", 7},
        {"object fmt, named", [&] { RaiseObjectErrorFmt(&table1, "TskTable", 54575, {"ByName"}); },
         "Skerry: Table1: Index name [ByName] does not exist [$D52F/54575]", 54575},
        {"object fmt, nil", [] { RaiseObjectErrorFmt(nullptr, "TskTable", 54575, {"X"}); },
         "Skerry: <nil pointer>: Index name [X] does not exist [$D52F/54575]", 54575},
        {"component, named", [&] { RaiseObjectError(&named, 54563); },
         "Skerry: Table1: Table not in editing mode [no error code]", 54563},
        {"component, unnamed", [&] { RaiseObjectError(&anonymous, 54563); },
         "Skerry: <unnamed TskTable instance>: Table not in editing mode [no error code]", 54563},
        {"component, nil", [&] { RaiseObjectError(nil, 54563); },
         "Skerry: <nil pointer>: Table not in editing mode [no error code]", 54563},
        {"component fmt", [&] { RaiseObjectErrorFmt(&named, 54575, {"ByName"}); },
         "Skerry: Table1: Index name [ByName] does not exist [$D52F/54575]", 54575},
    };
    // The raising lambdas capture table1, unnamed, named, anonymous and nil by reference. Each
    // lambda runs inside this loop, while those locals are still alive.
    for (const Case &c : cases) {
        Outcome outcome = caught<EskDatabaseError>(c.raise);
        EXPECT_EQ(outcome.message, c.message) << c.what;
        EXPECT_EQ(outcome.code, c.code) << c.what;
    }
}

TEST_F(ErrorMessageTest, CheckRaisesOnlyForNonZero)
{
    // Zero is the success result, so Check must return quietly.
    EXPECT_NO_THROW(Check(0));
    try {
        Check(8706);
        FAIL() << "Check(8706) raised nothing";
    } catch (const EDatabaseError &e) { // the platform's class catches it
        // The catch of the platform's EDatabaseError shows that EskDatabaseError derives from it.
        // The dynamic_cast then checks that the concrete object is the Skerry class, and ASSERT
        // stops before a null result is dereferenced.
        auto *error = dynamic_cast<const EskDatabaseError *>(&e);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->ErrorCode(), 8706);
        EXPECT_EQ(error->Message(), "Skerry: At end of table. [$2202/8706]");
    }
}

TEST_F(ErrorMessageTest, ErrorTextComesFromTheTableOfItsRange)
{
    struct Case {
        TskResult code;
        const char *text;
    } cases[] = {
        {54530, "<nil pointer>"},             // dataset range
        {54783, ""},                          // last of the dataset range, absent
        {288, "Timed out waiting for reply"}, // general range
        {256, "Could not create temporary storage, size %d. Error %d/$%x [%s]"},
        {511, ""},                            // last of the general range, absent
        {255, ""},                            // below the general range: BDE, absent
        {512, ""},                            // above it: BDE, absent
        {114, ""},                            // a general text, but outside its range
        {54527, ""},                          // just below the dataset range: BDE
        {8449, "Cannot open a system file."}, // BDE
        {15444, "SK SERVER ERROR: The server-side filter timed out."},
    };
    // Each code is looked up only in the table whose range holds it: 256 to 511 in the general
    // table, 54528 to 54783 in the dataset table, and everything else in the BDE table. An absent
    // entry gives an empty string, and so does a general text asked for outside its range, such as
    // 114.
    for (const Case &c : cases)
        EXPECT_EQ(EskDatabaseError(std::string(), c.code).GetErrorText(), c.text) << c.code;

    // The buffer starts as "junk", so the empty result for 99 proves GetBDEErrorText overwrote it.
    // The 0 return shows that a missing code is not reported as a failure.
    char buffer[128] = "junk";
    EXPECT_EQ(GetBDEErrorText(8706, buffer), 0);
    EXPECT_STREQ(buffer, "At end of table.");
    EXPECT_EQ(GetBDEErrorText(99, buffer), 0);
    EXPECT_STREQ(buffer, "");
}

TEST_F(ErrorMessageTest, ErrorTextIsCutTo127Characters)
{
    // 114 is the one text longer than 127 characters; read it through the same 128-byte path.
    char buffer[128];
    // With a 128-byte buffer, GetStringZ keeps 127 characters and the terminating NUL. The
    // expected text is therefore the first 127 characters of the full string.
    SK_GENERAL_STRINGS->GetStringZ(114, buffer, sizeof buffer);
    std::string full = SK_GENERAL_STRINGS->GetString(114);
    ASSERT_GT(full.size(), 127u);
    EXPECT_EQ(std::string(buffer), full.substr(0, 127));
}

TEST_F(ErrorMessageTest, TableExceptionsFormatOrKeepTheirText)
{
    struct Case {
        const char *what;
        std::function<void()> raise;
        std::string message;
        TskResult code;
    } cases[] = {
        {"formatted",
         [] {
             // "Dict" and 7 fill the text's placeholders in order; the expected message shows both
             // the string and the integer substituted.
             RaiseTableError<EskException>(SK_GENERAL_STRINGS, 320, {"Dict", 7});
         },
         "Field, index or file number does not exist in the dictionary [Dict, item 7]", 320},
        {"unformatted keeps %d",
         [] { RaiseTableErrorNoArgs<EskCommsException>(SK_GENERAL_STRINGS, 325); },
         "Unknown field type encountered in a case statement [%d]", 325},
        {"server text",
         [] { RaiseTableError<EskServerException>(SK_SERVER_STRINGS, 82, {"Orders"}); },
         "The maximum number of indexes have already been added [Orders]", 82},
        {"absent id", [] { RaiseTableErrorNoArgs<EskClientException>(SK_GENERAL_STRINGS, 1); }, "",
         1},
    };
    // Each case is caught as the base EskException, whatever subclass the template raises. The
    // NoArgs form leaves "%d" in place, and an absent id gives an empty message while keeping code
    // 1.
    for (const Case &c : cases) {
        Outcome outcome = caught<EskException>(c.raise);
        EXPECT_EQ(outcome.message, c.message) << c.what;
        EXPECT_EQ(outcome.code, c.code) << c.what;
    }
    // The subclass survives the template.
    EXPECT_THROW(RaiseTableError<EskWinsockException>(SK_WINSOCK_ERROR_STRINGS, 10060, {}),
                 EskWinsockException);
}

TEST_F(ErrorMessageTest, ComponentErrorForm)
{
    struct Case {
        TskResult code;
        std::string message;
    } cases[] = {
        {1285, "Skerry: This object must be inactive before performing this operation. "
               "[$505/1285]"},
        {1289, "Skerry: A server name must be specified for the transport. [$509/1289]"},
        {99, "Skerry:  [$63/99]"},
    };
    for (const Case &c : cases) {
        // The lambda captures c by reference, which works because caught calls it at once. Unknown
        // code 99 gives empty text with the "[$63/99]" tail, as in the database error form.
        Outcome outcome = caught<EskServerComponentError>([&] { RaiseComponentError(c.code); });
        EXPECT_EQ(outcome.message, c.message);
        EXPECT_EQ(outcome.code, c.code);
    }
}

TEST(ErrorMessageBeforeStartUp, TablesNotYetOpenGiveEmptyTextsNotCrashes)
{
    // This test sits outside the fixture and calls skFinish itself, so it does not depend on the
    // order the tests run in; afterwards the dataset table pointer is null.
    skFinish();
    ASSERT_EQ(SK_DATASET_ERROR_STRINGS, nullptr);
    // With the tables closed, raising still works: the code is kept and the message is empty, with
    // no "Skerry:" prefix at all. TableMessage with a null table and CreateForResult keep to the
    // same rule.
    Outcome outcome = caught<EskDatabaseError>([] { RaiseResultError(8706); });
    EXPECT_EQ(outcome.code, 8706);
    EXPECT_EQ(outcome.message, "");
    EXPECT_EQ(TableMessage(nullptr, 288, {}), "");
    EXPECT_EQ(EskServerComponentError::CreateForResult(1285).ErrorCode(), 1285);
}

} // namespace
