// The table window's picture and text field commands: the popups of the field view's picture,
// memo and rich-text controls (clipboard, files, display options, the 1:1 viewer and the separate
// editors), their shortcuts, which act only while one of those controls has the focus, and the
// window's picture and text file dialogs.
#pragma once

#include <functional>
#include <string>

#include <QObject>
#include <QPointer>

#include "gui/Dialogs.h"
#include "gui/Keys.h"

class QAction;
class QMenu;
class QWidget;
class TDataSet;
class TDBImage;
class TField;
class TFrmZLEditRTF;
class TFrmZLEditTXT;

class TQVAFieldCommands : public QObject {
    Q_OBJECT

public:
    // Window: the table window (owner of the popups, the viewer and the editors); Table: the
    // dataset its field view shows.
    TQVAFieldCommands(QWidget *window, TDataSet *table);
    ~TQVAFieldCommands() override;

    // Whether the window is read-only (its "Read only" item checked); the commands that change
    // a field are disabled while it is.
    std::function<bool()> ReadOnly;

    QMenu *PopupMenuImage() const { return popupMenuImage_; }
    QMenu *PopupMenuText() const { return popupMenuText_; }
    // The control the popup's commands act on (nil: they do nothing).
    QWidget *PopupComponent() const { return popupComponent_; }

    TOpenDialog &OpenPictureDialog() { return openPictureDialog_; }
    TSaveDialog &SavePictureDialog() { return savePictureDialog_; }
    TOpenDialog &OpenDialogText() { return openDialogText_; }
    TSaveDialog &SaveDialogText() { return saveDialogText_; }

    // Gives a field view control its popup, its popup's shortcuts and Shift+F10.
    void AttachImage(TDBImage *control);
    // A memo (TDBMemo) or rich-text (TDBRichEdit) control.
    void AttachText(QWidget *control);

    // Chooses the window's active control when it is of the popup's kind and sets the items'
    // states; False (the popup does not open) otherwise.
    bool PopupMenuImagePopup();
    bool PopupMenuTextPopup();

    void MIImageCutClick();
    void MIImageCopyClick();
    void MIImagePasteClick();
    void MIImageLoadFromFileClick();
    void MIImageSaveToFileClick();
    void MIImageView1To1Click();
    void MIImageCenterClick();
    void MIImageStretchClick();
    void MIImageAutoDisplayClick();
    void MIImageQuickDrawClick();

    void MITextCutClick();
    void MITextCopyClick();
    void MITextPasteClick();
    void MITextLoadFromFileClick();
    void MITextSaveToFileClick();
    void MITextEditClick();

    // Shift+F10 on a control of their kind opens its popup at the control's position.
    void DBImageKeyUp(QWidget *sender, TKeyCode &key, TShiftState shift);
    void DBBlobTextKeyUp(QWidget *sender, TKeyCode &key, TShiftState shift);

    // A BLOB field's whole content, read and written through its dataset's BLOB streams.
    static std::string LoadLinesFromBlob(TField *field);
    static void SaveLinesToBlob(std::string_view bytes, TField *field);

    // Runs while a separate editor is shown (tests act on it as a user would).
    std::function<void(QWidget &editor)> OnEditorShown;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QAction *AddItem(QMenu *menu, const char *name, const char *caption, const char *shortcut,
                     void (TQVAFieldCommands::*handler)());
    void Popup(QMenu *menu, bool (TQVAFieldCommands::*prepare)(), QWidget *sender,
               const QPoint &at);
    TDBImage *Image() const;
    TField *TextField() const;
    // Puts the window's table into edit state unless it edits or inserts already.
    void EditTable();
    // Writes a change typed into the current control into the record first.
    void UpdateControl();

    QWidget *window_;
    TDataSet *table_;
    QMenu *popupMenuImage_;
    QMenu *popupMenuText_;
    QPointer<QWidget> popupComponent_;
    TOpenDialog openPictureDialog_;
    TSaveDialog savePictureDialog_;
    TOpenDialog openDialogText_;
    TSaveDialog saveDialogText_;
};
