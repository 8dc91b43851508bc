// What the field editor tests share: looking up a window's actions, menus and tool bar by
// name, dropping files on a widget, and counting the pages of a printed PDF.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDropEvent>
#include <QFile>
#include <QMenu>
#include <QMimeData>
#include <QRegularExpression>
#include <QToolBar>
#include <QWidget>

// Test messages show texts as text.
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace {

using Bytes = std::vector<std::uint8_t>;

[[maybe_unused]] Bytes ToBytes(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

QAction *ActionNamed(const QWidget &window, const char *name)
{
    auto *action = window.findChild<QAction *>(QString::fromLatin1(name));
    EXPECT_NE(action, nullptr) << name;
    return action;
}

struct ActionCase {
    const char *name;
    const char *caption;
    const char *hint;
    const char *shortcut; // portable text; "" for none
};

[[maybe_unused]] void ExpectActions(const QWidget &window, std::span<const ActionCase> cases)
{
    for (const ActionCase &c : cases) {
        SCOPED_TRACE(c.name);
        QAction *action = ActionNamed(window, c.name);
        if (action == nullptr)
            continue;
        EXPECT_EQ(action->text(), QString::fromLatin1(c.caption));
        EXPECT_EQ(action->statusTip(), QString::fromLatin1(c.hint));
        EXPECT_EQ(action->shortcut(), QKeySequence(QString::fromLatin1(c.shortcut)));
    }
}

// The texts of a menu's or a tool bar's entries, "-" for a separator.
[[maybe_unused]] std::vector<QString> EntryTexts(const QList<QAction *> &actions)
{
    std::vector<QString> texts;
    for (QAction *action : actions)
        texts.push_back(action->isSeparator() ? QStringLiteral("-") : action->text());
    return texts;
}

[[maybe_unused]] std::vector<QString> MenuTexts(const QWidget &window, const char *name)
{
    auto *menu = window.findChild<QMenu *>(QString::fromLatin1(name));
    EXPECT_NE(menu, nullptr) << name;
    return menu ? EntryTexts(menu->actions()) : std::vector<QString>{};
}

// A tool bar's entries; a control placed on it shows as its object name in brackets.
[[maybe_unused]] std::vector<QString> ToolBarTexts(const QWidget &window, const char *name)
{
    auto *bar = window.findChild<QToolBar *>(QString::fromLatin1(name));
    EXPECT_NE(bar, nullptr) << name;
    if (bar == nullptr)
        return {};
    std::vector<QString> texts = EntryTexts(bar->actions());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        QAction *action = bar->actions()[static_cast<qsizetype>(i)];
        QWidget *widget = bar->widgetForAction(action);
        if (!action->isSeparator() && widget != nullptr && !widget->inherits("QToolButton"))
            texts[i] = QLatin1Char('[') + widget->objectName() + QLatin1Char(']');
    }
    return texts;
}

// Drags Data onto Target and drops it there, as a file manager would.
[[maybe_unused]] void DropOn(QWidget *target, const QMimeData &data)
{
    QPoint at = target->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    ASSERT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
}

// Page objects of a PDF written by Qt (their dictionaries are not compressed).
[[maybe_unused]] int PdfPageCount(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    QString content = QString::fromLatin1(file.readAll());
    return static_cast<int>(content.count(QRegularExpression(QStringLiteral("/Type\\s*/Page\\b"))));
}

} // namespace
