// A table window whose connection is lost while one of its dialogs or the replace run's question
// is up: the server goes away, the reconnect question is answered No, the window goes with the
// dialog, and the program goes on (the table opens again once the server is back).
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include "QVAReplace.h"
#include "gui/ExtCtrls.h"
#include "gui/ScriptedDialogs.h"
#include "sk2ui.h"
#include "skdb.h"
#include "table_window_fixture.h"

namespace {

using namespace table_window_test;

const QString kQuestion = QStringLiteral("The connection to the server has been lost. Reconnect?");

// Answers the window's dialogs: the dialog either loses the connection while it is up or is
// filled in by Fill; a "Replace ..." question loses it when LoseInQuestion; the reconnect
// question is answered No; anything else as its escape key would.
class LossAnswers : public TDialogAnswerer {
public:
    LossAnswers() : previous_(SetDialogAnswerer(this)) {}
    ~LossAnswers() override { SetDialogAnswerer(previous_); }

    std::function<void()> Lose;
    std::function<void(QDialog &)> Fill; // nil: the loss comes while the dialog is up
    bool loseInQuestion = false;
    int questions = 0;
    std::vector<DialogShown> others;

    DialogAnswer Answer(const DialogShown &shown) override
    {
        if (shown.kind == DialogKind::Form) {
            if (Fill)
                return DialogAnswer::WithForm(Fill);
            return DialogAnswer::WithForm([this](QDialog &) { Lose(); });
        }
        if (shown.kind == DialogKind::Message && shown.text.startsWith(kQuestion)) {
            ++questions;
            return DialogAnswer::Result(mrNo);
        }
        if (loseInQuestion && shown.kind == DialogKind::Message &&
            shown.text.startsWith(QStringLiteral("Replace \""))) {
            Lose();
            return DialogAnswer::Result(mrYes);
        }
        others.push_back(shown);
        return DialogAnswer::Result(MessageDlgEscapeResult(shown.buttons));
    }

private:
    TDialogAnswerer *previous_;
};

// Every "Company" is replaced, each confirmed by its question.
void FillReplace(QDialog &form)
{
    auto &dialog = static_cast<TFrmQVAReplace &>(form);
    QComboBox *fields = dialog.ComboBoxField();
    for (int i = 0; i < fields->count(); ++i) {
        fields->setCurrentIndex(i);
        if (TQVAFieldDialog::FieldItemName(fields) == "Company")
            break;
    }
    dialog.EditReplaceString()->setText(QStringLiteral("Lost"));
    dialog.RadioGroupDirection()->SetItemIndex(2);
    dialog.CheckBoxPromptReplace()->setChecked(true);
    dialog.BitBtnOk()->click();
}

// What is up when the connection goes: the dialog the command opens, or (with Fill) the
// question of the run the filled-in dialog starts.
struct LossCase {
    const char *name;
    void (TFrmQVATable::*command)();
    void (*fill)(QDialog &);
};

void PrintTo(const LossCase &c, std::ostream *out)
{
    *out << c.name;
}

class TableWindowLossTest : public TableWindowFixture,
                            public ::testing::WithParamInterface<LossCase> {
protected:
    static void SetUpTestSuite() { StartServer("QUVLOSS", {30, 6, 5, 0}); }
    void SetUp() override
    {
        TableWindowFixture::SetUp();
        savedMessages_ = MessagePrompt;
        MessagePrompt = SkerryMessageBox;
    }
    void TearDown() override
    {
        MessagePrompt = savedMessages_;
        TableWindowFixture::TearDown();
    }

private:
    TskMessagePrompt savedMessages_;
};

TEST_P(TableWindowLossTest, TheWindowGoesWithWhatIsUpWhenTheReconnectIsRefused)
{
    const LossCase &c = GetParam();
    TFrmQVATable *opened = Open("Customers");
    ASSERT_NE(opened, nullptr);
    QPointer<TFrmQVATable> window(opened);

    LossAnswers answers;
    if (c.fill != nullptr)
        answers.Fill = c.fill;
    answers.loseInQuestion = c.fill != nullptr;
    // The server goes away; the client notices on its own, asks, and the No closes the
    // window's tables, which releases the window.
    answers.Lose = [&] {
        server_->Stop();
        QElapsedTimer waited;
        waited.start();
        while (!window.isNull() && waited.elapsed() < 10000) {
            QApplication::processEvents(QEventLoop::AllEvents, 20);
            DeleteReleased();
        }
    };
    (opened->*c.command)();
    DeleteReleased();

    EXPECT_TRUE(window.isNull());
    EXPECT_TRUE(main_->TableWindows().isEmpty());
    EXPECT_EQ(answers.questions, 1);
    EXPECT_TRUE(answers.others.empty()) << answers.others.front().text.toStdString();

    // The program goes on: with the server back the table opens again.
    server_->Start();
    TFrmQVATable *again = Open("Customers");
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->Table()->Active());
}

INSTANTIATE_TEST_SUITE_P(
    WhatIsUp, TableWindowLossTest,
    ::testing::Values(LossCase{"RangeDialog", &TFrmQVATable::MIRangeClick, nullptr},
                      LossCase{"FilterDialog", &TFrmQVATable::MIFilterClick, nullptr},
                      LossCase{"SearchDialog", &TFrmQVATable::MISearchClick, nullptr},
                      LossCase{"SearchAndReplaceDialog", &TFrmQVATable::MISearchAndReplaceClick,
                               nullptr},
                      LossCase{"ReplaceDialog", &TFrmQVATable::MIReplaceClick, nullptr},
                      LossCase{"ReplaceQuestion", &TFrmQVATable::MIReplaceClick, FillReplace}),
    [](const ::testing::TestParamInfo<LossCase> &info) { return std::string(info.param.name); });

} // namespace
