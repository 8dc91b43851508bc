// Drawing prepared pages, and the outputs built on that one renderer.
#include "report/PreparedReport.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <type_traits>

#include <fcntl.h>
#include <unistd.h>

#include <QDir>

#include <QFile>
#include <QFileInfo>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPainterPath>
#include <QPdfWriter>
#include <QPrinter>
#include <QSaveFile>

namespace {

// Any colour that is not valid, such as a default-constructed one, draws as black, so a style with
// no colour set still shows its lines and text.
QColor Solid(const QColor &color)
{
    return color.isValid() ? color : QColor(Qt::black);
}

// Converts a width in millimetres to drawing units. The flat cap keeps a line from reaching past
// its end points. A style other than Dash or Dot draws as a solid line.
QPen LinePen(const QColor &color, double widthMm, TfrLineStyle style)
{
    QPen pen(Solid(color), widthMm * kUnitsPerMm);
    pen.setCapStyle(Qt::FlatCap);
    pen.setJoinStyle(Qt::MiterJoin);
    if (style == TfrLineStyle::Dash)
        pen.setStyle(Qt::DashLine);
    else if (style == TfrLineStyle::Dot)
        pen.setStyle(Qt::DotLine);
    return pen;
}

// An alignment outside the listed cases falls back to left and top. For example, Center with
// Bottom gives AlignHCenter | AlignBottom.
int AlignmentFlags(TfrHAlign h, TfrVAlign v)
{
    int flags = h == TfrHAlign::Center  ? Qt::AlignHCenter
                : h == TfrHAlign::Right ? Qt::AlignRight
                                        : Qt::AlignLeft;
    flags |= v == TfrVAlign::Center   ? Qt::AlignVCenter
             : v == TfrVAlign::Bottom ? Qt::AlignBottom
                                      : Qt::AlignTop;
    return flags;
}

// Draws nothing when no side is set or the width is zero or less. When all four sides are set, one
// rectangle is drawn instead of four lines, so the corners are joined by the miter join.
void DrawFrame(QPainter &p, const QRectF &r, std::uint8_t sides, const QColor &color,
               double widthMm)
{
    if (sides == 0 || widthMm <= 0)
        return;
    p.setPen(LinePen(color, widthMm, TfrLineStyle::Solid));
    p.setBrush(Qt::NoBrush);
    if (sides == kFrameAll) {
        p.drawRect(r);
        return;
    }
    // Each side runs the whole length so that neighbouring cells' frames meet.
    if (sides & fsLeft)
        p.drawLine(r.topLeft(), r.bottomLeft());
    if (sides & fsTop)
        p.drawLine(r.topLeft(), r.topRight());
    if (sides & fsRight)
        p.drawLine(r.topRight(), r.bottomRight());
    if (sides & fsBottom)
        p.drawLine(r.bottomLeft(), r.bottomRight());
}

// The box is 80% of the shorter side of the area, centred in it. For a 500 by 300 unit area the
// side is 240. Both pens have a minimum width (10 and 15 units), so a small box still prints a
// visible outline and tick.
void DrawCheckBox(QPainter &p, const QRectF &area, bool checked, const QColor &color)
{
    const double side = std::min(area.width(), area.height()) * 0.8;
    QRectF box(0, 0, side, side);
    box.moveCenter(area.center());
    QPen pen(Solid(color), std::max(side / 14, 10.0));
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawRect(box);
    if (!checked)
        return;
    pen.setWidthF(std::max(side / 8, 15.0));
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    QPainterPath tick;
    // The tick is three points placed as fractions of the box side, so it scales with the box.
    tick.moveTo(box.left() + side * 0.2, box.top() + side * 0.52);
    tick.lineTo(box.left() + side * 0.42, box.top() + side * 0.74);
    tick.lineTo(box.left() + side * 0.8, box.top() + side * 0.26);
    p.drawPath(tick);
}

// A null image or an empty area draws nothing. Keep scales the picture to fit inside the area
// without distortion: a 200 by 100 picture in a 50 by 50 area becomes 50 by 25, centred. Center
// draws the picture at its natural size, clipped to the area. Any other fit stretches the picture
// over the whole area.
void DrawPicture(QPainter &p, const QRectF &area, const QImage &image, TfrPictureFit fit)
{
    if (image.isNull() || area.isEmpty())
        return;
    QRectF target = area;
    const QSizeF size(image.width(), image.height());
    if (fit == TfrPictureFit::Keep) {
        QSizeF scaled = size.scaled(area.size(), Qt::KeepAspectRatio);
        target = QRectF(QPointF(), scaled);
        target.moveCenter(area.center());
    } else if (fit == TfrPictureFit::Center) {
        // The picture's own size at 96 dots per inch, cut to the area.
        QSizeF natural(size.width() * 25.4 / 96 * kUnitsPerMm,
                       size.height() * 25.4 / 96 * kUnitsPerMm);
        target = QRectF(QPointF(), natural);
        target.moveCenter(area.center());
        // The clip is saved and restored so that later primitives are not cut to this picture's
        // area.
        p.save();
        p.setClipRect(area, Qt::IntersectClip);
        p.drawImage(target, image);
        p.restore();
        return;
    }
    p.drawImage(target, image);
}

// Rows of texts at the same height, each sorted left to right.
std::vector<std::vector<QString>> TextRows(const TfrPreparedReport &report,
                                           const TfrPreparedPage &page,
                                           std::vector<std::vector<double>> *columns = nullptr)
{
    // Only text primitives that have text count. Empty cells produce no entries, so row lengths
    // can differ.
    std::vector<const TfrPrimitive *> texts;
    for (const TfrPrimitive &p : page.primitives)
        if (p.kind == TfrObjectKind::Text && p.textLength > 0)
            texts.push_back(&p);
    // Two texts belong to the same row when their y values round to the same half millimetre. For
    // example, y 10.1 and 10.2 both give key 20, but 10.4 gives 21. Within a row the texts are
    // ordered by x. The stable sort keeps page order for equal x.
    std::stable_sort(texts.begin(), texts.end(), [](const TfrPrimitive *a, const TfrPrimitive *b) {
        return std::lround(a->y * 2) != std::lround(b->y * 2) ? a->y < b->y : a->x < b->x;
    });
    std::vector<std::vector<QString>> rows;
    // A row starts each time the key changes. The columns vector, when given, grows in step with
    // rows, so columns[r][c] is always the x of rows[r][c].
    long rowKey = -1;
    for (const TfrPrimitive *p : texts) {
        long key = std::lround(p->y * 2);
        if (rows.empty() || key != rowKey) {
            rows.emplace_back();
            if (columns)
                columns->emplace_back();
            rowKey = key;
        }
        // Line breaks become spaces, so each cell stays on its row in the CSV and text outputs.
        rows.back().push_back(report.PrintedText(page, *p).replace('\n', ' ').trimmed());
        if (columns)
            columns->back().push_back(p->x);
    }
    return rows;
}

void WriteTextFile(const QString &path, const QString &text)
{
    // QSaveFile writes to a temporary file and replaces the target only on commit. A failed write
    // leaves any earlier file at path unchanged and throws.
    QSaveFile file(path);
    QByteArray bytes = text.toUtf8();
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw EReportError("Cannot write " + path.toStdString() + ": " +
                           file.errorString().toStdString());
}

// ---- Pages as bytes ----

// A page's bytes before compression: width and height (doubles), the counts of primitives,
// text units and images (32 bits each), each primitive field by field, the text in UTF-16 and
// each image as width, height, format, bytes per line and its lines. Numbers in the machine's
// own order: the bytes never leave the program.
class PageWriter {
public:
    // Appends the raw bytes of a value, so the reader must ask for the same types in the same
    // order as they were put.
    template <typename T> void Put(T value)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        bytes_.append(reinterpret_cast<const char *>(&value), sizeof value);
    }
    void PutBytes(const void *data, std::size_t size)
    {
        bytes_.append(static_cast<const char *>(data), static_cast<qsizetype>(size));
    }
    QByteArray &Bytes() { return bytes_; }

private:
    QByteArray bytes_;
};

