#pragma once
// The small controls of the colour panel: the colour swatches and the picture buttons.

#include <QImage>
#include <QScrollBar>
#include <QWidget>
#include <cstdint>
#include <functional>

#include "Picture.h"

class QPainter;

namespace vantrel::ui {

// A rectangle showing one colour. It keeps the picture it shows, so the colour can be read back
// from any of its pixels.
class Swatch : public QWidget {
    Q_OBJECT
public:
    explicit Swatch(QWidget* parent = nullptr);

    // Fills the whole swatch with a packed colour (red + green * 256 + blue * 65536). Only the
    // low 24 bits count: a value outside 0 to 16777215, as fields outside 0 to 255 give, shows
    // the colour of those bits.
    void Fill(std::int64_t packed);
    // The packed colour of the swatch's pixel at (x, y).
    std::uint32_t PixelAt(int x, int y) const;
    // Shows a checkerboard in place of the colour (a transparent TO), or the colour again.
    void ShowTransparent(bool transparent);
    bool ShowsTransparent() const { return transparent_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QImage picture_;
    std::uint32_t color_ = 0xFFFFFF;
    bool transparent_ = false;
    void Paint();
};

// A small picture that acts as a button. It is drawn as vectors, so it stays crisp at any
// screen density.
class ImageButton : public QWidget {
    Q_OBJECT
public:
    using Drawing = std::function<void(QPainter&)>;  // on a 25 x 25 canvas
    ImageButton(Drawing drawing, QWidget* parent = nullptr);

signals:
    void Clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    Drawing drawing_;
    bool pressed_ = false;
};

// A horizontal scroll bar that the keyboard moves too once it has the focus (Qt's own ignores the
// arrow keys): Left and Right step by one, Home and End go to the ends.
class KeyScrollBar : public QScrollBar {
    Q_OBJECT
public:
    using QScrollBar::QScrollBar;

signals:
    // After the bar has handled a mouse button's release (which hides any tooltip).
    void MouseReleased();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
};

// The button pictures.
void DrawSelectColour(QPainter& painter);  // a colour palette
void DrawPickColour(QPainter& painter);    // a dropper over a pixel
void DrawSwapColours(QPainter& painter);   // two arrows, one each way

}  // namespace vantrel::ui
