// Reading and writing the layout file.
#include "report/ReportFile.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include <QFile>
#include <QSaveFile>
#include <QStringDecoder>

namespace {

// The header line must start with this word and a blank; ReadLayout refuses any file whose first
// line does not, and WriteLayout writes it followed by the format version.
constexpr std::string_view kMagic = "QuvaroReport";

// Every parse error goes through here, so its message reads "line N: why"; errors from
// ValidateLayout are wrapped separately in ReadLayout and carry no line.
[[noreturn]] void Fail(int line, const std::string &why)
{
    throw EReportError("line " + std::to_string(line) + ": " + why);
}

// One item line cut into its keyword and attributes.
struct Item {
    // The file line the item came from, used only in error messages.
    int line = 0;
    std::string keyword;
    // Raw attribute texts by name; CutLine rejects a name given twice, so each name appears once.
    std::map<std::string, std::string> values;
    // Filled by Reader as attributes are read, so that Done can reject any attribute nobody asked
    // for.
    std::set<std::string> used;

    bool Has(const char *key) const { return values.count(key) != 0; }
};

// A bare word ends at a blank, a quote, an equals sign or a line end; '#' and '\' do belong to a
// word when reading, though Value quotes them when writing.
bool IsWordChar(char c)
{
    return c != ' ' && c != '\t' && c != '"' && c != '=' && c != '\r' && c != '\n';
}

// Splits one line into its keyword and name=value pairs, keeping the values as raw text for Reader
// to convert. For example, `Text x=10 text="a \"b\""` gives the keyword Text, x as "10" and text
// as `a "b"`.
Item CutLine(std::string_view text, int line)
{
    Item item;
    item.line = line;
    std::size_t i = 0;
    auto skipBlanks = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            ++i;
    };
    auto word = [&] {
        std::size_t start = i;
        while (i < text.size() && IsWordChar(text[i]))
            ++i;
        return std::string(text.substr(start, i - start));
    };
    skipBlanks();
    item.keyword = word();
    if (item.keyword.empty())
        Fail(line, "an item must start with its keyword");
    for (;;) {
        skipBlanks();
        if (i >= text.size())
            break;
        std::string key = word();
        // The name must be followed at once by '=', so "x = 1" fails. "a=b=c" also fails: the bare
        // value stops at the second '=', and the next name read there is empty.
        if (key.empty() || i >= text.size() || text[i] != '=')
            Fail(line, "expected name=value");
        ++i;
        std::string value;
        if (i < text.size() && text[i] == '"') {
            ++i;
            bool closed = false;
            while (i < text.size()) {
                char c = text[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c != '\\') {
                    value.push_back(c);
                    continue;
                }
                // A backslash as the last character leaves closed false, so it is reported as an
                // unclosed value.
                if (i >= text.size())
                    break;
                switch (char e = text[i++]) {
                case '"':
                case '\\':
                    value.push_back(e);
                    break;
                case 'n':
                    value.push_back('\n');
                    break;
                case 'r':
                    value.push_back('\r');
                    break;
                case 't':
                    value.push_back('\t');
                    break;
                default:
                    Fail(line, std::string("unknown escape \\") + e);
                }
            }
            if (!closed)
                Fail(line, "a quoted value is not closed");
            // The closing quote must be followed by a blank or the line's end, so `a="x"y` is an
            // error and not the text xy.
            if (i < text.size() && text[i] != ' ' && text[i] != '\t')
                Fail(line, "expected a blank after a quoted value");
        } else {
            value = word();
            if (value.empty())
                Fail(line, "attribute " + key + " has no value");
        }
        // emplace keeps the first value and reports false for a name already present.
        if (!item.values.emplace(key, std::move(value)).second)
            Fail(line, "attribute " + key + " is given twice");
    }
    return item;
}

// Attribute readers: each marks its attribute as used and leaves the target as it is when the
// attribute is absent.
class Reader {
public:
    // Keeps a reference, so the Item must outlive the Reader. ReadLayout and ReadObject may each
    // build a Reader over the same item, and they share its used set.
    explicit Reader(Item &item) : item_(item) {}

