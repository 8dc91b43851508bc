// The report component and its prepare walk.
#include "report/ReportEngine.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include <QDateTime>
#include <QFontMetricsF>
#include <QTextDocument>
#include <QTextLayout>

#include "gui/AnsiText.h"
#include "gui/Picture.h"
#include "gui/RichText.h"
#include "report/ReportFile.h"
#include "vcl/DB.h"
#include "vcl/SysUtils.h"

// Swaps the watched dataset. FreeNotification makes the dataset report its destruction to
// Notification, which clears the pointer. Returning early on the same value keeps the registration
// from being removed and added again.
void TfrDBDataSet::SetDataSet(TDataSet *value)
{
    if (dataSet_ == value)
        return;
    if (dataSet_)
        dataSet_->RemoveFreeNotification(this);
    dataSet_ = value;
    if (dataSet_)
        dataSet_->FreeNotification(this);
}

void TfrDBDataSet::Notification(TComponent *component, TOperation operation)
{
    // The base handler runs first. Clearing dataSet_ only when the removed component is the
    // watched one keeps DataSet() from handing out a destroyed dataset.
    TComponent::Notification(component, operation);
    if (operation == opRemove && component == dataSet_)
        dataSet_ = nullptr;
}

namespace {

// ---- Expressions ----

enum class SegmentKind {
    // The kinds of piece a compiled text is made of. Literal is plain text, Field reads a field,
    // and Variable asks OnGetValue. Page to Line are built-in values, and Sum to Count read a
    // running aggregate.
    Literal,
    Field,
    Variable,
    Page,
    TotalPages,
    Date,
    Time,
    Line,
    Sum,
    Avg,
    Min,
    Max,
    Count
};

// One piece of a compiled text. Only the member for its kind is read: literal for Literal, name
// for Variable, field for Field (also the single segment of a picture or check box), and aggregate
// for Sum to Count.
struct Segment {
    SegmentKind kind = SegmentKind::Literal;
    QString literal;
    std::string name;        // variable
    TField *field = nullptr; // field, aggregates over a field
    int aggregate = -1;      // index into the walk's aggregates
};

// Running totals for one aggregate expression. records counts every record of dataSet that was
// visited. values counts only those whose field converted to a number, so min, max and the average
// mean something only when values > 0.
struct Aggregate {
    SegmentKind kind = SegmentKind::Count;
    const TDataSet *dataSet = nullptr;
    TField *field = nullptr;
    const TfrBand *owner = nullptr; // reset after this band prints
    double sum = 0, min = 0, max = 0;
    std::int64_t values = 0, records = 0;

