#include "Design.h"

#include <QDialog>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QScreen>
#include <QStyle>

namespace vantrel::ui {

namespace {
QFont SystemFont(QFontDatabase::SystemFont which, int pixels) {
    QFont font = QFontDatabase::systemFont(which);
    font.setPixelSize(pixels);
    return font;
}
}  // namespace

QFont DesignFont(int pixels) { return SystemFont(QFontDatabase::GeneralFont, pixels); }
QFont DesignFixedFont(int pixels) { return SystemFont(QFontDatabase::FixedFont, pixels); }

void CentreOnScreen(QWidget& window) {
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        window.move(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, window.size(), screen->availableGeometry())
                        .topLeft());
}

void MakeFixedDialog(QDialog& dialog, const QString& caption, QSize size) {
    dialog.setWindowTitle(caption);
    dialog.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    dialog.setFont(DesignFont());
    dialog.setFixedSize(size);
    CentreOnScreen(dialog);
}

}  // namespace vantrel::ui