    // Marks the name as used only when it is present; absent attributes leave their targets
    // untouched.
    const std::string *Raw(const char *key)
    {
        auto it = item_.values.find(key);
        if (it == item_.values.end())
            return nullptr;
        item_.used.insert(key);
        return &it->second;
    }

    // The limit counts bytes of the raw text, not characters.
    void String(const char *key, std::string &target, std::size_t maxLength)
    {
        if (const std::string *v = Raw(key)) {
            if (v->size() > maxLength)
                Fail(item_.line, std::string("attribute ") + key + " is too long");
            target = *v;
        }
    }

    // Decodes the raw bytes as UTF-8 and rejects bad sequences; the length limit counts UTF-16
    // units of the decoded QString.
    void Text(const char *key, QString &target)
    {
        if (const std::string *v = Raw(key)) {
            QStringDecoder decoder(QStringDecoder::Utf8);
            QString text = decoder.decode(QByteArrayView(v->data(), qsizetype(v->size())));
            if (decoder.hasError())
                Fail(item_.line, std::string("attribute ") + key + " is not UTF-8 text");
            if (text.size() > kMaxTextLength)
                Fail(item_.line, std::string("attribute ") + key + " is too long");
            target = text;
        }
    }

    // Parses a plain decimal with an optional minus and no exponent. For example, "-12.5" gives 12
    // from the digits, adds .5 and is negated to -12.5. A 13th integer digit or a 7th decimal
    // stops its loop early, and that leftover text then fails the check below.
    void Number(const char *key, double &target, double low, double high)
    {
        const std::string *v = Raw(key);
        if (!v)
            return;
        // Digits with an optional sign and fraction; no exponent, no blanks.
        std::size_t i = 0;
        bool negative = false;
        if (i < v->size() && (*v)[i] == '-') {
            negative = true;
            ++i;
        }
        double value = 0;
        int digits = 0;
        for (; i < v->size() && (*v)[i] >= '0' && (*v)[i] <= '9' && digits < 12; ++i, ++digits)
            value = value * 10 + ((*v)[i] - '0');
        if (i < v->size() && (*v)[i] == '.') {
            ++i;
            double scale = 0.1;
            int decimals = 0;
            for (; i < v->size() && (*v)[i] >= '0' && (*v)[i] <= '9' && decimals < 6;
                 ++i, ++decimals, scale /= 10)
                value += ((*v)[i] - '0') * scale;
            // A point with no digit after it ("5.") is rejected, and so is a value with no digit
            // before the point (".5"): in both cases digits ends up zero.
            if (decimals == 0)
                digits = 0;
        }
        if (digits == 0 || i != v->size())
            Fail(item_.line, std::string("attribute ") + key + " is not a number: " + *v);
        // Rounds to thousandths, the same precision Num writes, so reading a value and writing it
        // back is stable; 1.23456 becomes 1.235. The range check is made after rounding.
        value = std::round((negative ? -value : value) * 1000) / 1000;
        if (value < low || value > high)
            Fail(item_.line, std::string("attribute ") + key + " is out of range: " + *v);
        target = value;
    }

    // Only the exact lower-case words yes and no are accepted.
    void Switch(const char *key, bool &target)
    {
        if (const std::string *v = Raw(key)) {
            if (*v == "yes")
                target = true;
            else if (*v == "no")
                target = false;
            else
                Fail(item_.line, std::string("attribute ") + key + " must be yes or no");
        }
    }

    // Takes "#RRGGBB" with hex digits in either case; ColorText writes them back in upper case.
    // The result is always opaque. "none" is accepted only where allowNone is set and gives an
    // invalid QColor, which ColorText writes back as "none".
    void Color(const char *key, QColor &target, bool allowNone)
    {
        const std::string *v = Raw(key);
        if (!v)
            return;
        if (allowNone && *v == "none") {
            target = QColor();
            return;
        }
        bool ok = v->size() == 7 && (*v)[0] == '#';
        unsigned rgb = 0;
        for (std::size_t i = 1; ok && i < 7; ++i) {
            char c = (*v)[i];
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                           : -1;
            ok = d >= 0;
            // After a bad digit, ok is false and the loop ends; the 0 only keeps the arithmetic
            // defined until then.
            rgb = rgb * 16 + static_cast<unsigned>(d < 0 ? 0 : d);
        }
        if (!ok)
            Fail(item_.line, std::string("attribute ") + key + " is not a colour #RRGGBB");
        target = QColor::fromRgb(static_cast<QRgb>(rgb | 0xFF000000u));
    }