    // Zeroes everything, so the next record seeds min and max afresh.
    void Reset() { sum = min = max = 0, values = records = 0; }
};

// "Link."Field"" or "Link.Field" into its two names.
bool SplitFieldRef(const std::string &text, std::string &link, std::string &field)
{
    // The split is at the first dot, so the link name can hold no dot but the field name can. A
    // dot at position 0 means there is no link name. Example: Orders."Unit Price" gives link
    // "Orders" and field "Unit Price".
    std::size_t dot = text.find('.');
    if (dot == std::string::npos || dot == 0)
        return false;
    link = text.substr(0, dot);
    field = text.substr(dot + 1);
    // Quotes are stripped only when both ends have one. Orders."" becomes an empty field and is
    // rejected below.
    if (field.size() >= 2 && field.front() == '"' && field.back() == '"')
        field = field.substr(1, field.size() - 2);
    return IsValidIdent(link) && !field.empty();
}

QString FieldText(TField *field)
{
    // Prints nothing for a missing field, a closed or missing dataset, or a null value.
    if (!field || !field->DataSet() || !field->DataSet()->Active() || field->IsNull())
        return {};
    if (field->IsBlob()) {
        // A formatted memo is loaded as rich text and printed as its plain text.
        if (field->DataType() == ftFmtMemo) {
            std::string bytes = field->AsString();
            QTextDocument doc;
            LoadRichText(bytes, doc);
            return doc.toPlainText();
        }
        // Blobs other than the two memo kinds, such as pictures, print as nothing.
        if (field->DataType() != ftMemo)
            return {};
        QString text = QStringFromAnsi(field->AsString());
        // Order matters: replacing "\r\n" first keeps a Windows line end from becoming two breaks.
        text.replace("\r\n", "\n");
        text.replace('\r', '\n');
        // A memo's lines each end in a line break; the last one starts no empty line.
        if (text.endsWith('\n'))
            text.chop(1);
        return text;
    }
    return QStringFromAnsi(field->DisplayText());
}

QString NumberText(double value)
{
    // Values within 1e-9 of a whole number print without a fraction, for example 12.0000000001
    // gives "12". The 1e15 bound keeps llround inside the 64-bit range. Other values, such as 2.5,
    // go through FloatToStr.
    if (std::fabs(value - std::round(value)) < 1e-9 && std::fabs(value) < 1e15)
        return QString::number(static_cast<qint64>(std::llround(value)));
    return QString::fromStdString(FloatToStr(value));
}

// ---- The walk ----

class Paginator {
public:
    // Everything that can fail is checked here, before any page exists. Compile resolves every
    // object's links and fields and throws EReportError on a bad one, which lets ExportToPdf
    // validate with a throwaway paginator. The date and time are taken once, so every page of one
    // run shows the same values.
    Paginator(const TfrReport &report, const TfrLayout &layout, TfrReport::TfrPageSink sink,
              int knownTotal)
        : report_(report), layout_(layout), tree_(BuildBandTree(layout)), sink_(std::move(sink)),
          knownTotal_(knownTotal)
    {
        const QDateTime now = QDateTime::currentDateTime();
        date_ = now.date().toString(QStringLiteral("yyyy-MM-dd"));
        time_ = now.time().toString(QStringLiteral("hh:mm"));
        const TfrPageSetup &page = layout.page;
        // The y, in mm, where the page footer starts and past which bands may not run. Example:
        // height 297, bottom margin 10 and a 15 mm footer give 272.
        pageFooterTop_ = page.PageHeight() - page.marginBottom -
                         (tree_.pageFooter ? tree_.pageFooter->height : 0);
        for (const TfrBand &band : layout.bands)
            for (const TfrObject &object : band.objects)
                Compile(band, object);
    }

    // Set by Expression while the constructor compiles, so it is already final before Run.
    bool UsesTotalPages() const { return usesTotalPages_; }
    // Complete once the paginator is made: every object's style is known before the walk.
    const std::vector<TfrStyle> &Styles() const { return styles_; }

    void Run()
    {
        // StartPage prints no page header on page 1 when there is a report title, so that the
        // title comes first.
        StartPage();
        if (tree_.reportTitle)
            PrintBand(*tree_.reportTitle, false);
        // This prints the header only when a title was printed; otherwise StartPage has already
        // printed it.
        if (tree_.pageHeader && tree_.reportTitle)
            PrintBand(*tree_.pageHeader, false);
        // The title and header don't count as content. This lets a first band that does not fit
        // still print here instead of opening yet another page.
        bandsOnPage_ = false;
        for (const TfrBandNode &master : tree_.masters)
            Walk(master);
        // The summary may break to a new page. FinishPage then adds the footer to the last page
        // and hands that page over.
        if (tree_.summary)
            PrintBand(*tree_.summary, true);
        FinishPage();
    }

private:
    // One object's compiled segments and its index into styles_.
    struct Compiled {
        std::vector<Segment> segments;
        std::uint32_t style = 0;
    };

    TDataSet *DataSetOf(const TfrBand &band) const
    {
        // A band with no dataset name uses the report's main link. The result may still be null
        // when the link has no dataset; Walk treats that as printing nothing.
        TfrDBDataSet *link =
            band.dataSet.empty() ? report_.DataSet() : report_.FindDataLink(band.dataSet);
        if (!link)
            throw EReportError(band.dataSet.empty()
                                   ? "Band \"" + band.name + "\" names no dataset link"
                                   : "Band \"" + band.name + "\": there is no dataset link \"" +
                                         band.dataSet + "\"");
        return link->DataSet();
    }

