// File-system controls over QDir: each list is read when its folder or mask changes.
#include "FileCtrls.h"

#include <algorithm>

#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QStorageInfo>

namespace {

// Each TDirectoryListBox line keeps the full path of the folder it stands for under this role,
// apart from its indented text.
constexpr int kPathRole = Qt::UserRole;

// Splits a mask at ';' into QDir name filters, each trimmed: "*.csv; *.txt" gives "*.csv" and
// "*.txt", and an empty mask gives "*".
QStringList NameFilters(const QString &mask)
{
    QStringList filters;
    for (const QString &part : mask.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString m = part.trimmed();
        // "*.*" means every file, also one without an extension.
        filters << (m == QStringLiteral("*.*") ? QStringLiteral("*") : m);
    }
    if (filters.isEmpty())
        filters << QStringLiteral("*");
    return filters;
}

} // namespace

// ---- TFileListBox ------------------------------------------------------------------------------

TFileListBox::TFileListBox(QWidget *parent) : QListWidget(parent)
{
    setSelectionMode(QAbstractItemView::SingleSelection);
    // Fires on every change of the current row, whether the user or the code makes it.
    connect(this, &QListWidget::currentRowChanged, this, [this] {
        if (OnChange)
            OnChange(this);
    });
}

void TFileListBox::SetDirectory(const QString &directory)
{
    directory_ = directory;
    Update();
}

void TFileListBox::SetMask(const QString &mask)
{
    mask_ = mask;
    Update();
}

void TFileListBox::Update()
{
    // The chosen name is remembered so that, if the file still matches after the re-read, it stays
    // chosen; otherwise nothing is chosen.
    const QString chosen = currentItem() ? currentItem()->text() : QString();
    clear();
    // With no folder set, the list stays empty.
    if (!directory_.isEmpty()) {
        QDir dir(directory_);
        // Hidden and system files are listed too, sorted by name without regard to case.
        const QStringList files =
            dir.entryList(NameFilters(mask_), QDir::Files | QDir::Hidden | QDir::System,
                          QDir::Name | QDir::IgnoreCase);
        addItems(files);
    }
    const QList<QListWidgetItem *> again = findItems(chosen, Qt::MatchExactly);
    setCurrentItem(chosen.isEmpty() || again.isEmpty() ? nullptr : again.first());
    // Reported at the end even when the chosen row did not change.
    if (OnChange)
        OnChange(this);
}

QString TFileListBox::FileName() const
{
    QListWidgetItem *item = currentItem();
    // A current item that is not selected counts as no choice.
    if (!item || !item->isSelected())
        return {};
    return QDir(directory_).filePath(item->text());
}

void TFileListBox::SetFileName(const QString &path)
{
    QFileInfo info(path);
    // The folder is read again only when the path lies in another folder.
    if (QDir(directory_) != info.absoluteDir())
        SetDirectory(info.absolutePath());
    const QList<QListWidgetItem *> found = findItems(info.fileName(), Qt::MatchExactly);
    // A name missing from the list, absent or filtered out by the mask, leaves nothing current.
    setCurrentItem(found.isEmpty() ? nullptr : found.first());
}

// ---- TDirectoryListBox
// ---------------------------------------------------------------------------

TDirectoryListBox::TDirectoryListBox(QWidget *parent) : QListWidget(parent)
{
    setSelectionMode(QAbstractItemView::SingleSelection);
    connect(this, &QListWidget::itemActivated, this,
            [this](QListWidgetItem *item) { OpenItem(item); });
    // Starts at the process's current folder.
    SetDirectory(QDir::currentPath());
}

void TDirectoryListBox::SetDirectory(const QString &directory)
{
    QFileInfo info(directory);
    // A path that is not an existing folder changes nothing.
    if (!info.isDir())
        return;
    const QString path = QDir::cleanPath(info.absoluteFilePath());
    // The same folder again is ignored, unless the list is still empty and needs its first fill.
    if (path == directory_ && count() > 0)
        return;
    directory_ = path;
    // The list is filled before the label, the file list and OnChange learn of the new folder.
    Fill();
    if (dirLabel_)
        dirLabel_->setText(QDir::toNativeSeparators(directory_));
    if (fileList_)
        fileList_->SetDirectory(directory_);
    if (OnChange)
        OnChange(this);
}

void TDirectoryListBox::SetDirLabel(QLabel *label)
{
    dirLabel_ = label;
    if (label)
        label->setText(QDir::toNativeSeparators(directory_));
}

void TDirectoryListBox::SetFileList(TFileListBox *list)
{
    fileList_ = list;
    if (list)
        list->SetDirectory(directory_);
}