class PageReader {
public:
    explicit PageReader(const QByteArray &bytes) : bytes_(bytes) {}
    template <typename T> T Get()
    {
        T value;
        std::memcpy(&value, Take(sizeof value), sizeof value);
        return value;
    }
    const char *Take(std::size_t size)
    {
        // The check compares against the bytes left rather than adding size to the position, so a
        // huge size from damaged data cannot wrap around. Reading past the end throws.
        if (size > static_cast<std::size_t>(bytes_.size()) - at_)
            Damaged();
        const char *data = bytes_.constData() + at_;
        at_ += size;
        return data;
    }
    bool AtEnd() const { return at_ == static_cast<std::size_t>(bytes_.size()); }
    [[noreturn]] static void Damaged()
    {
        throw EReportError("A prepared page could not be read back: its bytes are damaged");
    }

private:
    // Holds only a reference, so the byte array must outlive the reader.
    const QByteArray &bytes_;
    std::size_t at_ = 0;
};

// Accepts any value from 0 up to the last enumerator. A larger byte means the page bytes are
// damaged.
template <typename E> E EnumFrom(std::uint8_t value, E last)
{
    if (value > static_cast<std::uint8_t>(last))
        PageReader::Damaged();
    return static_cast<E>(value);
}

QByteArray EncodePage(const TfrPreparedPage &page)
{
    PageWriter w;
    // The write order here must match the read order in DecodePage field for field, including the
    // widths chosen for the enum casts.
    w.Put(page.width);
    w.Put(page.height);
    w.Put(static_cast<std::uint32_t>(page.primitives.size()));
    w.Put(static_cast<std::uint32_t>(page.text.size()));
    w.Put(static_cast<std::uint32_t>(page.images.size()));
    for (const TfrPrimitive &p : page.primitives) {
        w.Put(static_cast<std::uint8_t>(p.kind));
        w.Put(static_cast<std::uint8_t>(p.hAlign));
        w.Put(static_cast<std::uint8_t>(p.vAlign));
        w.Put(p.frame);
        w.Put(static_cast<std::uint8_t>(p.fit));
        w.Put(static_cast<std::uint8_t>(p.checked));
        w.Put(p.style);
        w.Put(p.x);
        w.Put(p.y);
        w.Put(p.width);
        w.Put(p.height);
        w.Put(p.textStart);
        w.Put(p.textLength);
        w.Put(p.image);
    }
    // The text of all primitives is stored once as a single block. Each primitive points into it
    // by textStart and textLength.
    w.PutBytes(page.text.data(), page.text.size() * sizeof(char16_t));
    for (const QImage &original : page.images) {
        // Indexed images keep their colours in a table: they are stored with their colours.
        const QImage image =
            original.colorCount() > 0 || original.format() == QImage::Format_Invalid
                ? original.convertToFormat(QImage::Format_ARGB32)
                : original;
        // Width, height, format and bytes per line let DecodePage rebuild a QImage with the same
        // layout and copy the lines back unchanged.
        w.Put(static_cast<std::int32_t>(image.width()));
        w.Put(static_cast<std::int32_t>(image.height()));
        w.Put(static_cast<std::int32_t>(image.format()));
        w.Put(static_cast<std::int32_t>(image.bytesPerLine()));
        for (int y = 0; y < image.height(); ++y)
            w.PutBytes(image.constScanLine(y), static_cast<std::size_t>(image.bytesPerLine()));
    }
    // The fastest level: a page's primitives repeat the same styles, sizes and columns row
    // after row, which even this level folds several times over.
    return qCompress(w.Bytes(), 1);
}