    // Throws for a malformed reference, an unknown link or an unknown field. A missing or closed
    // dataset is not an error: the field comes back null and prints nothing for the whole run. The
    // dataset is still passed out, so an aggregate can match records by dataset.
    TField *ResolveField(const std::string &ref, const TfrBand &band, const TDataSet **dataSet)
    {
        std::string linkName, fieldName;
        if (!SplitFieldRef(ref, linkName, fieldName))
            throw EReportError("Band \"" + band.name + "\": \"" + ref +
                               "\" is not a field (Link.\"Field\")");
        TfrDBDataSet *link = report_.FindDataLink(linkName);
        if (!link)
            throw EReportError("Band \"" + band.name + "\": there is no dataset link \"" +
                               linkName + "\"");
        TDataSet *ds = link->DataSet();
        if (dataSet)
            *dataSet = ds;
        if (!ds || !ds->Active())
            return nullptr; // prints nothing
        TField *field = ds->FindField(fieldName);
        if (!field)
            throw EReportError("Band \"" + band.name + "\": dataset link \"" + linkName +
                               "\" has no field \"" + fieldName + "\"");
        return field;
    }

    std::uint32_t StyleIndex(const TfrStyle &style)
    {
        // A linear search for an equal style. Objects with equal styles share one index, so
        // styles_ holds each distinct style once.
        for (std::size_t i = 0; i < styles_.size(); ++i)
            if (styles_[i] == style)
                return static_cast<std::uint32_t>(i);
        styles_.push_back(style);
        return static_cast<std::uint32_t>(styles_.size() - 1);
    }

    void Compile(const TfrBand &band, const TfrObject &object)
    {
        // Only the style properties that the kind draws are copied; the rest stay default. This
        // lets objects that differ only in unused properties share one style.
        Compiled c;
        TfrStyle style;
        switch (object.kind) {
        case TfrObjectKind::Text:
            style.font = object.font;
            style.fill = object.fill;
            style.frameColor = object.frameColor;
            style.frameWidth = object.frameWidth;
            break;
        case TfrObjectKind::Line:
            style.lineColor = object.lineColor;
            style.lineWidth = object.lineWidth;
            style.lineStyle = object.lineStyle;
            break;
        case TfrObjectKind::Rectangle:
            style.fill = object.fill;
            style.lineColor = object.lineColor;
            style.lineWidth = object.lineWidth;
            style.radius = object.radius;
            break;
        case TfrObjectKind::Picture:
            style.frameColor = object.frameColor;
            style.frameWidth = object.frameWidth;
            break;
        case TfrObjectKind::CheckBox:
            style.lineColor = object.lineColor;
            break;
        }
        c.style = StyleIndex(style);
        // Emit reads segments.front() for these two kinds, so they always get exactly one Field
        // segment. Lines and rectangles get no segments.
        if (object.kind == TfrObjectKind::Picture || object.kind == TfrObjectKind::CheckBox) {
            Segment s;
            s.kind = SegmentKind::Field;
            s.field = ResolveField(object.field, band, nullptr);
            c.segments.push_back(s);
        } else if (object.kind == TfrObjectKind::Text) {
            CompileText(band, object.text, c.segments);
        }
        // Keyed by the object's address in layout_.bands, so the layout must not change while this
        // paginator lives.
        compiled_.emplace(&object, std::move(c));
    }

    void CompileText(const TfrBand &band, const QString &text, std::vector<Segment> &out)
    {
        // Skips empty pieces and merges adjacent literals. For example "a[[b" ends up as the
        // single literal "a[b".
        auto literal = [&out](const QString &piece) {
            if (piece.isEmpty())
                return;
            if (!out.empty() && out.back().kind == SegmentKind::Literal)
                out.back().literal += piece;
            else
                out.push_back(Segment{SegmentKind::Literal, piece, {}, nullptr, -1});
        };
        qsizetype pos = 0;
        while (pos < text.size()) {
            qsizetype open = text.indexOf('[', pos);
            // Text up to and including the first bracket of "[[" is emitted, and scanning goes on
            // after the pair. Example: "x[[y]" prints "x[y]", because "y]" has no '[' and stays
            // literal.
            if (open >= 0 && open + 1 < text.size() && text[open + 1] == '[') {
                literal(text.mid(pos, open + 1 - pos)); // "[[" prints one bracket
                pos = open + 2;
                continue;
            }
            // A field name in quotes may hold a closing bracket.
            qsizetype close = -1;
            bool quoted = false;
            // Looks for the first ']' outside quotes. The loop does not run at all when there is
            // no '['. Example: [Orders."A]B"] closes at the last bracket.
            for (qsizetype i = open + 1; open >= 0 && i < text.size() && close < 0; ++i) {
                if (text[i] == '"')
                    quoted = !quoted;
                else if (text[i] == ']' && !quoted)
                    close = i;
            }
            // A missing '[' or an unclosed one turns the rest into literal text, for example
            // "Total [SUM(" prints as written.
            if (open < 0 || close < 0) {
                literal(text.mid(pos));
                break;
            }
            literal(text.mid(pos, open - pos));
            // The inner text is trimmed, so "[ PAGE# ]" means the same as "[PAGE#]".
            out.push_back(Expression(band, text.mid(open + 1, close - open - 1).trimmed()));
            pos = close + 1;
        }
    }