void TDirectoryListBox::Fill()
{
    clear();
    // The way down: the root, then each folder to the current one, indented by its depth.
    QStringList parts = directory_.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString path = QStringLiteral("/");
    auto add = [this](const QString &text, const QString &target, int depth) {
        // Two spaces per level of depth.
        auto *item = new QListWidgetItem(QString(depth * 2, QLatin1Char(' ')) + text);
        item->setData(kPathRole, target);
        addItem(item);
        return item;
    };
    // For "/usr/share" this gives "/" (path "/"), "  usr" ("/usr") and "    share" ("/usr/share"),
    // the last one being the current folder.
    QListWidgetItem *current = add(QStringLiteral("/"), path, 0);
    for (int i = 0; i < parts.size(); ++i) {
        path = QDir(path).filePath(parts[i]);
        current = add(parts[i], path, i + 1);
    }
    const QStringList subfolders = QDir(directory_)
                                       .entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden,
                                                  QDir::Name | QDir::IgnoreCase);
    for (const QString &sub : subfolders)
        add(sub, QDir(directory_).filePath(sub), static_cast<int>(parts.size()) + 1);
    // The current folder's line becomes the current row, not one of its subfolders.
    setCurrentItem(current);
}

void TDirectoryListBox::OpenItem(QListWidgetItem *item)
{
    if (item)
        SetDirectory(item->data(kPathRole).toString());
}

void TDirectoryListBox::keyPressEvent(QKeyEvent *event)
{
    // Enter opens the current line as a double click does; every other key goes to the list.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        OpenItem(currentItem());
        event->accept();
        return;
    }
    QListWidget::keyPressEvent(event);
}

// ---- TDriveComboBox
// ------------------------------------------------------------------------------

TDriveComboBox::TDriveComboBox(QWidget *parent) : QComboBox(parent)
{
    QStringList roots;
    // Only volumes that are valid and ready are offered.
    for (const QStorageInfo &volume : QStorageInfo::mountedVolumes())
        if (volume.isValid() && volume.isReady())
            roots << volume.rootPath();
    // "/" is always offered; sorting puts it before any root beginning with '/' or a letter.
    roots << QStringLiteral("/");
    roots.removeDuplicates();
    std::sort(roots.begin(), roots.end());
    addItems(roots);
    // activated comes from the user's choice, which sends the folder list to that root.
    connect(this, &QComboBox::activated, this, [this](int) {
        if (dirList_)
            dirList_->SetDirectory(currentText());
    });
}

void TDriveComboBox::SelectDriveOf(const QString &path)
{
    // The longest root that the path lies under.
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    // Path "/mnt/data/x" with roots "/" and "/mnt/data": both hold it, and "/mnt/data" wins with
    // length 9 over 1.
    int best = -1, bestLength = -1;
    for (int i = 0; i < count(); ++i) {
        const QString root = itemText(i);
        // "/" holds every path; any other root needs a '/' after it, so "/mnt/d" does not claim
        // "/mnt/data".
        const bool under = root == QStringLiteral("/") || clean == root ||
                           clean.startsWith(root + QLatin1Char('/'));
        if (under && root.size() > bestLength) {
            best = i;
            bestLength = static_cast<int>(root.size());
        }
    }
    // A path under no listed root leaves the choice as it was.
    if (best >= 0)
        setCurrentIndex(best);
}

void TDriveComboBox::SetDirList(TDirectoryListBox *list)
{
    dirList_ = list;
    if (list)
        SelectDriveOf(list->Directory());
}

// ---- TFilterComboBox
// -----------------------------------------------------------------------------

TFilterComboBox::TFilterComboBox(QWidget *parent) : QComboBox(parent)
{
    SetFilter(QStringLiteral("All files (*.*)|*.*"));
    // Each change of entry, by the user or the code, sends the entry's mask to the file list.
    connect(this, &QComboBox::currentIndexChanged, this, [this](int) {
        if (fileList_)
            fileList_->SetMask(Mask());
    });
}

void TFilterComboBox::SetFilter(const QString &filter)
{
    filter_ = filter;
    const QStringList parts = filter.split(QLatin1Char('|'));
    // Signals stay blocked while the entries are rebuilt, so the file list gets the mask once, at
    // the end, not half-built.
    QSignalBlocker block(this);
    clear();
    masks_.clear();
    // Parts come in pairs of text and mask: "Text (*.txt)|*.txt|All (*.*)|*.*" gives two entries;
    // an odd last part is dropped.
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        addItem(parts[i]);
        masks_ << parts[i + 1];
    }
    setCurrentIndex(masks_.isEmpty() ? -1 : 0);
    if (fileList_)
        fileList_->SetMask(Mask());
}

QString TFilterComboBox::Mask() const
{
    const int i = currentIndex();
    // With no entry chosen, every file matches.
    return i >= 0 && i < masks_.size() ? masks_[i] : QStringLiteral("*.*");
}

void TFilterComboBox::SetFileList(TFileListBox *list)
{
    fileList_ = list;
    if (list)
        list->SetMask(Mask());
}