TfrPreparedPage DecodePage(const QByteArray &stored)
{
    // qUncompress gives an empty array for input it cannot uncompress. An empty result is treated
    // as damage, since any page has at least its two sizes and three counts.
    const QByteArray bytes = qUncompress(stored);
    if (bytes.isEmpty())
        PageReader::Damaged();
    PageReader r(bytes);
    TfrPreparedPage page;
    page.width = r.Get<double>();
    page.height = r.Get<double>();
    const auto primitives = r.Get<std::uint32_t>();
    const auto textUnits = r.Get<std::uint32_t>();
    const auto images = r.Get<std::uint32_t>();
    // Each primitive takes 38 bytes: a count the bytes cannot hold is damage, not a size to
    // reserve.
    if (primitives > static_cast<std::size_t>(bytes.size()) / 38)
        PageReader::Damaged();
    page.primitives.resize(primitives);
    for (TfrPrimitive &p : page.primitives) {
        p.kind = EnumFrom(r.Get<std::uint8_t>(), TfrObjectKind::CheckBox);
        p.hAlign = EnumFrom(r.Get<std::uint8_t>(), TfrHAlign::Right);
        p.vAlign = EnumFrom(r.Get<std::uint8_t>(), TfrVAlign::Bottom);
        p.frame = r.Get<std::uint8_t>();
        p.fit = EnumFrom(r.Get<std::uint8_t>(), TfrPictureFit::Center);
        p.checked = r.Get<std::uint8_t>() != 0;
        p.style = r.Get<std::uint32_t>();
        p.x = r.Get<float>();
        p.y = r.Get<float>();
        p.width = r.Get<float>();
        p.height = r.Get<float>();
        p.textStart = r.Get<std::uint32_t>();
        p.textLength = r.Get<std::uint32_t>();
        p.image = r.Get<std::int32_t>();
    }
    // The text block follows all primitives. Take throws if the stored count asks for more bytes
    // than remain.
    const char *text = r.Take(std::size_t{textUnits} * sizeof(char16_t));
    page.text.resize(textUnits);
    std::memcpy(page.text.data(), text, std::size_t{textUnits} * sizeof(char16_t));
    for (std::uint32_t i = 0; i < images; ++i) {
        const auto width = r.Get<std::int32_t>();
        const auto height = r.Get<std::int32_t>();
        const auto format = r.Get<std::int32_t>();
        const auto bytesPerLine = r.Get<std::int32_t>();
        // Image headers are checked before any allocation, so a damaged size or format throws
        // instead of creating an image.
        if (width <= 0 || height <= 0 || format <= QImage::Format_Invalid ||
            format >= QImage::NImageFormats || bytesPerLine <= 0)
            PageReader::Damaged();
        const char *lines =
            r.Take(static_cast<std::size_t>(height) * static_cast<std::size_t>(bytesPerLine));
        QImage image(width, height, static_cast<QImage::Format>(format));
        // The rebuilt image must have the same stride as the stored one, because whole lines are
        // copied byte for byte.
        if (image.isNull() || image.bytesPerLine() != bytesPerLine)
            PageReader::Damaged();
        for (int y = 0; y < height; ++y)
            std::memcpy(image.scanLine(y), lines + static_cast<std::size_t>(y) * bytesPerLine,
                        static_cast<std::size_t>(bytesPerLine));
        page.images.push_back(std::move(image));
    }
    // Leftover bytes also count as damage, so a page must be consumed exactly.
    if (!r.AtEnd())
        PageReader::Damaged();
    return page;
}

} // namespace

