// Prepared pages: what printing a layout produced, as drawing primitives in millimetres, and the
// one renderer that draws them on any paint device (the preview, a printer, a PDF file, an
// image), with the exports built on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QByteArray>
#include <QFont>
#include <QImage>
#include <QSizeF>
#include <QString>

#include "report/ReportModel.h"

class QPainter;
class QPrinter;
class QRectF;

// Stands in a prepared text for the total number of pages until the renderer knows it.
constexpr char16_t kTotalPagesMark = 0xE000;

// How a primitive looks; shared by the primitives of a report through an index.
struct TfrStyle {
    TfrFont font;
    QColor fill;
    QColor frameColor = Qt::black;
    double frameWidth = 0.2; // text frames
    QColor lineColor = Qt::black;
    double lineWidth = 0.2; // lines, rectangle outlines, check boxes
    TfrLineStyle lineStyle = TfrLineStyle::Solid;
    double radius = 0;

    friend bool operator==(const TfrStyle &, const TfrStyle &) = default;
};

struct TfrPrimitive {
    TfrObjectKind kind = TfrObjectKind::Text;
    TfrHAlign hAlign = TfrHAlign::Left;
    TfrVAlign vAlign = TfrVAlign::Top;
    std::uint8_t frame = 0;
    TfrPictureFit fit = TfrPictureFit::Keep;
    bool checked = false;
    std::uint32_t style = 0;
    float x = 0, y = 0, width = 0, height = 0; // mm from the sheet's top left corner
    // Text: its characters in the page's text (lines separated by '\n'); Picture: the image
    // index in the page's images.
    std::uint32_t textStart = 0, textLength = 0;
    std::int32_t image = -1;
};

struct TfrPreparedPage {
    double width = 210, height = 297; // mm
    std::vector<TfrPrimitive> primitives;
    std::u16string text;
    std::vector<QImage> images;

    QString Text(const TfrPrimitive &primitive) const;
};

// The pages of a report as prepared. Each page is kept compressed; once the pages held in
// memory take more than the memory budget, the pages after them go to a temporary file (deleted
// from its folder as soon as it is made, so that it goes with the report, or with the program
// however it ends). Everything reads the pages through Page.
class TfrPreparedReport {
public:
    static constexpr std::size_t kDefaultMemoryBudget = 16u << 20;

    TfrPreparedReport();
    ~TfrPreparedReport();
    TfrPreparedReport(TfrPreparedReport &&other) noexcept;
    TfrPreparedReport &operator=(TfrPreparedReport &&other) noexcept;

    const QString &Title() const { return title_; }
    void SetTitle(const QString &title) { title_ = title; }
    int PageCount() const { return static_cast<int>(pages_.size()); }
    // Page Index as it was added, read back from memory or from the temporary file; EReportError
    // when the file cannot be read.
    TfrPreparedPage Page(int index) const;
    // The sheet of page Index in millimetres, known without reading the page.
    QSizeF PageSize(int index) const;
    // EReportError when the temporary file cannot be written.
    void AddPage(const TfrPreparedPage &page);
    void Clear();

    // The bytes of compressed pages held in memory before later pages go to the file.
    void SetMemoryBudget(std::size_t bytes) { budget_ = bytes; }
    std::size_t MemoryBytes() const { return memoryBytes_; }
    std::size_t FileBytes() const;
    int PagesInFile() const { return pagesInFile_; }

    const std::vector<TfrStyle> &Styles() const { return styles_; }
    void SetStyles(std::vector<TfrStyle> styles);

    // A primitive's text as printed: the total-pages mark replaced.
    QString PrintedText(const TfrPreparedPage &page, const TfrPrimitive &primitive) const;

    // Where Text (letter case ignored) is printed: page and primitive, searching forward from
    // the primitive after (FromPage, FromPrimitive); False when it is nowhere after that point.
    bool Find(const QString &text, int fromPage, int fromPrimitive, int &page,
              int &primitive) const;

private:
    class SpillFile;
    struct StoredPage {
        double width = 0, height = 0;
        std::uint64_t offset = 0; // in the file, when the page is there
        std::uint32_t size = 0;   // compressed bytes
        std::int32_t slot = -1;   // in Memory_; -1: in the file
    };

    QString title_;
    std::vector<StoredPage> pages_;
    std::vector<QByteArray> memory_;
    std::unique_ptr<SpillFile> file_;
    std::size_t budget_ = kDefaultMemoryBudget;
    std::size_t memoryBytes_ = 0;
    int pagesInFile_ = 0;
    std::vector<TfrStyle> styles_;
};

// The font of a style in the renderer's units (1/100 mm), the same for measuring and drawing.
QFont RenderFont(const TfrFont &font);
constexpr double kUnitsPerMm = 100;
// Space between a text object's edge and its text.
constexpr double kTextInsetX = 0.8, kTextInsetY = 0.3;

// Draws a page so that the sheet fills Target (device coordinates of Painter). TotalPages
// replaces the total-pages mark. The paper itself is not painted.
void DrawPreparedPage(QPainter &painter, const std::vector<TfrStyle> &styles,
                      const TfrPreparedPage &page, int totalPages, const QRectF &target);
void DrawPreparedPage(QPainter &painter, const TfrPreparedReport &report, int index,
                      const QRectF &target);

// A PDF file written page by page, so that a long report need not be held in memory whole.
class TfrPdfOutput {
public:
    TfrPdfOutput(const QString &path, const QString &title);
    ~TfrPdfOutput();
    TfrPdfOutput(const TfrPdfOutput &) = delete;
    TfrPdfOutput &operator=(const TfrPdfOutput &) = delete;

    void AddPage(const std::vector<TfrStyle> &styles, const TfrPreparedPage &page, int totalPages);
    // Ends the file; EReportError when it could not be written.
    void Finish();
    int PagesWritten() const { return pages_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int pages_ = 0;
};

// Output. Each raises EReportError when the file or device cannot be written.
void PrintPreparedReport(const TfrPreparedReport &report, QPrinter &printer);
void ExportPdf(const TfrPreparedReport &report, const QString &path);
// A page as an image on white paper at Dpi dots per inch.
QImage RenderPageImage(const TfrPreparedReport &report, int index, double dpi);
// One image file per page: Path with "-1", "-2" ... before its extension (the extension picks
// the format: png, jpg, bmp). Returns the files written.
QStringList ExportImages(const TfrPreparedReport &report, const QString &path, double dpi);
// The texts of each page as rows (texts at the same height) and columns (left to right):
// separated by ';' (CSV, values quoted when needed) or by blanks in their columns (plain text).
void ExportCsv(const TfrPreparedReport &report, const QString &path);
void ExportText(const TfrPreparedReport &report, const QString &path);
