#pragma once
// What every window of the program shares in its look: the design's fonts and its place on the
// screen.

#include <QFont>
#include <QSize>

class QDialog;
class QString;
class QWidget;

namespace vantrel::ui {

// The system's sans-serif font, and its fixed-pitch font, at `pixels` pixels (11 in the design).
QFont DesignFont(int pixels = 11);
QFont DesignFixedFont(int pixels = 11);

// Moves `window`, at its present size, to the middle of the screen.
void CentreOnScreen(QWidget& window);

// Makes `dialog` a fixed-border box with a close button and a client area of `size`, in the
// design's font, centred on the screen.
void MakeFixedDialog(QDialog& dialog, const QString& caption, QSize size);

}  // namespace vantrel::ui
