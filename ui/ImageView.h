#pragma once
// The image view: shows one picture at one screen pixel per picture pixel and reports mouse
// presses in picture coordinates.

#include <QImage>
#include <QWidget>

#include "Picture.h"

namespace vantrel::ui {

// A QImage of `picture` that copies its pixels at most once: the image reads the picture's own
// rows when they lie top row first on 32-bit boundaries, and is a single copy otherwise (rows
// stored bottom-up, or at odd addresses as in a BMP file's buffer).
QImage ImageOf(Bitmap24&& picture);

class ImageView : public QWidget {
    Q_OBJECT
public:
    explicit ImageView(QWidget* parent = nullptr);

    // Shows `picture`; the view takes its width and height.
    void SetPicture(Bitmap24&& picture);
    // Removes the picture; the view keeps its size and place and shows nothing.
    void ClearPicture();
    // Gives an empty view a white picture of its current size (a pick reads white from it).
    void FillWhiteIfEmpty();

    bool HasPicture() const { return !image_.isNull() || hasEmptyPicture_; }
    const QImage& Image() const { return image_; }

signals:
    void Pressed(Qt::MouseButton button, int x, int y);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    QImage image_;
    bool hasEmptyPicture_ = false;  // an empty (0 x 0) picture is a picture all the same
};

}  // namespace vantrel::ui