    // Checks run in this order: exact built-in names (case-sensitive), then aggregate calls, then
    // field references, and anything else is a variable. So "page#" becomes a variable. A name
    // like Orders.Total is always taken as a field and throws if it cannot be resolved.
    Segment Expression(const TfrBand &band, const QString &expr)
    {
        Segment s;
        const std::string e = QStringToAnsi(expr);
        static const std::pair<const char *, SegmentKind> kBuiltIns[] = {
            {"PAGE#", SegmentKind::Page},
            {"TOTALPAGES", SegmentKind::TotalPages},
            {"DATE", SegmentKind::Date},
            {"TIME", SegmentKind::Time},
            {"LINE#", SegmentKind::Line}};
        for (const auto &[name, kind] : kBuiltIns)
            if (e == name) {
                s.kind = kind;
                if (kind == SegmentKind::TotalPages)
                    usesTotalPages_ = true;
                return s;
            }
        static const std::pair<const char *, SegmentKind> kAggregates[] = {
            {"SUM(", SegmentKind::Sum},
            {"AVG(", SegmentKind::Avg},
            {"MIN(", SegmentKind::Min},
            {"MAX(", SegmentKind::Max},
            {"COUNT(", SegmentKind::Count}};
        for (const auto &[prefix, kind] : kAggregates) {
            const std::string p = prefix;
            // The expression needs the prefix, at least one more character and a closing ')'.
            // "SUM(Orders.Total)" gives inner "Orders.Total". "SUM()" reaches ResolveField with an
            // empty reference and throws.
            if (e.size() > p.size() && e.compare(0, p.size(), p) == 0 && e.back() == ')') {
                std::string inner = e.substr(p.size(), e.size() - p.size() - 1);
                Aggregate a;
                a.kind = kind;
                // The aggregate resets after the band holding the text prints. A total in a footer
                // therefore covers the records since that footer last printed.
                a.owner = &band;
                // COUNT takes a link name, not a field, and counts the link's records.
                if (kind == SegmentKind::Count) {
                    TfrDBDataSet *link = report_.FindDataLink(inner);
                    if (!link)
                        throw EReportError("Band \"" + band.name +
                                           "\": there is no dataset link \"" + inner + "\"");
                    a.dataSet = link->DataSet();
                } else {
                    // ResolveField fills in a.dataSet even when the dataset is closed. Then the
                    // field is null, and Accumulate counts records but no values.
                    a.field = ResolveField(inner, band, &a.dataSet);
                }
                s.kind = kind;
                // aggregates_ only grows while the constructor compiles, so this index stays valid
                // during the walk.
                s.aggregate = static_cast<int>(aggregates_.size());
                aggregates_.push_back(a);
                return s;
            }
        }
        std::string link, field;
        if (SplitFieldRef(e, link, field)) {
            s.kind = SegmentKind::Field;
            s.field = ResolveField(e, band, nullptr);
            return s;
        }
        s.kind = SegmentKind::Variable;
        s.name = e;
        return s;
    }