    // Matches the value exactly, letter case included, against the table's names.
    template <typename E>
    void Choice(const char *key, E &target, std::initializer_list<std::pair<const char *, E>> all)
    {
        const std::string *v = Raw(key);
        if (!v)
            return;
        for (const auto &[name, value] : all)
            if (*v == name) {
                target = value;
                return;
            }
        Fail(item_.line, std::string("attribute ") + key + " has an unknown value: " + *v);
    }

    // Takes the side letters L, T, R, B in any order, each at most once, so "TL" and "LT" are the
    // same; FrameText writes them back in L, T, R, B order. An empty quoted value gives no sides,
    // just as "none" does.
    void Frame(const char *key, std::uint8_t &target)
    {
        const std::string *v = Raw(key);
        if (!v)
            return;
        std::uint8_t sides = 0;
        if (*v != "none")
            for (char c : *v) {
                std::uint8_t side = c == 'L'   ? fsLeft
                                    : c == 'T' ? fsTop
                                    : c == 'R' ? fsRight
                                    : c == 'B' ? fsBottom
                                               : 0;
                if (side == 0 || (sides & side))
                    Fail(item_.line, std::string("attribute ") + key +
                                         " takes the sides L, T, R, B once each, or none");
                sides |= side;
            }
        target = sides;
    }

    // Every attribute must have been read.
    void Done()
    {
        // The map is ordered by name, so when several attributes are unknown, the one reported is
        // the first in that order.
        for (const auto &[key, value] : item_.values)
            if (!item_.used.count(key))
                Fail(item_.line, "unknown attribute " + key + " of " + item_.keyword);
    }

private:
    Item &item_;
};

// Each table is used both by Choice when reading and by ChoiceText when writing, which keeps the
// words in the file the same in both directions.
const std::initializer_list<std::pair<const char *, TfrHAlign>> kHAligns = {
    {"left", TfrHAlign::Left}, {"center", TfrHAlign::Center}, {"right", TfrHAlign::Right}};
const std::initializer_list<std::pair<const char *, TfrVAlign>> kVAligns = {
    {"top", TfrVAlign::Top}, {"center", TfrVAlign::Center}, {"bottom", TfrVAlign::Bottom}};
const std::initializer_list<std::pair<const char *, TfrLineStyle>> kLineStyles = {
    {"solid", TfrLineStyle::Solid}, {"dash", TfrLineStyle::Dash}, {"dot", TfrLineStyle::Dot}};
const std::initializer_list<std::pair<const char *, TfrPictureFit>> kFits = {
    {"keep", TfrPictureFit::Keep},
    {"stretch", TfrPictureFit::Stretch},
    {"center", TfrPictureFit::Center}};

