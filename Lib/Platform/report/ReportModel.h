// The report layout: page setup, bands and the objects on them. Sizes and positions are in
// millimetres; a band's objects are placed relative to the band's top left corner.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <QColor>
#include <QString>

#include "vcl/SysUtils.h"

// A layout that breaks a rule of the model (read from a file or built by the designer).
class EReportError : public Exception {
public:
    using Exception::Exception;
};

// Bands in the order of their levels: the data bands nest master > detail > sub-detail. In the
// band list a detail band belongs to the nearest master band above it, a sub-detail band to the
// nearest detail band above it; a header goes with the next data band of its level, a footer
// with the last one above it.
enum class TfrBandKind : std::uint8_t {
    ReportTitle,
    PageHeader,
    MasterHeader,
    MasterData,
    MasterFooter,
    DetailHeader,
    DetailData,
    DetailFooter,
    SubDetailHeader,
    SubDetailData,
    SubDetailFooter,
    Summary,
    PageFooter,
};
constexpr int kBandKindCount = 13;

const char *BandKindName(TfrBandKind kind);
bool BandKindFromName(const std::string &name, TfrBandKind &kind);
// 1 master, 2 detail, 3 sub-detail; 0 for the page and report bands.
int BandLevel(TfrBandKind kind);
bool IsDataBand(TfrBandKind kind);
bool IsHeaderBand(TfrBandKind kind);
bool IsFooterBand(TfrBandKind kind);

enum class TfrObjectKind : std::uint8_t { Text, Line, Rectangle, Picture, CheckBox };
const char *ObjectKindName(TfrObjectKind kind);
bool ObjectKindFromName(const std::string &name, TfrObjectKind &kind);

enum class TfrHAlign : std::uint8_t { Left, Center, Right };
enum class TfrVAlign : std::uint8_t { Top, Center, Bottom };
enum class TfrLineStyle : std::uint8_t { Solid, Dash, Dot };
enum class TfrPictureFit : std::uint8_t { Keep, Stretch, Center };

// Frame sides of a text object.
enum TfrFrameSide : std::uint8_t { fsLeft = 1, fsTop = 2, fsRight = 4, fsBottom = 8 };
constexpr std::uint8_t kFrameAll = fsLeft | fsTop | fsRight | fsBottom;

struct TfrFont {
    std::string family = "Arial";
    double size = 10; // points
    bool bold = false;
    bool italic = false;
    bool underline = false;
    QColor color = Qt::black;

    friend bool operator==(const TfrFont &, const TfrFont &) = default;
};

// One object of a band. Which members count depends on the kind:
//   Text       text (with [expressions]), font, alignment, frame, fill, wrap, stretch
//   Line       from (x, y) to (x + width, y + height); lineWidth, lineColor, lineStyle
//   Rectangle  fill, lineWidth and lineColor for its outline (none when lineWidth is 0), radius
//   Picture    field (Link."Field" holding picture data), fit, frame
//   CheckBox   field (Link."Field" read as Boolean), lineColor
// Stretch: the object grows with its band when a stretching text makes the band taller.
struct TfrObject {
    TfrObjectKind kind = TfrObjectKind::Text;
    std::string name;
    double x = 0, y = 0, width = 0, height = 0;

    QString text;
    TfrFont font;
    TfrHAlign hAlign = TfrHAlign::Left;
    TfrVAlign vAlign = TfrVAlign::Top;
    bool wordWrap = false;
    bool stretch = false;
    std::uint8_t frame = 0; // TfrFrameSide bits
    double frameWidth = 0.2;
    QColor frameColor = Qt::black;
    QColor fill; // invalid: transparent

    double lineWidth = 0.2;
    QColor lineColor = Qt::black;
    TfrLineStyle lineStyle = TfrLineStyle::Solid;
    double radius = 0;

    std::string field; // Picture and CheckBox: Link."Field"
    TfrPictureFit fit = TfrPictureFit::Keep;

    friend bool operator==(const TfrObject &, const TfrObject &) = default;
};

struct TfrBand {
    TfrBandKind kind = TfrBandKind::MasterData;
    std::string name;
    double height = 10;
    std::string dataSet;       // data bands: the dataset link's name (empty: the report's main one)
    bool repeatHeader = false; // headers: printed again on each page while their band runs
    bool newPage = false;      // data bands: each record after the first starts a new page
    std::vector<TfrObject> objects;

    friend bool operator==(const TfrBand &, const TfrBand &) = default;
};

enum class TfrPaper : std::uint8_t { A4, A3, A5, Letter, Legal };
const char *PaperName(TfrPaper paper);
bool PaperFromName(const std::string &name, TfrPaper &paper);

struct TfrPageSetup {
    TfrPaper paper = TfrPaper::A4;
    bool landscape = false;
    double marginLeft = 15, marginTop = 12, marginRight = 15, marginBottom = 12;

    // The sheet in millimetres, turned for landscape.
    double PageWidth() const;
    double PageHeight() const;
    double PrintableWidth() const { return PageWidth() - marginLeft - marginRight; }
    double PrintableHeight() const { return PageHeight() - marginTop - marginBottom; }

    friend bool operator==(const TfrPageSetup &, const TfrPageSetup &) = default;
};

struct TfrLayout {
    QString title;
    TfrPageSetup page;
    std::vector<TfrBand> bands;

    friend bool operator==(const TfrLayout &, const TfrLayout &) = default;
};

// Limits that every layout keeps (the reader refuses more).
constexpr double kMaxPageSide = 2000; // mm, any coordinate or size
constexpr double kMaxFontSize = 400;  // points
constexpr double kMaxLineWidth = 20;  // mm
constexpr std::size_t kMaxBands = 500;
constexpr std::size_t kMaxObjectsPerBand = 2000;
constexpr int kMaxTextLength = 65536; // characters of one object's text

// The band tree that printing walks: each data band with its header, footer and the data bands
// that belong to it, in layout order.
struct TfrBandNode {
    const TfrBand *band = nullptr;
    const TfrBand *header = nullptr;
    const TfrBand *footer = nullptr;
    std::vector<TfrBandNode> children;
};

struct TfrBandTree {
    const TfrBand *reportTitle = nullptr;
    const TfrBand *pageHeader = nullptr;
    const TfrBand *pageFooter = nullptr;
    const TfrBand *summary = nullptr;
    std::vector<TfrBandNode> masters;
};

// Checks the layout's rules and builds its band tree (pointing into Layout, valid while it is
// unchanged). EReportError names the first broken rule: a band or object name that is not an
// identifier or not unique, a size out of range, a page band given twice, a detail band without
// its master, a header without its data band, a footer without one.
TfrBandTree BuildBandTree(const TfrLayout &layout);
// The same rules without the tree.
void ValidateLayout(const TfrLayout &layout);