    QString Evaluate(const std::vector<Segment> &segments)
    {
        QString out;
        for (const Segment &s : segments) {
            switch (s.kind) {
            case SegmentKind::Literal:
                out += s.literal;
                break;
            case SegmentKind::Field:
                out += FieldText(s.field);
                break;
            case SegmentKind::Variable: {
                Variant value;
                // OnGetValue is called on every evaluation. Without a handler, or when it sets
                // nothing, the variable prints whatever the default Variant's AsString gives.
                if (report_.OnGetValue)
                    report_.OnGetValue(s.name, value);
                out += QStringFromAnsi(value.AsString());
                break;
            }
            case SegmentKind::Page:
                out += QString::number(pageNo_);
                break;
            case SegmentKind::TotalPages:
                // knownTotal_ is -1 when the total is unknown. Then the single mark character
                // kTotalPagesMark is written in its place.
                if (knownTotal_ >= 0)
                    out += QString::number(knownTotal_);
                else
                    out += QChar(kTotalPagesMark);
                break;
            case SegmentKind::Date:
                out += date_;
                break;
            case SegmentKind::Time:
                out += time_;
                break;
            case SegmentKind::Line:
                out += QString::number(line_);
                break;
            default: {
                const Aggregate &a = aggregates_[static_cast<std::size_t>(s.aggregate)];
                switch (s.kind) {
                case SegmentKind::Count:
                    out += QString::number(a.records);
                    break;
                case SegmentKind::Sum:
                    out += NumberText(a.sum);
                    break;
                case SegmentKind::Avg:
                    // Avg, Min and Max print nothing until a numeric value has been seen. Sum
                    // prints "0" and Count prints the record count.
                    out += a.values ? NumberText(a.sum / static_cast<double>(a.values)) : "";
                    break;
                case SegmentKind::Min:
                    out += a.values ? NumberText(a.min) : "";
                    break;
                default:
                    out += a.values ? NumberText(a.max) : "";
                    break;
                }
            }
            }
        }
        return out;
    }

    // Word-wrapped lines of Text in Width (mm), joined by '\n'.
    static QString Wrap(const QString &text, const QFont &font, double width)
    {
        // Each paragraph is laid out on its own. WrapAtWordBoundaryOrAnywhere also breaks a word
        // longer than the width.
        QStringList lines;
        for (const QString &paragraph : text.split('\n')) {
            QTextLayout layout(paragraph, font);
            QTextOption option;
            option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
            layout.setTextOption(option);
            layout.beginLayout();
            bool any = false;
            for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
                // Converts mm to layout units. The floor of 1 keeps a zero or negative width from
                // stalling the layout.
                line.setLineWidth(std::max(width * kUnitsPerMm, 1.0));
                lines << paragraph.mid(line.textStart(), line.textLength()).trimmed();
                any = true;
            }
            layout.endLayout();
            // An empty paragraph still yields an empty line, so blank lines survive wrapping.
            if (!any)
                lines << QString();
        }
        return lines.join('\n');
    }

    struct Placed {
        const TfrObject *object;
        const Compiled *compiled;
        QString text;
    };

    // The texts of Band's objects and how much taller its stretching texts make it.
    double Measure(const TfrBand &band, std::vector<Placed> &placed)
    {
        // Texts are evaluated again on every call. A remeasure after a page break therefore sees
        // the new PAGE# and calls OnGetValue again.
        placed.clear();
        double grow = 0;
        for (const TfrObject &object : band.objects) {
            const Compiled &c = compiled_.at(&object);
            Placed p{&object, &c, {}};
            if (object.kind == TfrObjectKind::Text) {
                p.text = Evaluate(c.segments);
                const QFont font = Font(c.style);
                if (object.wordWrap)
                    p.text = Wrap(p.text, font, object.width - 2 * kTextInsetX);
                // grow starts at 0, so a band never shrinks. It takes the largest shortfall among
                // the stretching non-empty texts.
                if (object.stretch && !p.text.isEmpty()) {
                    const double lines = static_cast<double>(p.text.count('\n') + 1);
                    // Line height in mm with a 2% margin, plus the top and bottom insets. Example:
                    // 3 lines of 4.5 mm with 0.5 mm insets need 3 × 4.5 × 1.02 + 1 = 14.77 mm, so
                    // a 10 mm object grows the band by 4.77.
                    const double needed =
                        lines * Metrics(c.style).height() / kUnitsPerMm * 1.02 + 2 * kTextInsetY;
                    grow = std::max(grow, needed - object.height);
                }
            }
            placed.push_back(std::move(p));
        }
        return grow;
    }

    const QFontMetricsF &Metrics(std::uint32_t style)
    {
        // Cached per style index. Entries of a std::map stay where they are, so the returned
        // reference outlives later insertions.
        auto it = metrics_.find(style);
        if (it == metrics_.end())
            it = metrics_.emplace(style, QFontMetricsF(Font(style))).first;
        return it->second;
    }

