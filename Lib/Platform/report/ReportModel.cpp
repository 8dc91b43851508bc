// The report layout's names and rules.
#include "report/ReportModel.h"

#include <cmath>
#include <set>
#include <utility>

#include "vcl/Classes.h"
#include "win/CodePage.h"

namespace {

// Indexed by TfrBandKind's value, so the order must match the enum's. BandKindName and
// BandKindFromName both depend on that order, and a band's keyword name is one of these strings.
const char *const kBandNames[kBandKindCount] = {
    "ReportTitle",     "PageHeader", "MasterHeader", "MasterData",      "MasterFooter",
    "DetailHeader",    "DetailData", "DetailFooter", "SubDetailHeader", "SubDetailData",
    "SubDetailFooter", "Summary",    "PageFooter",
};

// Indexed by TfrObjectKind. ObjectKindFromName scans exactly these five entries.
const char *const kObjectNames[] = {"Text", "Line", "Rectangle", "Picture", "CheckBox"};

// Sheet dimensions in millimetres, portrait way round.
struct PaperSize {
    const char *name;
    double width, height;
};
// Indexed by TfrPaper, in the enum's order. PaperName, PaperFromName and the page size methods all
// read this table.
const PaperSize kPapers[] = {
    {"A4", 210, 297},         {"A3", 297, 420},        {"A5", 148, 210},
    {"Letter", 215.9, 279.4}, {"Legal", 215.9, 355.6},
};

// Both bounds are inclusive, and NaN or an infinity always fails. For example, InRange(2000, 0,
// 2000) holds but InRange(2000.001, 0, 2000) does not.
bool InRange(double value, double low, double high)
{
    return std::isfinite(value) && value >= low && value <= high;
}

std::string Quoted(const std::string &name)
{
    return "\"" + name + "\"";
}

// Raises EReportError for the first broken rule of one object. BuildBandTree calls it for each
// object before it checks that object names are unique within the band.
void CheckObject(const TfrBand &band, const TfrObject &object)
{
    const std::string where = "object " + Quoted(object.name) + " of band " + Quoted(band.name);
    if (!IsValidIdent(object.name))
        throw EReportError("The name of an object of band " + Quoted(band.name) +
                           " is not an identifier: " + Quoted(object.name));
    // Width and height may not be negative, so a Line, which ends at (x + width, y + height), can
    // only run right and down from its start.
    if (!InRange(object.x, 0, kMaxPageSide) || !InRange(object.y, 0, kMaxPageSide) ||
        !InRange(object.width, 0, kMaxPageSide) || !InRange(object.height, 0, kMaxPageSide))
        throw EReportError("The position or size of " + where + " is out of range");
    // The lower bound is 1, so a font size of 0 or a fraction below one point is refused.
    if (!InRange(object.font.size, 1, kMaxFontSize))
        throw EReportError("The font size of " + where + " is out of range");
    // The radius is bounded by kMaxPageSide, not kMaxLineWidth, but a failure is reported with the
    // same line-width message.
    if (!InRange(object.frameWidth, 0, kMaxLineWidth) ||
        !InRange(object.lineWidth, 0, kMaxLineWidth) || !InRange(object.radius, 0, kMaxPageSide))
        throw EReportError("A line width of " + where + " is out of range");
    if (object.text.size() > kMaxTextLength)
        throw EReportError("The text of " + where + " is too long");
    // Only Picture and CheckBox must name a field. The field of the other kinds is not checked.
    if ((object.kind == TfrObjectKind::Picture || object.kind == TfrObjectKind::CheckBox) &&
        object.field.empty())
        throw EReportError("The " + where + " names no field");
}

} // namespace

const char *BandKindName(TfrBandKind kind)
{
    // There is no range check, so kind must be one of the 13 enumerators.
    return kBandNames[static_cast<int>(kind)];
}

// The match is exact and case-sensitive, so "masterdata" is not found. On failure, kind is left
// unchanged.
bool BandKindFromName(const std::string &name, TfrBandKind &kind)
{
    for (int i = 0; i < kBandKindCount; ++i)
        if (name == kBandNames[i]) {
            kind = static_cast<TfrBandKind>(i);
            return true;
        }
    return false;
}