// Reads the geometry shared by all kinds, then only the attributes of the given kind. An attribute
// belonging to another kind, such as radius on a Text, stays unread, and Done rejects it.
void ReadObject(Item &item, TfrObjectKind kind, TfrBand &band)
{
    Reader r(item);
    TfrObject object;
    object.kind = kind;
    r.String("name", object.name, 64);
    r.Number("x", object.x, 0, kMaxPageSide);
    r.Number("y", object.y, 0, kMaxPageSide);
    r.Number("width", object.width, 0, kMaxPageSide);
    r.Number("height", object.height, 0, kMaxPageSide);
    r.Switch("stretch", object.stretch);
    switch (kind) {
    case TfrObjectKind::Text:
        r.Text("text", object.text);
        r.String("font", object.font.family, 64);
        r.Number("size", object.font.size, 1, kMaxFontSize);
        r.Switch("bold", object.font.bold);
        r.Switch("italic", object.font.italic);
        r.Switch("underline", object.font.underline);
        r.Color("color", object.font.color, false);
        r.Choice("align", object.hAlign, kHAligns);
        r.Choice("valign", object.vAlign, kVAligns);
        r.Switch("wrap", object.wordWrap);
        r.Frame("frame", object.frame);
        r.Number("framewidth", object.frameWidth, 0, kMaxLineWidth);
        r.Color("framecolor", object.frameColor, false);
        r.Color("fill", object.fill, true);
        break;
    case TfrObjectKind::Line:
        r.Number("linewidth", object.lineWidth, 0, kMaxLineWidth);
        r.Color("color", object.lineColor, false);
        r.Choice("style", object.lineStyle, kLineStyles);
        break;
    case TfrObjectKind::Rectangle:
        r.Color("fill", object.fill, true);
        r.Number("linewidth", object.lineWidth, 0, kMaxLineWidth);
        r.Color("color", object.lineColor, false);
        r.Number("radius", object.radius, 0, kMaxPageSide);
        break;
    case TfrObjectKind::Picture:
        r.String("field", object.field, 200);
        r.Choice("fit", object.fit, kFits);
        r.Frame("frame", object.frame);
        r.Number("framewidth", object.frameWidth, 0, kMaxLineWidth);
        r.Color("framecolor", object.frameColor, false);
        break;
    case TfrObjectKind::CheckBox:
        r.String("field", object.field, 200);
        r.Color("color", object.lineColor, false);
        break;
    }
    r.Done();
    // The count is checked only after the object has parsed, so a malformed object is reported for
    // its own fault first.
    if (band.objects.size() >= kMaxObjectsPerBand)
        Fail(item.line, "band " + band.name + " has too many objects");
    band.objects.push_back(std::move(object));
}

// ---- Writing ----

std::string Num(double value)
{
    char text[48];
    std::snprintf(text, sizeof text, "%.3f", value);
    std::string s = text;
    while (!s.empty() && s.back() == '0')
        s.pop_back();
    if (!s.empty() && s.back() == '.')
        s.pop_back();
    if (s == "-0")
        s = "0";
    return s;
}

// The inverse of CutLine's escapes. Every other byte, including the bytes of non-ASCII UTF-8 text,
// is copied unchanged.
std::string Quote(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out.push_back(c);
        }
    }
    return out + "\"";
}

// A bare word when the text allows one, else a quoted string.
std::string Value(std::string_view text)
{
    // An empty text is always quoted, because CutLine rejects an empty bare value.
    bool bare = !text.empty();
    for (char c : text)
        bare = bare && IsWordChar(c) && c != '\\' && c != '#';
    return bare ? std::string(text) : Quote(text);
}

std::string ColorText(const QColor &color)
{
    // An invalid colour, meaning no fill, is written as "none"; alpha is dropped, and reading
    // makes the colour opaque again.
    if (!color.isValid())
        return "none";
    char text[8];
    std::snprintf(text, sizeof text, "#%02X%02X%02X", color.red(), color.green(), color.blue());
    return text;
}

std::string FrameText(std::uint8_t frame)
{
    if (frame == 0)
        return "none";
    std::string s;
    if (frame & fsLeft)
        s += 'L';
    if (frame & fsTop)
        s += 'T';
    if (frame & fsRight)
        s += 'R';
    if (frame & fsBottom)
        s += 'B';
    return s;
}

class Line {
public:
    // Builds one item line as the keyword followed by blank-separated name=value pairs; each value
    // must already be bare or quoted.
    explicit Line(std::string keyword) : text_(std::move(keyword)) {}
    Line &Add(const char *key, const std::string &value)
    {
        text_ += ' ';
        text_ += key;
        text_ += '=';
        text_ += value;
        return *this;
    }
    // Writes the attribute only when differs is true. Reading starts from the defaults and leaves
    // absent attributes alone, so an omitted attribute reads back as the same default.
    template <typename T> Line &If(bool differs, const char *key, const T &value)
    {
        return differs ? Add(key, value) : *this;
    }
    const std::string &Text() const { return text_; }

private:
    std::string text_;
};