// The pages past the memory budget, one after another in a file of the temporary folder that
// has no name any more: it goes when it is closed, or when the program ends however it ends.
class TfrPreparedReport::SpillFile {
public:
    SpillFile()
    {
        // mkostemp replaces the XXXXXX with a unique suffix and opens the file. O_CLOEXEC keeps
        // the descriptor from passing to child processes.
        QByteArray pattern = QDir(QDir::tempPath()).filePath("quvaro-report-XXXXXX").toLocal8Bit();
        fd_ = mkostemp(pattern.data(), O_CLOEXEC);
        if (fd_ < 0)
            Fail("made in " + QDir::tempPath().toStdString());
        // The name is removed at once. The open descriptor keeps the data reachable until close.
        unlink(pattern.constData());
    }
    ~SpillFile() { close(fd_); }
    SpillFile(const SpillFile &) = delete;
    SpillFile &operator=(const SpillFile &) = delete;

    // End of the written data, which is also where the next page will start.
    std::uint64_t Size() const { return end_; }

    // Returns where the bytes start.
    std::uint64_t Append(const QByteArray &bytes)
    {
        const std::uint64_t at = end_;
        std::size_t done = 0;
        while (done < static_cast<std::size_t>(bytes.size())) {
            // pwrite at an explicit offset does not depend on the descriptor's file position, and
            // a short write loops for the rest. An interrupted call is retried.
            const ssize_t n =
                pwrite(fd_, bytes.constData() + done, static_cast<std::size_t>(bytes.size()) - done,
                       static_cast<off_t>(at + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // A page half written is not counted: the next one overwrites it.
                Fail("written");
            }
            done += static_cast<std::size_t>(n);
        }
        // end_ advances only after the whole page is written.
        end_ += done;
        return at;
    }

    QByteArray Read(std::uint64_t offset, std::uint32_t size) const
    {
        QByteArray bytes(static_cast<qsizetype>(size), Qt::Uninitialized);
        std::size_t done = 0;
        while (done < size) {
            // Reading stops with an error at end of file (n == 0), since a stored page must be
            // complete.
            const ssize_t n =
                pread(fd_, bytes.data() + done, size - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                Fail("read");
            done += static_cast<std::size_t>(n);
        }
        return bytes;
    }

private:
    [[noreturn]] static void Fail(const std::string &what)
    {
        // errno is read first, because building the message could change it. A write that returns
        // 0 leaves no error code, and that case is reported as lack of room.
        const int error = errno;
        throw EReportError("The report's temporary file could not be " + what + ": " +
                           (error != 0 ? std::strerror(error) : "no room left"));
    }

    int fd_ = -1;
    std::uint64_t end_ = 0;
};

QString TfrPreparedPage::Text(const TfrPrimitive &primitive) const
{
    // A span outside the stored text gives an empty string rather than reading past the buffer.
    if (primitive.textStart + primitive.textLength > text.size())
        return {};
    return QString(reinterpret_cast<const QChar *>(text.data() + primitive.textStart),
                   static_cast<qsizetype>(primitive.textLength));
}

TfrPreparedReport::TfrPreparedReport() = default;
TfrPreparedReport::~TfrPreparedReport() = default;
TfrPreparedReport::TfrPreparedReport(TfrPreparedReport &&other) noexcept = default;
TfrPreparedReport &TfrPreparedReport::operator=(TfrPreparedReport &&other) noexcept = default;

// Each call decodes the page again from memory or from the spill file and returns a new copy.
// Throws if the index is out of range or the bytes are damaged.
TfrPreparedPage TfrPreparedReport::Page(int index) const
{
    const StoredPage &stored = pages_.at(static_cast<std::size_t>(index));
    if (stored.slot >= 0)
        return DecodePage(memory_[static_cast<std::size_t>(stored.slot)]);
    return DecodePage(file_->Read(stored.offset, stored.size));
}

// Reads the size kept beside the stored bytes, so no page is decoded.
QSizeF TfrPreparedReport::PageSize(int index) const
{
    const StoredPage &stored = pages_.at(static_cast<std::size_t>(index));
    return {stored.width, stored.height};
}

void TfrPreparedReport::AddPage(const TfrPreparedPage &page)
{
    // Pages are kept only in encoded form. The size field limits one encoded page to what fits in
    // 32 bits.
    QByteArray bytes = EncodePage(page);
    StoredPage stored;
    stored.width = page.width;
    stored.height = page.height;
    stored.size = static_cast<std::uint32_t>(bytes.size());
    // Once a page has gone to the file, the later ones follow it: the first pages, which the
    // preview shows first, stay at hand.
    if (!file_ && memoryBytes_ + static_cast<std::size_t>(bytes.size()) <= budget_) {
        stored.slot = static_cast<std::int32_t>(memory_.size());
        memoryBytes_ += static_cast<std::size_t>(bytes.size());
        memory_.push_back(std::move(bytes));
    } else {
        if (!file_)
            file_ = std::make_unique<SpillFile>();
        stored.offset = file_->Append(bytes);
        ++pagesInFile_;
    }
    pages_.push_back(stored);
}

std::size_t TfrPreparedReport::FileBytes() const
{
    return file_ ? static_cast<std::size_t>(file_->Size()) : 0;
}

// Resetting file_ closes the spill file, which frees its space, since it has no name.
void TfrPreparedReport::Clear()
{
    pages_.clear();
    memory_.clear();
    file_.reset();
    memoryBytes_ = 0;
    pagesInFile_ = 0;
    styles_.clear();
}

void TfrPreparedReport::SetStyles(std::vector<TfrStyle> styles)
{
    styles_ = std::move(styles);
}

// The total-pages mark is replaced with PageCount() at the time of the call, so the number is
// right only once all pages are added.
QString TfrPreparedReport::PrintedText(const TfrPreparedPage &page,
                                       const TfrPrimitive &primitive) const
{
    QString text = page.Text(primitive);
    if (text.contains(QChar(kTotalPagesMark)))
        text.replace(QChar(kTotalPagesMark), QString::number(PageCount()));
    return text;
}

// The search resumes just after (fromPage, fromPrimitive). Passing fromPrimitive -1 starts at the
// first primitive of fromPage. On the first page and every following one it checks text primitives
// in order and matches without regard to case. Each page visited is decoded, so a long search
// reads the spill file page by page.
bool TfrPreparedReport::Find(const QString &text, int fromPage, int fromPrimitive, int &page,
                             int &primitive) const
{
    if (text.isEmpty())
        return false;
    for (int pg = std::max(fromPage, 0); pg < PageCount(); ++pg) {
        const TfrPreparedPage &p = Page(pg);
        int first = pg == fromPage ? fromPrimitive + 1 : 0;
        for (int i = std::max(first, 0); i < static_cast<int>(p.primitives.size()); ++i) {
            const TfrPrimitive &prim = p.primitives[static_cast<std::size_t>(i)];
            if (prim.kind == TfrObjectKind::Text &&
                PrintedText(p, prim).contains(text, Qt::CaseInsensitive)) {
                page = pg;
                primitive = i;
                return true;
            }
        }
    }
    return false;
}

QFont RenderFont(const TfrFont &font)
{
    QFont f(QString::fromStdString(font.family));
    // Sizes in 1/100 mm keep layouts identical on every device, whatever its resolution.
    f.setPixelSize(std::max(1, static_cast<int>(std::lround(font.size * 25.4 / 72 * kUnitsPerMm))));
    f.setBold(font.bold);
    f.setItalic(font.italic);
    f.setUnderline(font.underline);
    f.setHintingPreference(QFont::PreferNoHinting);
    return f;
}

// The page is laid out in millimetres times kUnitsPerMm. The scale maps that space onto target, so
// the same primitives fill a screen preview, a printer page or an image. The painter state is
// saved and restored around the whole page.
void DrawPreparedPage(QPainter &painter, const std::vector<TfrStyle> &styles,
                      const TfrPreparedPage &page, int totalPages, const QRectF &target)
{
    painter.save();
    painter.translate(target.topLeft());
    painter.scale(target.width() / (page.width * kUnitsPerMm),
                  target.height() / (page.height * kUnitsPerMm));
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing |
                           QPainter::SmoothPixmapTransform);
    // Fonts are built once per style index on first use. Pages that reuse a style draw with the
    // cached font.
    std::vector<QFont> fonts(styles.size());
    std::vector<bool> fontMade(styles.size(), false);
    const QString total = QString::number(totalPages);
    static const TfrStyle kPlain;

    for (const TfrPrimitive &prim : page.primitives) {
        // A style index beyond the table falls back to a default style, so a page with an unknown
        // style still draws.
        const TfrStyle &style = prim.style < styles.size() ? styles[prim.style] : kPlain;
        const QRectF r(prim.x * kUnitsPerMm, prim.y * kUnitsPerMm, prim.width * kUnitsPerMm,
                       prim.height * kUnitsPerMm);
        switch (prim.kind) {
        case TfrObjectKind::Text: {
            if (style.fill.isValid())
                painter.fillRect(r, style.fill);
            QString text = page.Text(prim);
            if (!text.isEmpty()) {
                if (prim.style < styles.size() && !fontMade[prim.style]) {
                    fonts[prim.style] = RenderFont(style.font);
                    fontMade[prim.style] = true;
                }
                // The total page count is inserted here, at drawing time, from the value passed
                // in.
                text.replace(QChar(kTotalPagesMark), total);
                painter.setFont(prim.style < styles.size() ? fonts[prim.style]
                                                           : RenderFont(style.font));
                painter.setPen(Solid(style.font.color));
                // The text is drawn inside the cell minus the insets, while the fill and frame use
                // the full cell.
                QRectF inner = r.adjusted(kTextInsetX * kUnitsPerMm, kTextInsetY * kUnitsPerMm,
                                          -kTextInsetX * kUnitsPerMm, -kTextInsetY * kUnitsPerMm);
                // Qt clips only a text that does not fit, which keeps PDF output small.
                painter.drawText(inner, AlignmentFlags(prim.hAlign, prim.vAlign), text);
            }
            DrawFrame(painter, r, prim.frame, style.frameColor, style.frameWidth);
            break;
        }
        case TfrObjectKind::Line:
            if (style.lineWidth > 0) {
                painter.setPen(LinePen(style.lineColor, style.lineWidth, style.lineStyle));
                // A line goes from the cell's top-left to its bottom-right corner, so a zero
                // height gives a horizontal line and a zero width gives a vertical one.
                painter.drawLine(r.topLeft(), r.bottomRight());
            }
            break;
        case TfrObjectKind::Rectangle:
            painter.setPen(style.lineWidth > 0
                               ? LinePen(style.lineColor, style.lineWidth, TfrLineStyle::Solid)
                               : QPen(Qt::NoPen));
            painter.setBrush(style.fill.isValid() ? QBrush(style.fill) : QBrush(Qt::NoBrush));
            if (style.radius > 0)
                painter.drawRoundedRect(r, style.radius * kUnitsPerMm, style.radius * kUnitsPerMm);
            else
                painter.drawRect(r);
            // The brush is reset so that later text frames and lines are not filled.
            painter.setBrush(Qt::NoBrush);
            break;
        case TfrObjectKind::Picture:
            // An image index outside the page's image list draws no picture, but the frame is
            // still drawn.
            if (prim.image >= 0 && static_cast<std::size_t>(prim.image) < page.images.size())
                DrawPicture(painter, r, page.images[static_cast<std::size_t>(prim.image)],
                            prim.fit);
            DrawFrame(painter, r, prim.frame, style.frameColor, style.frameWidth);
            break;
        case TfrObjectKind::CheckBox:
            DrawCheckBox(painter, r, prim.checked, style.lineColor);
            break;
        }
    }
    painter.restore();
}

// Decodes the page through the report and uses its styles and page count.
void DrawPreparedPage(QPainter &painter, const TfrPreparedReport &report, int index,
                      const QRectF &target)
{
    DrawPreparedPage(painter, report.Styles(), report.Page(index), report.PageCount(), target);
}

// ---- PDF ----

struct TfrPdfOutput::Impl {
    explicit Impl(const QString &path) : writer(path) {}
    QPdfWriter writer;
    QPainter painter;
};

TfrPdfOutput::TfrPdfOutput(const QString &path, const QString &title)
{
    // A PDF writer that cannot open its file only says so when painting starts.
    QFile probe(path);
    // Opening for writing creates or empties the file, so a path that cannot be written fails here
    // with a clear message.
    if (!probe.open(QIODevice::WriteOnly))
        throw EReportError("Cannot write " + path.toStdString() + ": " +
                           probe.errorString().toStdString());
    probe.close();
    impl_ = std::make_unique<Impl>(path);
    impl_->writer.setTitle(title);
    impl_->writer.setCreator(QStringLiteral("Quvaro"));
    // At 1200 dpi the painter's device pixels are fine enough that the scale in DrawPreparedPage
    // keeps positions precise.
    impl_->writer.setResolution(1200);
    impl_->writer.setPageMargins(QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter);
}

TfrPdfOutput::~TfrPdfOutput()
{
    if (impl_ && impl_->painter.isActive())
        impl_->painter.end();
}

// Each page sets its own exact size before it begins. The painter starts on the first page, and
// each later page calls newPage, so pages may differ in size.
void TfrPdfOutput::AddPage(const std::vector<TfrStyle> &styles, const TfrPreparedPage &page,
                           int totalPages)
{
    QPdfWriter &w = impl_->writer;
    const QPageSize size(QSizeF(page.width, page.height), QPageSize::Millimeter, QString(),
                         QPageSize::ExactMatch);
    w.setPageLayout(QPageLayout(size, QPageLayout::Portrait, QMarginsF(0, 0, 0, 0)));
    if (pages_ == 0) {
        if (!impl_->painter.begin(&w))
            throw EReportError("Cannot start the PDF output");
    } else if (!w.newPage()) {
        throw EReportError("Cannot add a page to the PDF output");
    }
    // The page fills the whole writer area, since the margins are zero.
    const QRectF target(0, 0, w.width(), w.height());
    DrawPreparedPage(impl_->painter, styles, page, totalPages, target);
    ++pages_;
}

// Must be called once after the last AddPage. Until the painter ends, the PDF is not complete.
void TfrPdfOutput::Finish()
{
    if (pages_ == 0) {
        // A report without pages still makes a valid file: one empty sheet.
        TfrPreparedPage empty;
        AddPage({}, empty, 1);
    }
    if (!impl_->painter.end())
        throw EReportError("The PDF output could not be completed");
}

// The writer is created before any page is decoded, so a path that cannot be written throws before
// any rendering.
void ExportPdf(const TfrPreparedReport &report, const QString &path)
{
    TfrPdfOutput out(path, report.Title());
    for (int i = 0; i < report.PageCount(); ++i)
        out.AddPage(report.Styles(), report.Page(i), report.PageCount());
    out.Finish();
}

void PrintPreparedReport(const TfrPreparedReport &report, QPrinter &printer)
{
    // Printer pages are numbered from 1. When a page range is chosen, the first page is raised to
    // fromPage and the last is lowered to toPage, where toPage 0 means up to the end. Example:
    // range 3 to 0 in a 5-page report prints pages 3 to 5. A range past the end prints nothing.
    int first = 1, last = report.PageCount();
    if (printer.printRange() == QPrinter::PageRange && printer.fromPage() > 0) {
        first = std::max(first, printer.fromPage());
        last = std::min(last, printer.toPage() > 0 ? printer.toPage() : last);
    }
    if (first > last)
        return;
    // Full page mode puts the origin at the paper corner, so the page's own zero margins hold.
    printer.setFullPage(true);
    QPainter painter;
    for (int n = first; n <= last; ++n) {
        const TfrPreparedPage &page = report.Page(n - 1);
        // FuzzyMatch lets the printer use a close standard paper size, while the PDF uses
        // ExactMatch.
        QPageLayout layout(QPageSize(QSizeF(page.width, page.height), QPageSize::Millimeter,
                                     QString(), QPageSize::FuzzyMatch),
                           QPageLayout::Portrait, QMarginsF(0, 0, 0, 0));
        printer.setPageLayout(layout);
        if (n == first) {
            if (!painter.begin(&printer))
                throw EReportError("The printer cannot be started");
        } else if (!printer.newPage()) {
            throw EReportError("The printer does not take another page");
        }
        // The page is stretched over the whole paper in device pixels, so a paper size slightly
        // off scales the drawing to fit.
        const QRectF paper = printer.paperRect(QPrinter::DevicePixel);
        DrawPreparedPage(painter, report, n - 1, QRectF(0, 0, paper.width(), paper.height()));
    }
    painter.end();
}

// ---- Images ----

QImage RenderPageImage(const TfrPreparedReport &report, int index, double dpi)
{
    const TfrPreparedPage &page = report.Page(index);
    // Millimetres become pixels via inches. An A4 width of 210 mm at 96 dpi gives 793.7, rounded
    // to 794. The minimum of 1 keeps the image valid.
    const int w = std::max(1, static_cast<int>(std::lround(page.width / 25.4 * dpi)));
    const int h = std::max(1, static_cast<int>(std::lround(page.height / 25.4 * dpi)));
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::white);
    // The resolution is stored in the image, so a saved file keeps its dpi. 96 dpi is about 3780
    // dots per metre.
    const int dotsPerMeter = static_cast<int>(std::lround(dpi / 0.0254));
    image.setDotsPerMeterX(dotsPerMeter);
    image.setDotsPerMeterY(dotsPerMeter);
    QPainter painter(&image);
    DrawPreparedPage(painter, report, index, QRectF(0, 0, w, h));
    return image;
}