// A header, data and footer band of one level share its number. BuildBandTree uses that number to
// index its per-level arrays.
int BandLevel(TfrBandKind kind)
{
    switch (kind) {
    case TfrBandKind::MasterHeader:
    case TfrBandKind::MasterData:
    case TfrBandKind::MasterFooter:
        return 1;
    case TfrBandKind::DetailHeader:
    case TfrBandKind::DetailData:
    case TfrBandKind::DetailFooter:
        return 2;
    case TfrBandKind::SubDetailHeader:
    case TfrBandKind::SubDetailData:
    case TfrBandKind::SubDetailFooter:
        return 3;
    default:
        return 0;
    }
}

bool IsDataBand(TfrBandKind kind)
{
    return kind == TfrBandKind::MasterData || kind == TfrBandKind::DetailData ||
           kind == TfrBandKind::SubDetailData;
}

bool IsHeaderBand(TfrBandKind kind)
{
    return kind == TfrBandKind::MasterHeader || kind == TfrBandKind::DetailHeader ||
           kind == TfrBandKind::SubDetailHeader;
}

bool IsFooterBand(TfrBandKind kind)
{
    return kind == TfrBandKind::MasterFooter || kind == TfrBandKind::DetailFooter ||
           kind == TfrBandKind::SubDetailFooter;
}

const char *ObjectKindName(TfrObjectKind kind)
{
    return kObjectNames[static_cast<int>(kind)];
}

bool ObjectKindFromName(const std::string &name, TfrObjectKind &kind)
{
    for (int i = 0; i < 5; ++i)
        if (name == kObjectNames[i]) {
            kind = static_cast<TfrObjectKind>(i);
            return true;
        }
    return false;
}

const char *PaperName(TfrPaper paper)
{
    return kPapers[static_cast<int>(paper)].name;
}

bool PaperFromName(const std::string &name, TfrPaper &paper)
{
    for (int i = 0; i < 5; ++i)
        if (name == kPapers[i].name) {
            paper = static_cast<TfrPaper>(i);
            return true;
        }
    return false;
}

// Landscape swaps the sides: A4 landscape is 297 mm wide and 210 mm high.
double TfrPageSetup::PageWidth() const
{
    const PaperSize &p = kPapers[static_cast<int>(paper)];
    return landscape ? p.height : p.width;
}

double TfrPageSetup::PageHeight() const
{
    const PaperSize &p = kPapers[static_cast<int>(paper)];
    return landscape ? p.width : p.height;
}