    const QFont &Font(std::uint32_t style)
    {
        auto it = fonts_.find(style);
        // The font is built once per style from styles_, which is complete before the walk starts.
        if (it == fonts_.end())
            it = fonts_.emplace(style, RenderFont(styles_[style].font)).first;
        return it->second;
    }

    void PrintBand(const TfrBand &band, bool allowBreak, double at = -1)
    {
        std::vector<Placed> placed;
        double grow = Measure(band, placed);
        // Breaks only where allowed and only when something is already on the page, so an
        // oversized band prints rather than looping over empty pages. The 1e-6 absorbs rounding.
        if (allowBreak && bandsOnPage_ && y_ + band.height + grow > pageFooterTop_ + 1e-6) {
            NewPage();
            grow = Measure(band, placed); // page numbers may have changed
        }
        const TfrPageSetup &page = layout_.page;
        // A fixed position, which only the page footer uses, does not move y_ or count as content.
        const double top = at >= 0 ? at : y_;
        for (const Placed &p : placed)
            Emit(p, page.marginLeft, top, grow);
        if (at < 0) {
            y_ += band.height + grow;
            bandsOnPage_ = true;
        }
        // Aggregates owned by this band restart after every print of it, including prints as a
        // page header or footer.
        for (Aggregate &a : aggregates_)
            if (a.owner == &band)
                a.Reset();
    }

    // Turns one object into a primitive in page coordinates: left margin plus object x, band top
    // plus object y. A stretching object takes the band's whole grow in height.
    void Emit(const Placed &p, double left, double top, double grow)
    {
        const TfrObject &o = *p.object;
        TfrPrimitive prim;
        prim.kind = o.kind;
        prim.style = p.compiled->style;
        prim.hAlign = o.hAlign;
        prim.vAlign = o.vAlign;
        prim.frame = o.frame;
        prim.fit = o.fit;
        prim.x = static_cast<float>(left + o.x);
        prim.y = static_cast<float>(top + o.y);
        prim.width = static_cast<float>(o.width);
        prim.height = static_cast<float>(o.height + (o.stretch ? grow : 0));
        switch (o.kind) {
        case TfrObjectKind::Text: {
            // An empty text with no frame and no fill leaves no primitive at all.
            if (p.text.isEmpty() && o.frame == 0 && !o.fill.isValid())
                return;
            // A line too long for its box shows its beginning, whatever its alignment: a
            // number cut on the left would read as another number.
            if (o.hAlign != TfrHAlign::Left && !p.text.isEmpty() && !p.text.contains('\n') &&
                Metrics(p.compiled->style).horizontalAdvance(p.text) / kUnitsPerMm >
                    o.width - 2 * kTextInsetX)
                prim.hAlign = TfrHAlign::Left;
            // Texts live in one UTF-16 buffer per page; the primitive keeps only its start and
            // length.
            prim.textStart = static_cast<std::uint32_t>(page_.text.size());
            prim.textLength = static_cast<std::uint32_t>(p.text.size());
            page_.text.append(reinterpret_cast<const char16_t *>(p.text.utf16()),
                              static_cast<std::size_t>(p.text.size()));
            break;
        }
        case TfrObjectKind::Picture: {
            TField *field = p.compiled->segments.front().field;
            // prim.image is set only when the picture loads and is not empty. The primitive is
            // pushed regardless, so the frame still prints.
            if (field && field->DataSet()->Active() && !field->IsNull()) {
                try {
                    const std::string bytes = field->AsString();
                    TPicture picture;
                    picture.LoadFromBytes(std::span<const std::uint8_t>(
                        reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()));
                    if (!picture.Empty()) {
                        prim.image = static_cast<std::int32_t>(page_.images.size());
                        page_.images.push_back(picture.Image());
                    }
                } catch (const std::exception &) {
                    // A damaged picture prints as an empty frame.
                }
            }
            break;
        }
        case TfrObjectKind::CheckBox: {
            TField *field = p.compiled->segments.front().field;
            // Only an active dataset holding a non-null true value checks the box.
            prim.checked =
                field && field->DataSet()->Active() && !field->IsNull() && field->AsBoolean();
            break;
        }
        default:
            break;
        }
        page_.primitives.push_back(prim);
    }

