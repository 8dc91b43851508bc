// The rich edit control: a text edit that also draws the list numbers Qt's own lists cannot show
// (lists that start elsewhere than 1, see DrawListNumbers), on screen and in print.
#pragma once

#include <QTextEdit>

class QPagedPaintDevice;
class QTextDocument;

class TRichEdit : public QTextEdit {
    Q_OBJECT

public:
    explicit TRichEdit(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

// Prints Doc as QTextDocument::print does (pages of the printer's size, margins of 2 cm, page
// numbers, the pages asked for), with the list numbers DrawListNumbers draws.
void PrintRichText(const QTextDocument &doc, QPagedPaintDevice &printer);