TfrBandTree BuildBandTree(const TfrLayout &layout)
{
    const TfrPageSetup &page = layout.page;
    // Each margin must be between 0 and 100, and at least 20 mm must be left each way. For
    // example, A5 portrait with 70 mm left and right margins leaves 148 − 140 = 8 mm and is
    // refused.
    if (!InRange(page.marginLeft, 0, 100) || !InRange(page.marginTop, 0, 100) ||
        !InRange(page.marginRight, 0, 100) || !InRange(page.marginBottom, 0, 100) ||
        page.PrintableWidth() < 20 || page.PrintableHeight() < 20)
        throw EReportError("The page margins leave no room to print");
    if (layout.bands.size() > kMaxBands)
        throw EReportError("The layout has too many bands");

    TfrBandTree tree;
    std::set<std::string> names;
    // The data band last seen at each level (index 1 to 3), as a path into the tree.
    TfrBandNode *current[4] = {};
    // Headers seen but not yet claimed by a data band, indexed by level.
    const TfrBand *pendingHeader[4] = {};

    for (const TfrBand &band : layout.bands) {
        if (!IsValidIdent(band.name))
            throw EReportError("A band name is not an identifier: " + Quoted(band.name));
        // Names are compared after ASCII upper-casing, so "Rows" and "ROWS" clash.
        if (!names.insert(AsciiUpperCase(band.name)).second)
            throw EReportError("Two bands are named " + Quoted(band.name));
        // A band may be 0 high, but no higher than the printable height. With default A4 portrait
        // margins that limit is 297 − 12 − 12 = 273 mm.
        if (!InRange(band.height, 0, page.PrintableHeight()))
            throw EReportError("The height of band " + Quoted(band.name) +
                               " does not fit on the page");
        if (band.objects.size() > kMaxObjectsPerBand)
            throw EReportError("Band " + Quoted(band.name) + " has too many objects");
        std::set<std::string> objectNames;
        for (const TfrObject &object : band.objects) {
            CheckObject(band, object);
            if (!objectNames.insert(AsciiUpperCase(object.name)).second)
                throw EReportError("Two objects of band " + Quoted(band.name) + " are named " +
                                   Quoted(object.name));
        }

        // Each page or report band may appear once, anywhere in the list. It takes no part in
        // nesting, and continue skips the level logic below.
        auto single = [&](const TfrBand *&slot) {
            if (slot)
                throw EReportError(std::string("The layout has two ") + BandKindName(band.kind) +
                                   " bands");
            slot = &band;
        };
        const int level = BandLevel(band.kind);
        switch (band.kind) {
        case TfrBandKind::ReportTitle:
            single(tree.reportTitle);
            continue;
        case TfrBandKind::PageHeader:
            single(tree.pageHeader);
            continue;
        case TfrBandKind::PageFooter:
            single(tree.pageFooter);
            continue;
        case TfrBandKind::Summary:
            single(tree.summary);
            continue;
        default:
            break;
        }
        // A header or data band cannot start while a deeper header still waits. For example,
        // MasterHeader, DetailHeader, MasterData is refused because the detail header got no data
        // band.
        for (int deeper = level + (IsHeaderBand(band.kind) ? 0 : 1); deeper <= 3; ++deeper)
            if (pendingHeader[deeper])
                throw EReportError("Header band " + Quoted(pendingHeader[deeper]->name) +
                                   " has no data band after it");

        if (IsHeaderBand(band.kind)) {
            if (pendingHeader[level])
                throw EReportError("Header band " + Quoted(pendingHeader[level]->name) +
                                   " has no data band after it");
            // A detail or sub-detail header needs an open band one level up. After a master footer
            // current[1] is null, so a DetailHeader placed there is refused.
            if (level > 1 && !current[level - 1])
                throw EReportError("Header band " + Quoted(band.name) + " has no master band");
            pendingHeader[level] = &band;
            continue;
        }
        if (IsFooterBand(band.kind)) {
            // A footer attaches to the last open data band of its level, at most once. It then
            // closes that level and every deeper one, so a detail band after a master footer needs
            // a new master first.
            TfrBandNode *node = current[level];
            if (!node || node->footer)
                throw EReportError("Footer band " + Quoted(band.name) + " has no data band");
            node->footer = &band;
            for (int deeper = level; deeper <= 3; ++deeper)
                current[deeper] = nullptr;
            continue;
        }
        // A data band.
        std::vector<TfrBandNode> *siblings = &tree.masters;
        // Master data bands go to the tree's root list. A deeper data band becomes a child of the
        // open band one level up.
        if (level > 1) {
            if (!current[level - 1])
                throw EReportError(std::string(BandKindName(band.kind)) + " band " +
                                   Quoted(band.name) + " has no band above it to follow");
            siblings = &current[level - 1]->children;
        }
        // The new node takes the waiting header of its level, if any. Its footer is filled in
        // later by a footer band.
        siblings->push_back(TfrBandNode{&band, pendingHeader[level], nullptr, {}});
        pendingHeader[level] = nullptr;
        // The new node becomes the open band of its level and deeper levels are cleared. A
        // sub-detail that follows a new detail therefore joins that detail, not an earlier one.
        current[level] = &siblings->back();
        for (int deeper = level + 1; deeper <= 3; ++deeper)
            current[deeper] = nullptr;
    }
    // A header left unclaimed at the end of the list is refused as well.
    for (int level = 1; level <= 3; ++level)
        if (pendingHeader[level])
            throw EReportError("Header band " + Quoted(pendingHeader[level]->name) +
                               " has no data band after it");
    return tree;
}

// Builds the tree only for its checks and discards it.
void ValidateLayout(const TfrLayout &layout)
{
    (void)BuildBandTree(layout);
}
