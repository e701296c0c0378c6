#include "Design.h"

#include <QDialog>
#include <QFontDatabase>
#include <QFontMetrics>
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
QFont DesignFixedFont(int pixels) {
    // Paths line up in columns only when every glyph advances alike. Whether a font says it is
    // monospaced (fontconfig's spacing flag) differs from machine to machine, so the advances are
    // measured: the first family of the list, then the system's fixed font, that has them equal.
    const auto monospaced = [](const QFont& font) {
        const QFontMetrics metrics(font);
        const int advance = metrics.horizontalAdvance(QLatin1Char('W'));
        for (QChar c : {QLatin1Char('i'), QLatin1Char('.'), QLatin1Char('m'), QLatin1Char('/')})
            if (metrics.horizontalAdvance(c) != advance) return false;
        return advance > 0;
    };
    for (const char* family : {"DejaVu Sans Mono", "Liberation Mono", "Noto Sans Mono", "Courier New",
                               "Nimbus Mono PS", "FreeMono", "Cousine"}) {
        if (!QFontDatabase::hasFamily(QString::fromLatin1(family))) continue;
        QFont font(QString::fromLatin1(family));
        font.setPixelSize(pixels);
        font.setStyleHint(QFont::TypeWriter);
        if (monospaced(font)) return font;
    }
    QFont font = SystemFont(QFontDatabase::FixedFont, pixels);
    if (monospaced(font)) return font;
    font.setFamily(QStringLiteral("monospace"));
    font.setStyleHint(QFont::TypeWriter);
    return font;
}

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
