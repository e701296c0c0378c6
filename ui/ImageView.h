#pragma once
// The image view: shows one picture, at one screen pixel per picture pixel or scaled down to fit
// its area, either as the file holds it or as a preview of the change, and reports mouse presses
// in the picture's own pixel coordinates.

#include <QImage>
#include <QWidget>
#include <memory>

#include "Picture.h"

namespace vantrel::ui {

// A QImage of `picture` that copies its pixels at most once: the image reads the picture's own
// rows when they lie top row first on 32-bit boundaries, and is a single copy otherwise (rows
// stored bottom-up, or at odd addresses as in a BMP file's buffer).
QImage ImageOf(Bitmap24&& picture);
// A QImage of any picture: as above for a Bitmap24; 16-bit red, green, blue and alpha (RGBA64, not
// premultiplied) for a Raster, which holds every picture exactly, transparency included.
QImage ImageOf(Image&& picture);
// The same for one frame of an animation (a Raster), copied.
QImage ImageOf(const Raster& raster);

// `image` smoothly scaled down to `size` (each pixel the average of the pixels it covers; with its
// transparency, premultiplied, when it has any). Fast on
// large pictures: whole blocks are averaged first, and only a picture at most twice the size is
// left to Qt's smooth scaling.
QImage ScaledDown(const QImage& image, QSize size);
// `image` at `size` by taking the pixel nearest each one's centre: rough, but its cost is that of
// the result's pixels alone, so it stands in at once while ScaledDown works on a large picture.
QImage SampledDown(const QImage& image, QSize size);

template <typename Job>
class NewestJob;

class ImageView : public QWidget {
    Q_OBJECT
public:
    explicit ImageView(QWidget* parent = nullptr);
    ~ImageView() override;  // waits for the scaling in hand

    // Pictures up to this many pixels are scaled down for drawing at once; larger ones are drawn
    // rough (SampledDown) first and smooth once a thread of the view's own has scaled them.
    static constexpr qint64 kScaleAtOncePixels = 4'000'000;
    // True while a large picture is drawn sampled, its smooth scaling under way.
    bool DrawnSampled() const { return sampled_; }

    // Shows `picture` as the file holds it; the view takes its size (or its fitted size).
    // Pixels that are not fully opaque are drawn over a light checkerboard.
    void SetPicture(vantrel::Image&& picture);
    // The same for a picture already made into the image ImageOf gives; `size` is the picture's
    // own (an empty picture has a null image).
    void SetPicture(QImage image, QSize size);
    // Removes the picture; the view keeps its size and place and shows nothing.
    void ClearPicture();
    // Gives an empty view a white picture of its current size (a pick reads white from it).
    void FillWhiteIfEmpty();

    bool HasPicture() const { return !original_.isNull() || hasEmptyPicture_; }
    // The picture as the file holds it: what picks read, whatever the view shows.
    const QImage& Image() const { return original_; }

    // Shows `preview` (a picture of the same size) in place of the file's picture. `scaled`, when
    // given, is the preview already scaled to the view's fitted size.
    void SetPreview(QImage preview, QImage scaled = {});
    // Shows `preview`, a preview made from a reduced copy of the picture (smaller, the same
    // proportions), stretched over the view until a full-size preview or the plain picture takes
    // its place. `scaled`, when given, is it already scaled to the view's size.
    void SetRoughPreview(QImage preview, QImage scaled = {});
    void ClearPreview();
    bool ShowsPreview() const { return !preview_.isNull(); }
    // Whether the preview shown is a rough one, smaller than the picture.
    bool ShowsRoughPreview() const { return rough_ && !preview_.isNull(); }
    // What the view shows: the picture or its preview at full size, or a rough preview at its own.
    const QImage& Shown() const { return preview_.isNull() ? original_ : preview_; }

    // Fits pictures larger than `box` into it (never enlarging one); an empty box shows every
    // picture at full size. The view resizes itself.
    void SetFitBox(QSize box);
    QSize FitBox() const { return fitBox_; }
    // The size the view takes for a picture of `picture` pixels.
    QSize ViewSizeFor(QSize picture) const;

    // The scale of a view that is not fitted: screen pixels per picture pixel, one of kZoomSteps
    // (1 at start). Enlarged pictures show each pixel as a square, so that one pixel of a small
    // icon can be picked.
    static constexpr double kZoomSteps[] = {0.125, 0.25, 0.5, 1, 2, 3, 4, 6, 8, 12, 16, 24, 32};
    double Zoom() const { return kZoomSteps[zoomStep_]; }
    // One step larger (`steps` > 0) or smaller; false when the scale was at its end already.
    bool StepZoom(int steps);
    void ResetZoom();

signals:
    // A press at picture pixel (x, y).
    void Pressed(Qt::MouseButton button, int x, int y);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void TakeSize();
    void Scaled(qint64 source, QImage scaled);

    struct ScaleJob {
        QImage Source;
        QSize Size;
    };
    std::unique_ptr<NewestJob<ScaleJob>> scaler_;
    bool sampled_ = false;
    qint64 askedSource_ = 0;  // the scaling last asked of the thread, so that it is asked once
    QSize askedSize_;

    QImage original_;
    QImage preview_;
    QImage scaled_;  // Shown() at the view's size, when the view is fitted
    bool rough_ = false;  // preview_ is a rough preview
    QSize fitBox_;
    int zoomStep_ = 3;  // of kZoomSteps
    bool hasEmptyPicture_ = false;  // an empty (0 x 0) picture is a picture all the same
};

}  // namespace vantrel::ui
