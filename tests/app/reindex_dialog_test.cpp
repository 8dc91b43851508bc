// The reindex dialog's own layout: a header no taller than its captions over a list drawn in the
// header's two columns, the first column kept at its width until the window is laid out.
#include <algorithm>

#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QImage>
#include <QListWidget>
#include <QResizeEvent>
#include <QTest>

#include "QVAReIndex.h"
#include "gui/QtTestApplication.h"

namespace {

// Whether any pixel of Image in columns [Left, Right) of rows [Top, Bottom) differs from Colour.
bool Inked(const QImage &image, int left, int right, int top, int bottom, QRgb colour)
{
    for (int y = std::max(top, 0); y < std::min(bottom, image.height()); ++y)
        for (int x = std::max(left, 0); x < std::min(right, image.width()); ++x)
            if (image.pixel(x, y) != colour)
                return true;
    return false;
}

TEST(ReindexDialog, AResizeBeforeTheLayoutKeepsTheNameColumn)
{
    TFrmQVAReIndex dialog;
    ASSERT_EQ(dialog.HeaderIndexes()->sectionSize(0), 124);
    // Some window systems tell a window its size before its layout has placed the header.
    QResizeEvent early(QSize(305, 236), QSize(305, 236));
    QApplication::sendEvent(&dialog, &early);
    EXPECT_EQ(dialog.HeaderIndexes()->sectionSize(0), 124);

    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    EXPECT_EQ(dialog.HeaderIndexes()->sectionSize(0), 124);
    // The header is a line of captions; the list takes the rest of the height.
    const int line = dialog.HeaderIndexes()->fontMetrics().height();
    EXPECT_LE(dialog.HeaderIndexes()->height(), 2 * line);
    EXPECT_GT(dialog.ListBoxIndexes()->height(), 4 * dialog.HeaderIndexes()->height());

    // A first column left wider than the header by a narrower window is halved.
    dialog.resize(dialog.width() + 100, dialog.height());
    QApplication::processEvents();
    dialog.HeaderIndexes()->resizeSection(0, dialog.HeaderIndexes()->width());
    dialog.resize(dialog.width() - 60, dialog.height());
    QApplication::processEvents();
    EXPECT_EQ(dialog.HeaderIndexes()->sectionSize(0), dialog.HeaderIndexes()->width() / 2);
}

TEST(ReindexDialog, TheNameColumnOpensAsWideAsTheLongestNameThatLeavesRoomForFields)
{
    TFrmQVAReIndex dialog;
    dialog.ListBoxIndexes()->addItem(QStringLiteral("Sequential Access Index="));
    dialog.ListBoxIndexes()->addItem(QStringLiteral("ById=Id"));
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    const QFontMetrics metrics(dialog.ListBoxIndexes()->font());
    const int name = metrics.horizontalAdvance(QStringLiteral("Sequential Access Index"));
    ASSERT_LE(name + 6, dialog.width() / 2) << "a font too large for this check";
    EXPECT_GE(dialog.HeaderIndexes()->sectionSize(0), std::max(124, name + 3));

    // A name longer than half the window is cut rather than pushing the fields out.
    TFrmQVAReIndex narrow;
    narrow.ListBoxIndexes()->addItem(QString(200, QLatin1Char('W')) + QStringLiteral("=Id"));
    narrow.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&narrow));
    EXPECT_LE(narrow.HeaderIndexes()->sectionSize(0), narrow.width() / 2);
}

TEST(ReindexDialog, ItemsAreDrawnInTheHeadersColumns)
{
    TFrmQVAReIndex dialog;
    QListWidget *list = dialog.ListBoxIndexes();
    list->addItem(QStringLiteral("AVeryLongIndexNameThatCannotFitItsColumn=Country;Region"));
    list->addItem(QStringLiteral("ByNothing="));
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    list->clearSelection();
    list->setCurrentRow(-1);
    QApplication::processEvents();

    const int w = dialog.HeaderIndexes()->sectionSize(0);
    const QImage image = list->viewport()->grab().toImage();
    const QRgb base = list->palette().base().color().rgb();
    const QRect first = list->visualItemRect(list->item(0));
    const QRect second = list->visualItemRect(list->item(1));
    // The long name is cut three pixels before the column's end; the fields start after it.
    EXPECT_TRUE(Inked(image, first.left(), w - 3, first.top(), first.bottom(), base));
    EXPECT_FALSE(Inked(image, w - 3, w, first.top(), first.bottom(), base));
    EXPECT_TRUE(Inked(image, w, image.width(), first.top(), first.bottom(), base));
    // An index without fields leaves the second column empty.
    EXPECT_TRUE(Inked(image, second.left(), w - 3, second.top(), second.bottom(), base));
    EXPECT_FALSE(Inked(image, w, image.width(), second.top(), second.bottom(), base));
}

} // namespace
