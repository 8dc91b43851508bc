// The export wizard's pages, their checks, the summary and the export.
#include "QVAExport.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QThread>

#include "DelimitedText.h"
#include "DualList.h"
#include "QVAReportsData.h"
#include "gui/AnsiText.h"
#include "gui/Application.h"
#include "gui/LongCommand.h"
#include "gui/WaitCursor.h"
#include "ui_QVAExport.h"
#include "win/CodePage.h"

namespace {

// Runs a four-page wizard that writes the chosen fields of one table to a delimited text file.
// OpenOn opens a private copy of the source table and offers its fields. PageControlExportChanging
// and PageValid guard every change of page, and the last page sums up the choices. ExecuteExport
// checks every page again and resolves the selected fields, then lets TExpImp pull lines through
// ExpImpWrite, which scans the table record by record and turns each value into text with
// ExportText. The file is written under a fresh name beside the target, may be rewritten as UTF-8
// with its mark, and only replaces the target once it is complete.
enum Page { kPageFile = 0, kPageFormat = 1, kPageFields = 2, kPageExecute = 3 };

// Records between two looks at the clock for the progress bar and the Cancel button.
constexpr std::int32_t kRecordsPerLook = 256;
// With 256 records per look, the clock is read only on every 256th record, and the bar is redrawn
// at most once every 50 ms.
constexpr std::int64_t kLookPeriodMs = 50;

std::int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The folder part of a file text (up to and with its last "/") and its name part.
QString FolderPart(const QString &path)
{
    // When there is no '/', lastIndexOf gives -1, so the folder part is empty and the name part is
    // the whole text; for example "/d/t.csv" splits into "/d/" and "t.csv".
    return path.left(path.lastIndexOf(QLatin1Char('/')) + 1);
}

QString NamePart(const QString &path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// A caption's first line without its accelerator marks, as the summary heads its lines.
QString Heading(const QString &caption)
{
    // For example, "&Fields\nmore" becomes "Fields :".
    QString first = caption.section(QLatin1Char('\n'), 0, 0);
    first.remove(QLatin1Char('&'));
    return first + QStringLiteral(" :");
}

// A name beside Path that no file has yet, for writing the export before it takes Path's name.
QString FreshNameBeside(const QString &path)
{
    // For "/d/t.csv" the candidates are "/d/.t.csv.part<pid>-0", then "-1" and so on; the process
    // id keeps two running copies of the program apart, and the counter skips names that already
    // exist.
    const QString folder = FolderPart(path), name = NamePart(path);
    for (int n = 0;; ++n) {
        const QString candidate =
            folder + QStringLiteral(".") + name +
            QStringLiteral(".part%1-%2").arg(QCoreApplication::applicationPid()).arg(n);
        if (!QFileInfo::exists(candidate))
            return candidate;
    }
}

std::string LocalPath(const QString &path)
{
    return QFile::encodeName(path).toStdString();
}

// The dataset shows the characters of a wide text that the code page lacks as '?'. The export
// looks at the text as the record holds it and stops rather than write a '?' in their place.
void CheckWideText(TskDataSet &table, const TskFieldDescItem &desc, const TField &field,
                   std::int32_t record)
{
    TRecordBuffer buffer = nullptr;
    bool isNull = true;
    // A record that cannot be read, a failed read or a null value leaves nothing to check.
    if (!table.GetActiveRecordBuffer(buffer) || !buffer ||
        table.ReadFieldValue(desc, buffer, isNull, nullptr) != 0 || isNull)
        return;
    const TskBDEFieldDesc &physical = desc.PhysicalDesc();
    // The physical field holds UTF-16 units, two bytes each; for example, 20 bytes hold 10 units.
    // The text ends at the first NUL, or fills the whole field when it has none.
    const std::size_t units = physical.Length / 2;
    std::u16string wide(units, u'\0');
    std::memcpy(wide.data(), buffer + physical.Offset, units * 2);
    wide.resize(std::min(wide.find(u'\0'), units));
    std::string ansi;
    char32_t unmappable = 0;
    // The record number and the first character that has no match in the code page go into the
    // message, so the user can find the value.
    if (!WideToAnsiExact(wide, ansi, unmappable))
        throw Exception(Format("Record %d, field '%s': the character %s cannot be written in the "
                               "file's ANSI code page (Windows-1252); the export is stopped",
                               {record, field.FieldName(), CodePointName(unmappable)}));
}

// The file's text, in the code page, is read back as UTF-8 when its bytes happen to be UTF-8
// throughout (as the import reads files): such a file is written again as UTF-8 with the
// byte-order mark, through Scratch, so that it reads back as it was written.
void KeepReadableAsWritten(const QString &path, const QString &scratch)
{
    try {
        TFileStream in(LocalPath(path), fmOpenRead);
        bool utf8 = false;
        try {
            utf8 = TextIsUtf8(in);
        } catch (const EDelimitedText &) {
            // Begins like UTF-16 (a surrounder and a first value that make its mark): nothing
            // written again makes that otherwise.
        }
        if (!utf8)
            return;
        TFileStream out(LocalPath(scratch), fmCreate);
        out.WriteBuffer(kUtf8Mark.data(), static_cast<std::int32_t>(kUtf8Mark.size()));
        // The file is converted in 64 KiB blocks. Each byte of the single-byte code page maps on
        // its own, so a block boundary cannot split a character.
        std::vector<char> block(1 << 16);
        for (;;) {
            const std::int32_t n = in.Read(block.data(), static_cast<std::int32_t>(block.size()));
            if (n <= 0)
                break;
            const std::string utf8 = AnsiToUtf8(std::string_view(block.data(), n));
            out.WriteBuffer(utf8.data(), static_cast<std::int32_t>(utf8.size()));
        }
    } catch (...) {
        std::remove(LocalPath(scratch).c_str());
        throw;
    }
    // The rename runs after the try block ends, when both streams are already closed. errno is
    // saved at once, before remove can change it.
    if (std::rename(LocalPath(scratch).c_str(), LocalPath(path).c_str()) != 0) {
        const int error = errno;
        std::remove(LocalPath(scratch).c_str());
        throw EFCreateError(
            Format("Cannot create file \"%s\". %s", {QStringToAnsi(path), std::strerror(error)}));
    }
}

} // namespace

namespace {

// Digits of a non-negative number, at least Width of them.
void AppendNumber(std::string &text, int value, int width)
{
    // Sixteen characters hold any int. For example, value 7 with width 3 gives "007", and a wider
    // number is never cut.
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    const auto count = static_cast<int>(end - digits);
    if (count < width)
        text.append(static_cast<std::size_t>(width - count), '0');
    text.append(digits, end);
}

template <class T> T LoadNative(const std::uint8_t *bytes)
{
    // memcpy reads the bytes whatever their alignment in the buffer, in the machine's own byte
    // order.
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// A date-time field's value as its own text gives it, with milliseconds when it has them.
void AppendDateTime(std::string &text, TFieldType type, const std::uint8_t *native)
{
    TTimeStamp stamp;
    switch (type) {
    // A date is a day count that goes straight into the stamp. A time is a millisecond count
    // placed on the day DateDelta. A date-time is a double of milliseconds that MSecsToTimeStamp
    // splits.
    case ftDate:
        stamp.Date = LoadNative<std::int32_t>(native);
        break;
    case ftTime:
        stamp.Date = DateDelta;
        stamp.Time = LoadNative<std::int32_t>(native);
        break;
    default:
        stamp = MSecsToTimeStamp(LoadNative<double>(native));
        break;
    }
    const TDateTime value = TimeStampToDateTime(stamp);
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
    if (type != ftTime) {
        DecodeDate(value, year, month, day);
        AppendNumber(text, year, 4);
        text.push_back('-');
        AppendNumber(text, month, 2);
        text.push_back('-');
        AppendNumber(text, day, 2);
        // Date fields, and date-times that fall exactly at midnight, end after "YYYY-MM-DD".
        // Otherwise a space and "HH:MM:SS" follow, with ".mmm" only when the milliseconds are not
        // zero.
        if (type == ftDate || DateTimeToTimeStamp(value).Time == 0)
            return;
        text.push_back(' ');
    }
    DecodeTime(value, hour, minute, second, msec);
    AppendNumber(text, hour, 2);
    text.push_back(':');
    AppendNumber(text, minute, 2);
    text.push_back(':');
    AppendNumber(text, second, 2);
    if (msec != 0) {
        text.push_back('.');
        AppendNumber(text, msec, 3);
    }
}

} // namespace

namespace {

// Whether Shown, a number as a field shows it, is plain digits that read back as Value.
bool ReadsBackAs(const std::string &shown, double value)
{
    // Only digits, '-' and '.' are accepted, so a display text with grouping or a currency sign,
    // such as "1,234.50", is refused. "12.50" against 12.5 reads back exactly and is kept.
    if (shown.empty() || shown.find_first_not_of("-0123456789.") != std::string::npos)
        return false;
    double parsed = 0;
    const char *end = shown.data() + shown.size();
    const auto result = std::from_chars(shown.data(), end, parsed);
    return result.ec == std::errc() && result.ptr == end && parsed == value;
}

} // namespace

void ExportText(const TField &field, std::string &text)
{
    text.clear();
    const TFieldType type = field.DataType();
    // Character fields are copied raw up to the first NUL within the field's Size, and no display
    // formatting is applied. A failed read leaves an empty text.
    if (type == ftString || type == ftFixedChar) {
        // Read straight into the text, whatever the field's width.
        text.resize(static_cast<std::size_t>(field.DataSize()));
        if (!field.GetData(text.data()))
            text.clear();
        else
            text.resize(strnlen(text.data(), static_cast<std::size_t>(field.Size())));
        return;
    }
    // The other common types are read in their native form and written here; the rest as the
    // field writes its own text.
    std::uint8_t native[16];
    switch (type) {
    case ftSmallint:
    case ftWord:
    case ftInteger:
    case ftAutoInc:
    case ftLargeint:
    case ftBoolean:
    case ftFloat:
    case ftCurrency:
    case ftBCD:
    case ftDate:
    case ftTime:
    case ftDateTime:
        break;
    default:
        text = field.AsString();
        return;
    }
    // The native buffer is 16 bytes, so a field whose data is larger stops the export rather than
    // overrun it.
    if (field.DataSize() > static_cast<std::int32_t>(sizeof native))
        throw Exception(Format("The field '%s' is %d bytes long, more than its type can hold",
                               {field.FieldName(), field.DataSize()}));
    if (!field.GetData(native))
        return;
    char digits[32];
    switch (type) {
    case ftSmallint:
        text.append(
            digits,
            std::to_chars(digits, digits + sizeof digits, LoadNative<std::int16_t>(native)).ptr);
        return;
    case ftWord:
        text.append(
            digits,
            std::to_chars(digits, digits + sizeof digits, LoadNative<std::uint16_t>(native)).ptr);
        return;
    case ftInteger:
        text.append(
            digits,
            std::to_chars(digits, digits + sizeof digits, LoadNative<std::int32_t>(native)).ptr);
        return;
    case ftLargeint:
    case ftAutoInc:
        text.append(
            digits,
            std::to_chars(digits, digits + sizeof digits, LoadNative<std::int64_t>(native)).ptr);
        return;
    case ftBoolean:
        // A boolean is read as a 16-bit value, and any value other than zero is written as "True".
        text = LoadNative<std::uint16_t>(native) != 0 ? "True" : "False";
        return;
    case ftFloat:
    case ftCurrency:
    case ftBCD: {
        const double value = LoadNative<double>(native);
        // Infinities and NaN have no shortest form worth writing, so the field's own float text is
        // used for them.
        if (!std::isfinite(value)) {
            text = FloatToStr(value);
            return;
        }
        // An amount as the field shows it (with its decimals), when that is the same amount.
        if (type != ftFloat) {
            text = field.DisplayText();
            if (ReadsBackAs(text, value))
                return;
            text.clear();
        }
        // The shortest text that reads back as the same number (the field's own text keeps
        // 15 digits, which some numbers need more than); an amount without an exponent and with
        // its decimals, as the field shows it.
        const auto *number = dynamic_cast<const TFloatField *>(&field);
        const bool currency = number && number->Currency();
        // The fixed form of a very large amount may not fit in the 32-character buffer. to_chars
        // then reports an error, and the general shortest form is used instead. Any exponent 'e'
        // is written as 'E'.
        auto written = currency ? std::to_chars(digits, digits + sizeof digits, value,
                                                std::chars_format::fixed)
                                : std::to_chars(digits, digits + sizeof digits, value);
        if (written.ec != std::errc())
            written = std::to_chars(digits, digits + sizeof digits, value);
        for (const char *p = digits; p != written.ptr; ++p)
            text.push_back(*p == 'e' ? 'E' : *p);
        if (currency)
            text = CurrencyText(std::move(text));
        return;
    }
    default:
        // Only ftDate, ftTime and ftDateTime reach here, because the first switch let only the
        // listed types through.
        AppendDateTime(text, type, native);
        return;
    }
}

TFrmQVAExport::TFrmQVAExport(QWidget *owner)
    : QDialog(owner), ui_(std::make_unique<Ui::TFrmQVAExport>())
{
    ui_->setupUi(this);
    storedCaption_ = windowTitle();
    // The export reads its own table object, so scanning it never moves the source table's cursor.
    exportTable_.reset(new TskTable(nullptr));
    exportTable_->SetName("ExportTable");
    expImp_.reset(new TExpImp(nullptr));
    expImp_->SetName("ExpImp");
    // TExpImp asks this callback for each line it writes. The callback fills the list and sets
    // stop to end the file.
    expImp_->OnWrite = [this](TExpImp *sender, TStringList &fields, bool &stop) {
        ExpImpWrite(sender, fields, stop);
    };

    connect(ui_->BitBtnPrior, &QPushButton::clicked, this, [this] { BitBtnPriorClick(); });
    connect(ui_->BitBtnNext, &QPushButton::clicked, this, [this] { BitBtnNextClick(); });
    connect(ui_->BitBtnExecute, &QPushButton::clicked, this, [this] { BitBtnExecuteClick(); });
    connect(ui_->BitBtnCancel, &QPushButton::clicked, this, [this] { reject(); });
    connect(ui_->BitBtnExportFile, &QPushButton::clicked, this,
            [this] { BitBtnExportFileClick(); });
    connect(ui_->BitBtnFieldSeperatorTab, &QPushButton::clicked, this,
            [this] { BitBtnFieldSeperatorTabClick(); });
    connect(ui_->BitBtnFieldSeperatorDefault, &QPushButton::clicked, this,
            [this] { BitBtnFieldSeperatorDefaultClick(); });
    connect(ui_->BitBtnFieldSurrounderDefault, &QPushButton::clicked, this,
            [this] { BitBtnFieldSurrounderDefaultClick(); });
    // Every change of tab, whether clicked or made through Prior and Next, goes through
    // PageChanged, which can refuse it.
    connect(ui_->PageControlExport, &QTabWidget::currentChanged, this,
            [this](int index) { PageChanged(index); });
    FormCreate();
}

TFrmQVAExport::~TFrmQVAExport() = default;

TDualList *TFrmQVAExport::DualListFields() const
{
    return ui_->DualListFields;
}

void TFrmQVAExport::FormCreate()
{
    TDualList *dual = ui_->DualListFields;
    dual->SetCaptionLeft(QStringLiteral("&Available fields"));
    dual->SetCaptionRight(QStringLiteral("&Selected fields"));
    // The label's accelerator leads to the list the fields are chosen from.
    ui_->LabelFields->setBuddy(dual->ListLeft());
    dual->SetBorderStyle(dbsLists);
    dual->SetButtonSize(25);
    dual->SetButtonSpace(4);
    dual->SetMoveButtons(mbnBoth);
    // With move only, fields pass between the two lists instead of being copied, so a field can
    // never be selected twice.
    dual->SetMoveOnly(true);
    dual->SetMultiSelect(msBoth);
    dual->SetSortedLists(slNone);
    dual->SetStyleLeft(lbStandard);
    dual->SetStyleRight(lbStandard);
    dual->SetListColor(palette().color(QPalette::Base));

    saveDialog_.SetDefaultExt(QStringLiteral("csv"));
    saveDialog_.SetFilter(
        QStringLiteral("Komma separeret filer (*.csv)|*.csv|Alle filer (*.*)|*.*"));
    saveDialog_.SetTitle(QStringLiteral("Angiv filnavn for eksport"));
    saveDialog_.SetOptions({ofOverwritePrompt, ofHideReadOnly, ofPathMustExist, ofEnableSizing});

    for (QPlainTextEdit *memo :
         {ui_->MemoExportFile, ui_->MemoFileFormat, ui_->MemoFields, ui_->MemoExecute}) {
        QPalette p = memo->palette();
        p.setColor(QPalette::Base, palette().color(QPalette::Highlight));
        p.setColor(QPalette::Text, palette().color(QPalette::HighlightedText));
        memo->setPalette(p);
    }
    ui_->PageControlExport->setCurrentIndex(kPageFile);
    currentPage_ = kPageFile;
    // This sets the state of Prior, Next and Execute for the first page.
    PageControlExportChange();
}

void TFrmQVAExport::OpenOn(TskTable &source)
{
    exportTable_->SetSessionName(source.SessionName());
    exportTable_->SetDatabaseName(source.DatabaseName());
    exportTable_->SetTableName(source.TableName());
    exportTable_->Open();
    // The caption is the stored caption followed by "database\table]".
    setWindowTitle(storedCaption_ + QStringFromAnsi(source.DatabaseName()) + QStringLiteral("\\") +
                   QStringFromAnsi(source.TableName()) + QStringLiteral("]"));
    ui_->EditExportFile->setText(ProgramFolder() + QStringFromAnsi(source.TableName()) +
                                 QStringLiteral(".csv"));
    QListWidget *left = ui_->DualListFields->ListLeft();
    for (TField *field : exportTable_->Fields()) {
        // Each field takes the label and tag of the source field that has its name, so the wizard
        // offers what the source grid shows. Fields tagged -1 are never offered.
        if (TField *shown = source.FindField(field->FieldName())) {
            field->SetDisplayLabel(shown->DisplayLabel());
            field->SetTag(shown->Tag());
        }
        if (field->Tag() == -1)
            continue;
        // The index is stored in the list item and later picks the name from offeredNames_, which
        // grows in step with fieldLabels_.
        const std::int32_t entry =
            fieldLabels_.Add(field->DisplayLabel() + "=" + field->FieldName());
        offeredNames_.push_back(field->FieldName());
        auto *item = new QListWidgetItem(QStringFromAnsi(field->DisplayLabel()));
        item->setData(Qt::UserRole, static_cast<qlonglong>(entry));
        left->addItem(item);
    }
    ui_->DualListFields->UpdateButtons();
}

// ---- Pages
// ---------------------------------------------------------------------------------------

void TFrmQVAExport::SelectPage(int index)
{
    ui_->PageControlExport->setCurrentIndex(index);
}

void TFrmQVAExport::BitBtnPriorClick()
{
    if (currentPage_ > 0)
        SelectPage(currentPage_ - 1);
}

void TFrmQVAExport::BitBtnNextClick()
{
    if (currentPage_ < ui_->PageControlExport->count() - 1)
        SelectPage(currentPage_ + 1);
}

void TFrmQVAExport::PageChanged(int index)
{
    // A change made while signals are blocked never arrives here, but a click on the current tab
    // does, and it needs no check.
    if (index == currentPage_)
        return;
    const int from = currentPage_;
    // When the change is refused, the tab has already been set back to the failing page.
    if (!PageControlExportChanging(from, index))
        return;
    currentPage_ = index;
    PageControlExportChange();
    if (index == kPageExecute)
        TabSheetExecuteShow();
}

bool TFrmQVAExport::PageControlExportChanging(int from, int to)
{
    // The page being left must be complete, and so must every page a jump forward passes.
    int failed = -1;
    if (!PageValid(from))
        failed = from;
    // Moving backward checks only the page being left. Jumping forward also checks each page in
    // between; for example, 0 to 3 checks pages 0, 1 and 2.
    for (int page = from + 1; failed < 0 && page < to; ++page)
        if (!PageValid(page))
            failed = page;
    if (failed < 0)
        return true;
    {
        // Blocking the signal keeps the tab reset from calling PageChanged again.
        QSignalBlocker block(ui_->PageControlExport);
        ui_->PageControlExport->setCurrentIndex(failed);
    }
    currentPage_ = failed;
    PageControlExportChange();
    ShowInvalid(failed);
    return false;
}

bool TFrmQVAExport::PageValid(int page)
{
    switch (page) {
    case kPageFile: {
        const QString text = ui_->EditExportFile->text();
        const QString folder = FolderPart(text);
        // The text needs an existing folder and a non-empty name; for example, "C:/x/" fails
        // because its name part is empty.
        return !text.isEmpty() && !folder.isEmpty() && QFileInfo(folder).isDir() &&
               !NamePart(text).isEmpty();
    }
    case kPageFormat: {
        const QString separator = ui_->EditFieldSeperator->text();
        if (separator.isEmpty() || separator == QStringLiteral("\r") ||
            separator == QStringLiteral("\n"))
            return false;
        // A file whose surrounder is its separator cannot be read back.
        const QString surrounder = ui_->EditFieldSurrounder->text().left(1);
        return surrounder != separator && surrounder != QStringLiteral("\r") &&
               surrounder != QStringLiteral("\n");
    }
    case kPageFields: {
        QListWidget *right = ui_->DualListFields->ListRight();
        // Placeholder "(Reserved)" entries alone do not count as a selection.
        for (int i = 0; i < right->count(); ++i)
            if (right->item(i)->text() != QStringLiteral("(Reserved)"))
                return true;
        return false;
    }
    default:
        return true;
    }
}

void TFrmQVAExport::ShowInvalid(int page)
{
    switch (page) {
    case kPageFile:
        ui_->EditExportFile->setFocus();
        FlashLabel(ui_->LabelExportFile);
        break;
    case kPageFormat: {
        // The same test as PageValid decides whether the separator or the surrounder is at fault.
        const QString separator = ui_->EditFieldSeperator->text();
        if (separator.isEmpty() || separator == QStringLiteral("\r") ||
            separator == QStringLiteral("\n")) {
            ui_->EditFieldSeperator->setFocus();
            FlashLabel(ui_->LabelFieldSeperator);
        } else {
            ui_->EditFieldSurrounder->setFocus();
            FlashLabel(ui_->LabelFieldSurrounder);
        }
        break;
    }
    case kPageFields:
        ui_->DualListFields->setFocus();
        FlashLabel(ui_->LabelFields);
        break;
    default:
        break;
    }
}

void TFrmQVAExport::FlashLabel(QLabel *label)
{
    const QColor normal = palette().color(QPalette::WindowText);
    // Eleven steps of 50 ms flash the label red on the even steps. ProcessMessages lets each
    // colour be painted, and the label ends in the normal colour.
    for (int step = 0; step <= 10; ++step) {
        QPalette p = label->palette();
        p.setColor(QPalette::WindowText, step % 2 == 0 ? QColor(Qt::red) : normal);
        label->setPalette(p);
        QThread::msleep(50);
        ProcessMessages();
    }
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, normal);
    label->setPalette(p);
}

void TFrmQVAExport::PageControlExportChange()
{
    const int last = ui_->PageControlExport->count() - 1;
    // While exporting is on, all three buttons are off, whichever page is shown.
    ui_->BitBtnPrior->setEnabled(!exporting_ && currentPage_ > 0);
    ui_->BitBtnNext->setEnabled(!exporting_ && currentPage_ < last);
    ui_->BitBtnExecute->setEnabled(!exporting_ && currentPage_ == last);
}

void TFrmQVAExport::TabSheetExecuteShow()
{
    QPlainTextEdit *memo = ui_->MemoExecuteInfo;
    memo->clear();
    memo->appendPlainText(Heading(ui_->LabelExportFile->text()));
    memo->appendPlainText(QStringLiteral("\t(") + ui_->EditExportFile->text() +
                          QStringLiteral(")"));
    memo->appendPlainText(Heading(ui_->CheckBoxFieldnamesIncluded->text()));
    memo->appendPlainText(ui_->CheckBoxFieldnamesIncluded->isChecked() ? QStringLiteral("\tYes")
                                                                       : QStringLiteral("\tNo"));
    memo->appendPlainText(Heading(ui_->LabelFieldSeperator->text()));
    memo->appendPlainText(QStringLiteral("\t(") + ui_->EditFieldSeperator->text() +
                          QStringLiteral(")"));
    memo->appendPlainText(Heading(ui_->LabelFieldSurrounder->text()));
    memo->appendPlainText(QStringLiteral("\t(") + ui_->EditFieldSurrounder->text() +
                          QStringLiteral(")"));
    memo->appendPlainText(Heading(ui_->LabelFields->text()));
    QListWidget *right = ui_->DualListFields->ListRight();
    for (int i = 0; i < right->count(); ++i)
        memo->appendPlainText(QStringLiteral("\t") + right->item(i)->text());
    ui_->BitBtnExecute->setEnabled(!exporting_);
}

// ---- Page 0 and 1 buttons
// --------------------------------------------------------------------------

void TFrmQVAExport::BitBtnExportFileClick()
{
    const QString text = ui_->EditExportFile->text();
    // The dialog opens in the folder of the current text, not on its file name.
    if (!text.isEmpty())
        saveDialog_.SetFileName(FolderPart(text));
    if (!saveDialog_.Execute(this))
        return;
    const QString chosen = saveDialog_.FileName();
    const QString folder = FolderPart(chosen);
    // A choice whose folder is not an existing directory is ignored, and the old text stays.
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        return;
    ui_->EditExportFile->setText(chosen);
    // The dialog asked before a file was replaced.
    confirmedFile_ = chosen;
    ui_->BitBtnNext->setFocus();
}

void TFrmQVAExport::BitBtnFieldSeperatorTabClick()
{
    ui_->EditFieldSeperator->setText(QStringLiteral("\t"));
}

void TFrmQVAExport::BitBtnFieldSeperatorDefaultClick()
{
    ui_->EditFieldSeperator->setText(QStringLiteral(","));
}

void TFrmQVAExport::BitBtnFieldSurrounderDefaultClick()
{
    ui_->EditFieldSurrounder->setText(QStringLiteral("\""));
}

// ---- The export
// --------------------------------------------------------------------------------------

void TFrmQVAExport::SetExporting(bool exporting)
{
    exporting_ = exporting;
    // The tab bar is switched off so the pages cannot change during the export. The execute page
    // stays enabled so its progress and messages remain usable.
    ui_->PageControlExport->tabBar()->setEnabled(!exporting);
    ui_->TabSheetExecute->setEnabled(true);
    PageControlExportChange();
}

void TFrmQVAExport::reject()
{
    // During an export, Cancel or Escape only sets the flag; the next ExpImpWrite call sees it and
    // stops the writer.
    if (exporting_) {
        cancelRequested_ = true;
        return;
    }
    done(mrAbort);
}

void TFrmQVAExport::ExpImpWrite(TExpImp *, TStringList &fields, bool &stopWriting)
{
    if (cancelRequested_) {
        fields.Clear();
        stopWriting = true;
        return;
    }
    // The header line takes the selected items' display texts. The field names are used only where
    // the list is shorter.
    if (headerPending_) {
        fields.Clear();
        headerPending_ = false;
        QListWidget *right = ui_->DualListFields->ListRight();
        for (std::int32_t i = 0; i < selectedFieldNames_.Count(); ++i)
            fields.Add(i < right->count() ? QStringToAnsi(right->item(i)->text())
                                          : selectedFieldNames_.Strings(i));
        return;
    }
    // The end of the scan stops the writer with an empty list, so no line is added for it.
    if (!exportTable_->ScanNext()) {
        fields.Clear();
        stopWriting = true;
        return;
    }
    ++recordCounter_;
    // The list keeps its strings from record to record, so that their storage is reused.
    const auto count = static_cast<std::int32_t>(selectedFields_.size());
    while (fields.Count() < count)
        fields.Add(std::string());
    for (std::int32_t i = 0; i < count; ++i) {
        const TField &field = *selectedFields_[static_cast<std::size_t>(i)];
        if (const TskFieldDescItem *desc = wideFields_[static_cast<std::size_t>(i)])
            CheckWideText(*exportTable_, *desc, field, recordCounter_);
        ExportText(field, text_);
        // An empty value that is there stands between surrounders, apart from a missing one;
        // so does a record's only value, which would otherwise be an empty line.
        const bool surround = text_.empty() && (count == 1 || !field.IsNull());
        fields.SetStrings(i, text_);
        fields.SetObjects(i, surround ? kExpImpSurround : 0);
    }
    // lastLook_ starts 50 ms in the past, so the first look, at record 256, always updates the
    // bar.
    if (recordCounter_ % kRecordsPerLook == 0) {
        const std::int64_t now = NowMs();
        if (now - lastLook_ >= kLookPeriodMs) {
            lastLook_ = now;
            ui_->ProgressBar->setValue(std::min(recordCounter_, ui_->ProgressBar->maximum()));
            if (command_ != nullptr)
                command_->SetPosition(recordCounter_, ui_->ProgressBar->maximum());
        }
    }
    // The program goes on between the reads; the progress window's Cancel stops the export as
    // the wizard's own does.
    if (command_ != nullptr && !command_->Step())
        cancelRequested_ = true;
}

std::int32_t TFrmQVAExport::ExecuteExport()
{
    // Pages are checked in order, and the first invalid one is shown. Abort raises EAbort, which
    // BitBtnExecuteClick catches.
    for (int page = kPageFile; page < kPageExecute; ++page) {
        if (!PageValid(page)) {
            {
                QSignalBlocker block(ui_->PageControlExport);
                ui_->PageControlExport->setCurrentIndex(page);
            }
            currentPage_ = page;
            PageControlExportChange();
            ShowInvalid(page);
            Abort();
        }
    }
    const QString path = ui_->EditExportFile->text();
    // A file already confirmed through the save dialog is not asked about a second time.
    if (QFileInfo::exists(path) && path != confirmedFile_ &&
        MessageDlg(QStringLiteral("The file %1 already exists.\nDo you want to replace it?")
                       .arg(QDir::toNativeSeparators(path)),
                   mtConfirmation, {mbYes, mbNo}, 0) != mrYes)
        Abort();

    recordCounter_ = 0;
    selectedFieldNames_.Clear();
    selectedFields_.clear();
    QListWidget *right = ui_->DualListFields->ListRight();
    for (int i = 0; i < right->count(); ++i) {
        // The item carries the number of its field, so that labels that look alike (or hold
        // an "=") cannot mix the fields up.
        const auto entry = right->item(i)->data(Qt::UserRole).toLongLong();
        std::string name = "(none)";
        // An index outside the offered names gives "(none)", which FieldByName then looks up like
        // any other name.
        if (entry >= 0 && static_cast<std::size_t>(entry) < offeredNames_.size())
            name = offeredNames_[static_cast<std::size_t>(entry)];
        selectedFieldNames_.Add(name);
        selectedFields_.push_back(exportTable_->FieldByName(name));
    }
    wideFields_.clear();
    for (TField *field : selectedFields_) {
        TskFieldDescItem *desc = nullptr;
        // Only fields with a physical number can have a descriptor. Wide string and wide character
        // fields keep theirs so that each value can be checked before it is written.
        const bool wide = field->FieldNo() > 0 &&
                          exportTable_->FindFieldDesc(field->FieldNo(), desc) &&
                          (desc->PhysicalDesc().FieldType == sktWideString ||
                           desc->PhysicalDesc().FieldType == sktWideChar);
        wideFields_.push_back(wide ? desc : nullptr);
    }
    headerPending_ = ui_->CheckBoxFieldnamesIncluded->isChecked();

    const std::string separator = QStringToAnsi(ui_->EditFieldSeperator->text());
    const std::string surrounder = QStringToAnsi(ui_->EditFieldSurrounder->text());
    expImp_->SetFileType(eitCSV);
    expImp_->SetFieldNamesExists(ui_->CheckBoxFieldnamesIncluded->isChecked());
    // PageValid has already made sure the separator is not empty, and only its first character is
    // used.
    expImp_->SetFieldSeparator(separator.front());
    expImp_->SetFieldSurrounder(surrounder.empty() ? '"' : surrounder.front());
    const QString part = FreshNameBeside(path);
    expImp_->SetFilePath(LocalPath(part));

    TLongCommand command(this, QStringLiteral("Export"));
    command.SetText(QStringLiteral("Writing records ..."));
    command_ = &command;
    // On every way out of this function, command_ is set back to null, so ExpImpWrite never
    // reaches the TLongCommand after it is destroyed.
    struct Forget {
        TLongCommand *&command;
        ~Forget() { command = nullptr; }
    } forget{command_};
    ui_->ProgressBar->setValue(0);
    // The maximum is at least 1, so an empty table still gives the bar a valid range.
    ui_->ProgressBar->setMaximum(std::max(1, exportTable_->RecordCount()));
    cancelRequested_ = false;
    lastLook_ = NowMs() - kLookPeriodMs;
    SetExporting(true);
    auto report = [this] {
        ui_->MemoExecuteInfo->appendPlainText(QStringLiteral("--------------------------------"));
        ui_->MemoExecuteInfo->appendPlainText(
            QStringLiteral("Number of records: %1").arg(recordCounter_));
    };
    try {
        exportTable_->BeginScan();
        Steps steps;
        // Writing runs first, and the scan opened by BeginScan is ended as a step of its own after
        // it.
        steps.Run([this] { expImp_->WriteRecords(false); });
        steps.Run([this] { exportTable_->EndScan(); });
        steps.Finish();
        // A cancel stops the writer early; Abort keeps the partial file from being renamed over
        // the target.
        if (cancelRequested_)
            Abort();
        KeepReadableAsWritten(part, FreshNameBeside(path));
        // The complete file takes the name; whatever was there before stays until now.
        if (std::rename(LocalPath(part).c_str(), LocalPath(path).c_str()) != 0)
            throw EFCreateError(
                Format("Cannot create file \"%s\". %s",
                       {QStringToAnsi(QDir::toNativeSeparators(path)), std::strerror(errno)}));
    } catch (...) {
        // The partial file is removed on every failure, including a cancel. The count written so
        // far is still reported before the exception goes on.
        std::remove(LocalPath(part).c_str());
        SetExporting(false);
        report();
        if (cancelRequested_)
            ui_->MemoExecuteInfo->appendPlainText(
                QStringLiteral("The export was cancelled; the file was not written."));
        throw;
    }
    SetExporting(false);
    // The bar is set to full, because the last update may have been up to 256 records earlier.
    ui_->ProgressBar->setValue(ui_->ProgressBar->maximum());
    report();
    return recordCounter_;
}

void TFrmQVAExport::BitBtnExecuteClick()
{
    std::int32_t written = 0;
    try {
        TWaitCursor wait;
        written = ExecuteExport();
    } catch (const EAbort &) {
        // A page to fill in, a file not to be replaced, or the user's Cancel: the wizard stays.
        return;
    }
    // A table with no records still produces a file, holding at most the header; the message says
    // so instead of reporting success.
    if (written > 0)
        MessageDlg(QStringLiteral("Export done !"), mtInformation, {mbOK}, 0);
    else
        MessageDlg(QStringLiteral("No records were exported: the table has none."), mtInformation,
                   {mbOK}, 0);
    done(mrOk);
}
