// The 1:1 picture viewer: sized to its picture or to the screen with scroll bars, caption with
// the field's name, closed by any click or character key.
#include <memory>

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QScrollArea>
#include <QTest>

#include "QVAImageView.h"
#include "editor_test_support.h"
#include "gui/Picture.h"
#include "gui/QtTestApplication.h"

namespace {

TPicture pictureOf(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(QColor(30, 120, 200));
    TPicture picture;
    picture.Assign(image);
    return picture;
}

QSize workArea()
{
    return QGuiApplication::primaryScreen()->availableGeometry().size();
}

// Nothing has been given to the viewer yet. The title ends in an open bracket with no name, and
// the size and the horizontal scroll policy are those the form starts with.
TEST(ImageView, StartsAsItsLayoutSays)
{
    TFrmQVAImageView view;
    EXPECT_EQ(view.windowTitle(), "DB Image 1:1 [");
    EXPECT_EQ(view.size(), QSize(237, 301));
    EXPECT_EQ(view.ScrollBox()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(view.Image()->pos(), QPoint(0, 0));
}

TEST(ImageView, FitsThePictureOrTheScreenWithScrollBars)
{
    // The screen's available area is read once, and the large cases are built from it. That way
    // each case holds on any screen the tests run on.
    const QSize work = workArea();
    struct Case {
        const char *name;
        QSize picture;
        QSize window;
        bool horizontal;
        bool vertical;
    };
    // On an axis where the picture fits, the window takes the picture's size. On an axis where it
    // does not, the window takes the work area's size and that axis gets a scroll bar that is
    // always on. For example, a picture 300 pixels wider than the screen and 50 high gives a
    // window exactly as wide as the screen, 50 high, with a horizontal bar only.
    const Case cases[] = {
        {"small", QSize(120, 90), QSize(120, 90), false, false},
        {"wider than the screen", QSize(work.width() + 300, 50), QSize(work.width(), 50), true,
         false},
        {"taller than the screen", QSize(60, work.height() + 10), QSize(60, work.height()), false,
         true},
        {"larger than the screen", work + QSize(500, 500), work, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TFrmQVAImageView view;
        view.SetPicture(pictureOf(c.picture));
        // FitTo takes the field's name, which becomes the caption between the brackets. It sizes
        // the window after the picture set just before it, so SetPicture has to come first.
        view.FitTo(QStringLiteral("Photo"));
        EXPECT_EQ(view.windowTitle(), "DB Image 1:1 [Photo]");
        EXPECT_EQ(view.Image()->size(), c.picture);
        EXPECT_EQ(view.size(), c.window);
        EXPECT_EQ(view.ScrollBox()->horizontalScrollBarPolicy(),
                  c.horizontal ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
        EXPECT_EQ(view.ScrollBox()->verticalScrollBarPolicy(),
                  c.vertical ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
        // Made larger than the picture, the viewer needs no scroll bars.
        view.show();
        // The window is resized to 20 pixels beyond the picture on each side. Both bars must then
        // go off again, so the policies are worked out again on a resize, not only by FitTo.
        view.resize(c.picture + QSize(20, 20));
        EXPECT_EQ(view.ScrollBox()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        EXPECT_EQ(view.ScrollBox()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    }
}

TEST(ImageView, ShowsAMetafileAsItsPlaceholder)
{
    // An enhanced metafile's header record declaring 40 x 30 device units.
    std::vector<std::uint8_t> emf(88, 0);
    emf[0] = 1;
    emf[4] = 88;
    emf[16] = 39;
    emf[20] = 29;
    emf[40] = ' ';
    emf[41] = 'E';
    emf[42] = 'M';
    emf[43] = 'F';
    TPicture picture;
    // The bytes form a header record with no drawing records after it. Only the sizes that come
    // from it are checked, not what is drawn.
    picture.LoadFromBytes(emf);
    TFrmQVAImageView view;
    view.SetPicture(picture);
    view.FitTo(QStringLiteral("Drawing"));
    // The image takes the declared size, and the window fits it exactly because 40 by 30 is
    // smaller than any work area.
    EXPECT_EQ(view.Image()->size(), QSize(40, 30));
    EXPECT_EQ(view.size(), QSize(40, 30));
}

TEST(ImageView, AnyClickOrCharacterKeyClosesItWithOk)
{
    struct Case {
        const char *name;
        std::function<void(TFrmQVAImageView &)> act;
        bool closes;
    };
    // Escape closes the viewer with the same result, 1, as a letter or a click. A modifier key
    // pressed alone closes nothing and leaves the result as it was.
    const Case cases[] = {
        {"click on the picture",
         [](TFrmQVAImageView &v) { QTest::mouseClick(v.Image(), Qt::LeftButton); }, true},
        {"click beside the picture",
         [](TFrmQVAImageView &v) {
             // The point 150,150 lies outside the 100 by 100 picture but inside the 200 by 200
             // window, so this click lands on the empty viewport beside the picture.
             QTest::mouseClick(v.ScrollBox()->viewport(), Qt::LeftButton, {}, QPoint(150, 150));
         },
         true},
        {"a letter", [](TFrmQVAImageView &v) { QTest::keyClick(&v, Qt::Key_A); }, true},
        {"escape", [](TFrmQVAImageView &v) { QTest::keyClick(&v, Qt::Key_Escape); }, true},
        {"a shift key alone", [](TFrmQVAImageView &v) { QTest::keyClick(&v, Qt::Key_Shift); },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TFrmQVAImageView view;
        view.SetPicture(pictureOf(QSize(100, 100)));
        view.resize(200, 200);
        view.show();
        // The result is reset to 0 so that a 1 can come only from the action. The case that must
        // not close checks that it stays 0.
        view.setResult(0);
        c.act(view);
        EXPECT_EQ(view.isVisible(), !c.closes);
        EXPECT_EQ(view.result(), c.closes ? 1 : 0);
    }
}

} // namespace