// Gives an empty string for a value missing from the table; CutLine would reject that as an
// attribute with no value.
template <typename E>
std::string ChoiceText(E value, std::initializer_list<std::pair<const char *, E>> all)
{
    for (const auto &[name, v] : all)
        if (v == value)
            return name;
    return "";
}

std::string YesNo(bool value)
{
    return value ? "yes" : "no";
}

std::string ObjectLine(const TfrObject &o)
{
    // Each optional attribute is compared with a default-constructed object, the same starting
    // point ReadObject uses.
    const TfrObject d; // the defaults
    Line line(ObjectKindName(o.kind));
    // The name and the geometry are always written, whatever their values.
    line.Add("name", Value(o.name))
        .Add("x", Num(o.x))
        .Add("y", Num(o.y))
        .Add("width", Num(o.width))
        .Add("height", Num(o.height))
        .If(o.stretch != d.stretch, "stretch", YesNo(o.stretch));
    switch (o.kind) {
    case TfrObjectKind::Text:
        // The text is always quoted, even when a bare word would do.
        line.If(!o.text.isEmpty(), "text", Quote(o.text.toStdString()))
            .If(o.font.family != d.font.family, "font", Value(o.font.family))
            .If(o.font.size != d.font.size, "size", Num(o.font.size))
            .If(o.font.bold != d.font.bold, "bold", YesNo(o.font.bold))
            .If(o.font.italic != d.font.italic, "italic", YesNo(o.font.italic))
            .If(o.font.underline != d.font.underline, "underline", YesNo(o.font.underline))
            .If(o.font.color != d.font.color, "color", ColorText(o.font.color))
            .If(o.hAlign != d.hAlign, "align", ChoiceText(o.hAlign, kHAligns))
            .If(o.vAlign != d.vAlign, "valign", ChoiceText(o.vAlign, kVAligns))
            .If(o.wordWrap != d.wordWrap, "wrap", YesNo(o.wordWrap))
            .If(o.frame != d.frame, "frame", FrameText(o.frame))
            .If(o.frameWidth != d.frameWidth, "framewidth", Num(o.frameWidth))
            .If(o.frameColor != d.frameColor, "framecolor", ColorText(o.frameColor))
            .If(o.fill != d.fill, "fill", ColorText(o.fill));
        break;
    case TfrObjectKind::Line:
        line.If(o.lineWidth != d.lineWidth, "linewidth", Num(o.lineWidth))
            .If(o.lineColor != d.lineColor, "color", ColorText(o.lineColor))
            .If(o.lineStyle != d.lineStyle, "style", ChoiceText(o.lineStyle, kLineStyles));
        break;
    case TfrObjectKind::Rectangle:
        line.If(o.fill != d.fill, "fill", ColorText(o.fill))
            .If(o.lineWidth != d.lineWidth, "linewidth", Num(o.lineWidth))
            .If(o.lineColor != d.lineColor, "color", ColorText(o.lineColor))
            .If(o.radius != d.radius, "radius", Num(o.radius));
        break;
    case TfrObjectKind::Picture:
        // The field is always written for pictures and check boxes, even when it is empty (as "").
        line.Add("field", Value(o.field))
            .If(o.fit != d.fit, "fit", ChoiceText(o.fit, kFits))
            .If(o.frame != d.frame, "frame", FrameText(o.frame))
            .If(o.frameWidth != d.frameWidth, "framewidth", Num(o.frameWidth))
            .If(o.frameColor != d.frameColor, "framecolor", ColorText(o.frameColor));
        break;
    case TfrObjectKind::CheckBox:
        line.Add("field", Value(o.field))
            .If(o.lineColor != d.lineColor, "color", ColorText(o.lineColor));
        break;
    }
    return line.Text();
}

} // namespace