    void StartPage()
    {
        // Page numbers start at 1 because pageNo_ starts at 0. Each page starts from a fresh
        // TfrPreparedPage at the top margin.
        ++pageNo_;
        const TfrPageSetup &page = layout_.page;
        page_ = TfrPreparedPage();
        page_.width = page.PageWidth();
        page_.height = page.PageHeight();
        y_ = page.marginTop;
        // The report title opens the first page; the page header follows it there.
        if (tree_.pageHeader && !(pageNo_ == 1 && tree_.reportTitle))
            PrintBand(*tree_.pageHeader, false);
        // Repeating headers of every master still being walked print in nesting order, outermost
        // first.
        for (const TfrBand *header : repeatHeaders_)
            PrintBand(*header, false);
        bandsOnPage_ = false;
    }

    void FinishPage()
    {
        // The footer goes to the fixed pageFooterTop_, whatever y_ reached. page_ is moved into
        // the sink and left unusable until StartPage replaces it.
        if (tree_.pageFooter)
            PrintBand(*tree_.pageFooter, false, pageFooterTop_);
        sink_(std::move(page_), styles_);
    }

    void NewPage()
    {
        FinishPage();
        StartPage();
    }

    void Walk(const TfrBandNode &node)
    {
        // A closed or empty dataset prints nothing for this node: no header, records or footer.
        TDataSet *ds = DataSetOf(*node.band);
        if (!ds || !ds->Active())
            return;
        ds->First();
        if (ds->Eof())
            return;
        if (node.header) {
            // A header is not left alone at the foot of a page.
            if (bandsOnPage_ &&
                y_ + node.header->height + node.band->height > pageFooterTop_ + 1e-6)
                NewPage();
            PrintBand(*node.header, true);
            // Pushed after its first print, so only later pages repeat it. It is popped before the
            // footer, so a footer that breaks does not bring it back.
            if (node.header->repeatHeader)
                repeatHeaders_.push_back(node.header);
        }
        int line = 0;
        while (!ds->Eof()) {
            ++line;
            // newPage starts a page before every record but the first.
            if (node.band->newPage && line > 1)
                NewPage();
            line_ = line;
            // Matching is by dataset pointer. Every aggregate over this dataset, in any band,
            // takes the record before the band prints, so a total in the record band includes the
            // current record.
            for (Aggregate &a : aggregates_)
                if (a.dataSet == ds)
                    Accumulate(a);
            PrintBand(*node.band, true);
            for (const TfrBandNode &child : node.children) {
                // Each detail walk rewinds its own dataset with First. line_ is restored because
                // the child walk overwrote it.
                Walk(child);
                line_ = line;
            }
            ds->Next();
            // records_ counts records of every dataset walked, and pageNo_ - 1 is the number of
            // finished pages. A false return from OnProgress calls Abort.
            if (report_.OnProgress && !report_.OnProgress(++records_, pageNo_ - 1))
                Abort();
        }
        if (node.header && node.header->repeatHeader)
            repeatHeaders_.pop_back();
        if (node.footer)
            PrintBand(*node.footer, true);
    }

    static void Accumulate(Aggregate &a)
    {
        // records always grows. COUNT stops here, and a null or non-numeric value adds to records
        // but not to values.
        ++a.records;
        if (a.kind == SegmentKind::Count || !a.field || a.field->IsNull())
            return;
        double v = 0;
        try {
            v = a.field->AsFloat();
        } catch (const std::exception &) {
            return; // a value that is not a number counts for nothing
        }
        // The first value seeds min and max, since values is 0 before it.
        if (a.values == 0 || v < a.min)
            a.min = v;
        if (a.values == 0 || v > a.max)
            a.max = v;
        a.sum += v;
        ++a.values;
    }

    const TfrReport &report_;
    const TfrLayout &layout_;
    TfrBandTree tree_;
    TfrReport::TfrPageSink sink_;
    const int knownTotal_;
    QString date_, time_;
    std::map<const TfrObject *, Compiled> compiled_;
    std::vector<Aggregate> aggregates_;
    std::vector<TfrStyle> styles_;
    std::map<std::uint32_t, QFont> fonts_;
    std::map<std::uint32_t, QFontMetricsF> metrics_;
    std::vector<const TfrBand *> repeatHeaders_;
    bool usesTotalPages_ = false;