// The file type follows the suffix: jpg or jpeg gives JPG, bmp gives BMP, and anything else gives
// PNG. An empty suffix becomes png. Example: /out/report.jpg gives /out/report-1.jpg,
// /out/report-2.jpg and so on. Quality 92 applies to JPG. It returns the names written so far, or
// throws at the first page that cannot be saved.
QStringList ExportImages(const TfrPreparedReport &report, const QString &path, double dpi)
{
    QFileInfo info(path);
    QString suffix = info.suffix().toLower();
    const char *format = suffix == "jpg" || suffix == "jpeg" ? "JPG"
                         : suffix == "bmp"                   ? "BMP"
                                                             : "PNG";
    if (suffix.isEmpty())
        suffix = "png";
    // completeBaseName keeps inner dots, so a.b.png gives the stem a.b.
    const QString stem = info.path() + "/" + info.completeBaseName();
    QStringList written;
    for (int i = 0; i < report.PageCount(); ++i) {
        const QString name = stem + "-" + QString::number(i + 1) + "." + suffix;
        if (!RenderPageImage(report, i, dpi).save(name, format, 92))
            throw EReportError("Cannot write " + name.toStdString());
        written << name;
    }
    return written;
}

// ---- Text ----

void ExportCsv(const TfrPreparedReport &report, const QString &path)
{
    // Each text row of each page becomes one line, with cells separated by semicolons and lines
    // ended by CRLF. No header is written, and pages follow one another with no separator.
    QString out;
    for (int i = 0; i < report.PageCount(); ++i)
        for (const std::vector<QString> &row : TextRows(report, report.Page(i))) {
            QStringList cells;
            for (QString cell : row) {
                // A cell with a semicolon or a quote is quoted and its quotes are doubled. For
                // example, a"b becomes "a""b".
                if (cell.contains(';') || cell.contains('"')) {
                    cell.replace("\"", "\"\"");
                    cell = "\"" + cell + "\"";
                }
                cells << cell;
            }
            out += cells.join(';') + "\r\n";
        }
    WriteTextFile(path, out);
}

void ExportText(const TfrPreparedReport &report, const QString &path)
{
    // A character cell of 2 mm keeps the columns where they stand on the page.
    constexpr double kMmPerChar = 2.0;
    QString out;
    for (int i = 0; i < report.PageCount(); ++i) {
        // Pages are separated by a form feed line.
        if (i > 0)
            out += "\f\r\n";
        std::vector<std::vector<double>> columns;
        std::vector<std::vector<QString>> rows = TextRows(report, report.Page(i), &columns);
        for (std::size_t r = 0; r < rows.size(); ++r) {
            QString line;
            for (std::size_t c = 0; c < rows[r].size(); ++c) {
                // Each text starts at the column for its x position. At x 25 mm the column is 12.
                // If the line is already past that column, a single space is added instead, so
                // texts never overlap.
                const int column = static_cast<int>(columns[r][c] / kMmPerChar);
                if (line.size() < column)
                    line += QString(column - line.size(), ' ');
                else if (!line.isEmpty())
                    line += ' ';
                line += rows[r][c];
            }
            out += line + "\r\n";
        }
    }
    WriteTextFile(path, out);
}
