/*
 * Implements the real Qt dialogs behind the Dialogs interface, and keeps one process-wide pointer
 * to whichever Dialogs is in force. CurrentDialogs returns that pointer, building the real
 * QtDialogs on first use when nothing else is installed, and ScopedDialogs swaps it for the length
 * of a scope. Message boxes go through ShowBox. The Load Files dialog gains a preview column that
 * FilePreview feeds by reading each highlighted file through the engine's own loader. A single
 * colour dialog is created lazily and lives as long as the QtDialogs object.
 */
#include "Dialogs.h"

#include "PairsDialog.h"

#include <QColorDialog>
#include <array>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QStyle>
#include <QVBoxLayout>
#include <QFileDialog>
#include <QGridLayout>
#include <QFile>
#include <QLabel>
#include <QMessageBox>

#include <new>

#include "Design.h"
#include "Error.h"
#include "Failures.h"
#include "FilePreviewLabel.h"
#include "FileIo.h"
#include "FormatNames.h"
#include "Drawing.h"
#include "ImageView.h"
#include "PictureFile.h"

namespace vantrel::ui {

namespace {

// Starts null; it is set by CurrentDialogs or by a ScopedDialogs, and reset to null when a scope
// that found it null ends.
Dialogs*& Installed() {
    static Dialogs* installed = nullptr;
    return installed;
}

// A modal box with one OK button and the application title as caption, centred on the screen.
void ShowBox(QMessageBox::Icon icon, const QString& text) {
    QMessageBox box(icon, QString::fromStdString(ApplicationTitle()), text, QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    // The box is sized before centring, because CentreOnScreen places the window by its present
    // size.
    box.adjustSize();
    CentreOnScreen(box);
    box.exec();
}

}  // namespace

QString PictureNameFilter() {
    QStringList patterns;
    for (const std::string& pattern : PictureFilterPatterns()) patterns << QString::fromStdString(pattern);
    // The patterns are joined with single spaces inside one pair of parentheses, so two patterns
    // give "label (*.bmp *.dib)".
    return QString::fromStdString(PictureFilterLabel()) + QStringLiteral(" (") + patterns.join(u' ') +
           QStringLiteral(")");
}

QImage FilePreview(const QString& path, QSize box, CancelWatch* cancel) {
    // Only the engine's Error and std::bad_alloc are caught here; any other exception passes to
    // the caller.
    try {
        const std::string local = QFile::encodeName(path).toStdString();
        QImage image = ViewImageOf(LoadPicture(Folder(local), local, cancel), box);
        // A picture that already fits is returned unscaled. A larger one keeps its proportions:
        // 400x100 in a 200x200 box becomes 200x50.
        if (image.width() <= box.width() && image.height() <= box.height()) return image;
        // expandedTo keeps a very thin picture from losing a side. For example, 1000x1 fitted to
        // 100x100 scales to 100x0, which is raised to 100x1.
        return ScaledDown(image, image.size().scaled(box, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
    } catch (const Error&) {
    } catch (const std::bad_alloc&) {
    }
    return {};  // a file the engine cannot read shows nothing, as a failed CHANGE would write nothing
}

Dialogs& CurrentDialogs() {
    if (Installed() == nullptr) {
        // This is built only when nothing is installed at the time of the call, so a run driven by
        // a test's dialogs never creates it.
        static QtDialogs real;
        Installed() = &real;
    }
    return *Installed();
}

// The previous pointer is restored in the destructor, so nested scopes must end in the reverse
// order of their creation.
ScopedDialogs::ScopedDialogs(Dialogs& dialogs) : previous_(Installed()) { Installed() = &dialogs; }
ScopedDialogs::~ScopedDialogs() { Installed() = previous_; }

// One colour dialog serves the whole run, so that the custom colours a user sets stay offered
// until the program ends. It is made when first needed.
class QtDialogs::ColorDialogHolder {
public:
    QColorDialog& Get() {
        if (!dialog_) {
            dialog_ = std::make_unique<QColorDialog>();
            dialog_->setOption(QColorDialog::DontUseNativeDialog);
        }
        return *dialog_;
    }

private:
    std::unique_ptr<QColorDialog> dialog_;
};

// The holder is owned through a raw pointer and deleted in the destructor, where its type is
// complete.
QtDialogs::QtDialogs() : colorDialog_(new ColorDialogHolder) {}
QtDialogs::~QtDialogs() { delete colorDialog_; }

void QtDialogs::ShowNotice(const QString& text) { ShowBox(QMessageBox::NoIcon, text); }

void QtDialogs::ShowError(const QString& text) { ShowBox(QMessageBox::Critical, text); }

void QtDialogs::ShowWarnings(const QString& heading, const QStringList& warnings) {
    QDialog box;
    box.setWindowTitle(QString::fromStdString(ApplicationTitle()));
    box.setFont(DesignFont());
    auto* layout = new QVBoxLayout(&box);
    auto* top = new QHBoxLayout;
    auto* icon = new QLabel(&box);
    icon->setPixmap(box.style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32, 32));
    top->addWidget(icon, 0, Qt::AlignTop);
    auto* label = new QLabel(heading, &box);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    top->addWidget(label, 1);
    layout->addLayout(top);
    auto* list = new QPlainTextEdit(&box);
    list->setObjectName("WarningList");
    list->setReadOnly(true);
    list->setLineWrapMode(QPlainTextEdit::NoWrap);
    list->setPlainText(warnings.join(u'\n'));
    layout->addWidget(list);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &box);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &box, &QDialog::accept);
    layout->addWidget(buttons);
    // The width is fixed; the height grows by 16 pixels per warning from 140 and is capped at 420.
    // For example, 5 warnings give 220, and 18 or more give 420.
    box.resize(520, std::min(420, 140 + 16 * int(warnings.size())));
    CentreOnScreen(box);
    box.exec();
}

std::optional<QStringList> QtDialogs::ChooseFiles(QWidget* parent) {
    QFileDialog dialog(parent);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setNameFilter(PictureNameFilter());
    dialog.setSizeGripEnabled(true);
    dialog.resize(820, 480);
    // The preview is added only when the dialog's layout is a grid. It goes into a new column on
    // the right, spanning from row 1 down, and is updated on each change of the current file.
    if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout())) {
        auto* preview = new FilePreviewLabel(&dialog);
        grid->addWidget(preview, 1, grid->columnCount(), grid->rowCount() - 1, 1, Qt::AlignTop);
        QObject::connect(&dialog, &QFileDialog::currentChanged, preview, &FilePreviewLabel::Show);
    }
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.selectedFiles();
}

