#pragma once
// Everything modal or outside the program that the windows ask for: the notice and error boxes,
// the Load Files dialog, the colour dialog and opening a web address. The windows only ever go
// through the current Dialogs, so tests install their own and answer in place of a person.

#include <QColor>
#include <QImage>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>
#include <vector>

#include "Picture.h"

class QWidget;

namespace vantrel {
class CancelWatch;
}

namespace vantrel::ui {

class Dialogs {
public:
    virtual ~Dialogs() = default;

    // A notice: modal information box without an icon, one OK button, the application title as
    // caption, centred on the screen.
    virtual void ShowNotice(const QString& text) = 0;
    // A failure: the same box with the error icon. `text` is shown as it stands.
    virtual void ShowError(const QString& text) = 0;
    // A list of warnings under a heading, in a modal box with the warning icon and one OK button;
    // the list scrolls when it is long.
    virtual void ShowWarnings(const QString& heading, const QStringList& warnings) = 0;
    // The Load Files dialog: the full paths chosen, in the dialog's own order, or nothing when the
    // user cancelled.
    virtual std::optional<QStringList> ChooseFiles(QWidget* parent) = 0;
    // The colour dialog, starting on `initial`: the colour chosen, or nothing when cancelled.
    virtual std::optional<QColor> ChooseColor(QWidget* parent, const QColor& initial) = 0;
    // Hands a web address to the desktop's default program; the result is not checked.
    virtual void OpenAddress(const QUrl& address) = 0;
    // The Colour Pairs dialog (PairsDialog.h), starting on the panel's pair and the pairs after
    // it: the pairs after the panel's when confirmed, nothing when cancelled.
    virtual std::optional<std::vector<ColorPair>> ChoosePairs(QWidget* parent, const ColorPair& panel,
                                                              const std::vector<ColorPair>& more) = 0;
};

// The Load Files dialog's one filter entry: "Bitmap or JPEG Images (*.bmp *.dib *.jpg ...)", with
// every name the file list takes (matched in any letter case).
QString PictureNameFilter();

// What the Load Files dialog shows beside its list for the file `path`: the picture as the engine
// reads it for CHANGE (the same formats, limits and checks; nothing else parses the files a user
// clicks through), scaled down to fit `box` when it is larger. A null image when the engine cannot
// read the file. The read stops (and nothing is shown) once `cancel` expires.
QImage FilePreview(const QString& path, QSize box, CancelWatch* cancel = nullptr);

// The dialogs in force: the real ones unless a test installed others.
Dialogs& CurrentDialogs();

// Installs `dialogs` for as long as this lives.
class ScopedDialogs {
public:
    explicit ScopedDialogs(Dialogs& dialogs);
    ~ScopedDialogs();
    ScopedDialogs(const ScopedDialogs&) = delete;
    ScopedDialogs& operator=(const ScopedDialogs&) = delete;

private:
    Dialogs* previous_;
};

// The real dialogs, over Qt's message boxes, file and colour dialogs and QDesktopServices.
class QtDialogs : public Dialogs {
public:
    QtDialogs();
    ~QtDialogs() override;
    void ShowNotice(const QString& text) override;
    void ShowError(const QString& text) override;
    void ShowWarnings(const QString& heading, const QStringList& warnings) override;
    std::optional<QStringList> ChooseFiles(QWidget* parent) override;
    std::optional<QColor> ChooseColor(QWidget* parent, const QColor& initial) override;
    void OpenAddress(const QUrl& address) override;
    std::optional<std::vector<ColorPair>> ChoosePairs(QWidget* parent, const ColorPair& panel,
                                                      const std::vector<ColorPair>& more) override;

private:
    class ColorDialogHolder;
    ColorDialogHolder* colorDialog_;
};

}  // namespace vantrel::ui