TfrLayout ReadLayout(std::string_view bytes)
{
    // Checked here as well as in LoadLayoutFile, so that bytes coming from elsewhere are limited
    // too.
    if (bytes.size() > kMaxLayoutFileBytes)
        throw EReportError("The layout file is too large");
    TfrLayout layout;
    bool sawHeader = false, sawReport = false, sawPage = false;
    TfrBand *band = nullptr;
    int lineNo = 0;
    std::size_t pos = 0;
    // Splits on '\n'. A last line without a newline is still read, and a file ending in '\n'
    // yields no extra empty line because pos then equals the size.
    while (pos < bytes.size()) {
        std::size_t end = bytes.find('\n', pos);
        if (end == std::string_view::npos)
            end = bytes.size();
        std::string_view text = bytes.substr(pos, end - pos);
        pos = end + 1;
        ++lineNo;
        // A CR before the LF is dropped; after the header line, any remaining CR or NUL rejects
        // the line.
        if (!text.empty() && text.back() == '\r')
            text.remove_suffix(1);
        if (sawHeader && (text.find('\0') != std::string_view::npos ||
                          text.find('\r') != std::string_view::npos))
            Fail(lineNo, "the line holds a control character");

        if (!sawHeader) {
            // The first line says what the file is, before anything else is trusted.
            const std::string prefix = std::string(kMagic) + " ";
            if (text.substr(0, prefix.size()) != prefix)
                throw EReportError("Not a Quvaro report layout");
            // The version is one to four plain digits, without a sign. "007" reads as 7, "0" fails
            // the range check, and "12345" fails the length check.
            std::string_view version = text.substr(prefix.size());
            int v = 0;
            if (version.empty() || version.size() > 4)
                Fail(lineNo, "the format version is not a number");
            for (char c : version) {
                if (c < '0' || c > '9')
                    Fail(lineNo, "the format version is not a number");
                v = v * 10 + (c - '0');
            }
            if (v < 1 || v > kLayoutFormatVersion)
                Fail(lineNo, "the layout was written in format version " + std::string(version) +
                                 ", this program reads up to version " +
                                 std::to_string(kLayoutFormatVersion));
            sawHeader = true;
            continue;
        }
        // Blank lines and lines whose first non-blank character is '#' are skipped, but they still
        // count in lineNo.
        std::size_t first = text.find_first_not_of(" \t");
        if (first == std::string_view::npos || text[first] == '#')
            continue;

        Item item = CutLine(text, lineNo);
        Reader r(item);
        // Set only when ObjectKindFromName succeeds, and read only in that branch.
        TfrObjectKind objectKind;
        if (item.keyword == "Report") {
            // A non-null band means a Band line has already been read, so Report and Page must
            // come before any band.
            if (sawReport || band)
                Fail(lineNo, "Report must come once, before the bands");
            sawReport = true;
            r.Text("title", layout.title);
        } else if (item.keyword == "Page") {
            if (sawPage || band)
                Fail(lineNo, "Page must come once, before the bands");
            sawPage = true;
            TfrPageSetup &page = layout.page;
            // paper starts as the current setup's name, so an absent attribute keeps the default
            // paper and still passes the name check.
            std::string paper = PaperName(page.paper);
            r.String("paper", paper, 16);
            if (!PaperFromName(paper, page.paper))
                Fail(lineNo, "unknown paper " + paper);
            r.Choice("orientation", page.landscape, {{"portrait", false}, {"landscape", true}});
            r.Number("left", page.marginLeft, 0, 100);
            r.Number("top", page.marginTop, 0, 100);
            r.Number("right", page.marginRight, 0, 100);
            r.Number("bottom", page.marginBottom, 0, 100);
        } else if (item.keyword == "Band") {
            if (layout.bands.size() >= kMaxBands)
                Fail(lineNo, "the layout has too many bands");
            TfrBand next;
            std::string kind;
            r.String("kind", kind, 32);
            if (!BandKindFromName(kind, next.kind))
                Fail(lineNo, kind.empty() ? "a band needs its kind" : "unknown band kind " + kind);
            r.String("name", next.name, 64);
            r.Number("height", next.height, 0, kMaxPageSide);
            if (IsDataBand(next.kind)) {
                r.String("dataset", next.dataSet, 64);
                r.Switch("newpage", next.newPage);
            }
            if (IsHeaderBand(next.kind))
                r.Switch("repeat", next.repeatHeader);
            layout.bands.push_back(std::move(next));
            // band points into layout.bands. It is reset after every push_back, which may move the
            // elements, and objects go only to the last band read.
            band = &layout.bands.back();
        } else if (ObjectKindFromName(item.keyword, objectKind)) {
            if (!band)
                Fail(lineNo, item.keyword + " comes before any band");
            ReadObject(item, objectKind, *band);
            // Skips r.Done, because ReadObject has already checked the same item with its own
            // Reader.
            continue;
        } else {
            Fail(lineNo, "unknown item " + item.keyword);
        }
        r.Done();
    }
    // An empty input has no header line and is refused here.
    if (!sawHeader)
        throw EReportError("Not a Quvaro report layout");
    try {
        // Runs the model's own rules over the whole layout only after every line has parsed.
        ValidateLayout(layout);
    } catch (const EReportError &e) {
        throw EReportError("The layout is not valid: " + e.Message());
    }
    return layout;
}