    TfrPreparedPage page_;
    int pageNo_ = 0;
    double y_ = 0;
    double pageFooterTop_ = 0;
    bool bandsOnPage_ = false;
    int line_ = 0;
    std::int64_t records_ = 0;
};

} // namespace

TfrReport::TfrReport(TComponent *owner) : TComponent(owner)
{
}

bool TfrReport::LoadFromFile(const QString &fileName)
{
    // The layout and file name are replaced only when the load succeeds. On failure both stay as
    // they were and the message goes to lastError_.
    try {
        layout_ = LoadLayoutFile(fileName);
        fileName_ = fileName;
        lastError_.clear();
        return true;
    } catch (const std::exception &e) {
        lastError_ = QString::fromStdString(e.what());
        return false;
    }
}

void TfrReport::SaveToFile(const QString &fileName)
{
    // Errors from saving propagate, and fileName_ changes only after a successful save.
    SaveLayoutFile(layout_, fileName);
    fileName_ = fileName;
}

void TfrReport::SetDataSet(TfrDBDataSet *value)
{
    // Unlike TfrDBDataSet::SetDataSet there is no same-value check. Setting the current link again
    // removes and re-adds its notification.
    if (mainDataSet_)
        mainDataSet_->RemoveFreeNotification(this);
    mainDataSet_ = value;
    if (mainDataSet_)
        mainDataSet_->FreeNotification(this);
}

void TfrReport::Notification(TComponent *component, TOperation operation)
{
    TComponent::Notification(component, operation);
    if (operation == opRemove && component == mainDataSet_)
        mainDataSet_ = nullptr;
}

std::vector<TfrDBDataSet *> TfrReport::DataLinks() const
{
    std::vector<TfrDBDataSet *> links;
    // Links are the owner's named TfrDBDataSet components. A report without an owner has none.
    if (TComponent *owner = Owner())
        for (std::int32_t i = 0; i < owner->ComponentCount(); ++i)
            if (auto *link = dynamic_cast<TfrDBDataSet *>(owner->Components(i));
                link && !link->Name().empty())
                links.push_back(link);
    return links;
}

TfrDBDataSet *TfrReport::FindDataLink(const std::string &name) const
{
    // An empty name, a missing owner, or a component of another class all give null.
    if (name.empty() || !Owner())
        return nullptr;
    return dynamic_cast<TfrDBDataSet *>(Owner()->FindComponent(name));
}

std::vector<TfrStyle> TfrReport::Paginate(const TfrPageSink &sink, int knownTotal)
{
    // A fresh paginator per call: compile errors are thrown from here, and the returned styles are
    // those every page refers to.
    Paginator paginator(*this, layout_, sink, knownTotal);
    paginator.Run();
    return paginator.Styles();
}

void TfrReport::PrepareReport()
{
    // Cleared first, so an exception leaves no prepared report. The new one is built aside and
    // moved in only after all pages are added.
    prepared_.Clear();
    TfrPreparedReport prepared;
    prepared.SetTitle(layout_.title);
    prepared.SetMemoryBudget(PreparedMemoryBudget);
    std::vector<TfrStyle> styles =
        Paginate([&prepared](TfrPreparedPage &&page, const std::vector<TfrStyle> &) {
            prepared.AddPage(std::move(page));
        });
    prepared.SetStyles(std::move(styles));
    prepared_ = std::move(prepared);
}

void TfrReport::ShowReport()
{
    PrepareReport();
    ShowPreparedReport();
}

int TfrReport::ExportToPdf(const QString &fileName)
{
    // The layout is checked, and the pages counted when they print their total, before the
    // file is touched.
    int total = -1;
    {
        // Constructing the probe compiles the whole layout, so a bad layout throws before the file
        // is opened.
        Paginator probe(*this, layout_, {}, -1);
        if (probe.UsesTotalPages()) {
            // When the layout prints TOTALPAGES, a whole counting pass runs first. The second pass
            // then prints the real total instead of the mark.
            int pages = 0;
            Paginate([&pages](TfrPreparedPage &&, const std::vector<TfrStyle> &) { ++pages; });
            total = pages;
        }
    }
    TfrPdfOutput out(fileName, layout_.title);
    Paginate(
        [&out, total](TfrPreparedPage &&page, const std::vector<TfrStyle> &styles) {
            out.AddPage(styles, page, total);
        },
        total);
    out.Finish();
    return out.PagesWritten();
}