std::optional<QColor> QtDialogs::ChooseColor(QWidget* /*parent*/, const QColor& initial) {
    // The one dialog has no parent window: it outlives any of them, and opens centred.
    QColorDialog& dialog = colorDialog_->Get();
    dialog.setCurrentColor(initial);
    // Custom colours set in the dialog are kept only when it is confirmed.
    std::array<QColor, 16> custom;
    // The static custom-colour slots are copied before exec, because the dialog changes them
    // directly while it is open.
    for (int i = 0; i < QColorDialog::customCount(); ++i) custom[std::size_t(i)] = QColorDialog::customColor(i);
    if (dialog.exec() != QDialog::Accepted) {
        for (int i = 0; i < QColorDialog::customCount(); ++i) QColorDialog::setCustomColor(i, custom[std::size_t(i)]);
        return std::nullopt;
    }
    return dialog.selectedColor();
}

void QtDialogs::OpenAddress(const QUrl& address) { QDesktopServices::openUrl(address); }

std::optional<std::vector<ColorPair>> QtDialogs::ChoosePairs(QWidget* parent, const ColorPair& panel,
                                                             const std::vector<ColorPair>& more) {
    PairsDialog dialog(panel, more, parent);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    // The panel's own pair is not part of the result; only the pairs after it are returned.
    return dialog.MorePairs();
}

}  // namespace vantrel::ui