// Writes the layout back with CRLF line ends: the header, Report only when there is a title, and
// Page always with its paper and orientation but with only the margins that differ from the
// defaults. Each band is followed by its objects, indented by two blanks that CutLine skips.
std::string WriteLayout(const TfrLayout &layout)
{
    const TfrPageSetup d;
    const TfrPageSetup &p = layout.page;
    std::string out;
    auto put = [&out](const std::string &line) {
        out += line;
        out += "\r\n";
    };
    put(std::string(kMagic) + " " + std::to_string(kLayoutFormatVersion));
    // An empty title is left out, and reading then leaves the title empty.
    if (!layout.title.isEmpty())
        put(Line("Report").Add("title", Quote(layout.title.toStdString())).Text());
    put(Line("Page")
            .Add("paper", PaperName(p.paper))
            .Add("orientation", p.landscape ? "landscape" : "portrait")
            .If(p.marginLeft != d.marginLeft, "left", Num(p.marginLeft))
            .If(p.marginTop != d.marginTop, "top", Num(p.marginTop))
            .If(p.marginRight != d.marginRight, "right", Num(p.marginRight))
            .If(p.marginBottom != d.marginBottom, "bottom", Num(p.marginBottom))
            .Text());
    for (const TfrBand &band : layout.bands) {
        Line line("Band");
        line.Add("kind", BandKindName(band.kind))
            .Add("name", Value(band.name))
            .Add("height", Num(band.height));
        // dataset and newpage are written only for data bands, and only when set. repeat is
        // written only for header bands, and only when true.
        if (IsDataBand(band.kind))
            line.If(!band.dataSet.empty(), "dataset", Value(band.dataSet))
                .If(band.newPage, "newpage", YesNo(band.newPage));
        if (IsHeaderBand(band.kind))
            line.If(band.repeatHeader, "repeat", YesNo(band.repeatHeader));
        put(line.Text());
        for (const TfrObject &object : band.objects)
            put("  " + ObjectLine(object));
    }
    return out;
}

TfrLayout LoadLayoutFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw EReportError("Cannot open the layout file " + path.toStdString() + ": " +
                           file.errorString().toStdString());
    // The size is checked before reading. Reading at most one byte past the limit means a file
    // that grew in the meantime is still refused by ReadLayout's own size check.
    if (file.size() > static_cast<qint64>(kMaxLayoutFileBytes))
        throw EReportError("The layout file is too large");
    QByteArray bytes = file.read(static_cast<qint64>(kMaxLayoutFileBytes) + 1);
    return ReadLayout(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

void SaveLayoutFile(const TfrLayout &layout, const QString &path)
{
    // Validates first, so a layout that breaks the model's rules is never written.
    ValidateLayout(layout);
    const std::string text = WriteLayout(layout);
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // write leaves the old file as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(text.data(), static_cast<qint64>(text.size())) !=
            static_cast<qint64>(text.size()) ||
        !file.commit())
        throw EReportError("Cannot write the layout file " + path.toStdString() + ": " +
                           file.errorString().toStdString());
}
