#pragma once
// Makes previews of large pictures on a thread of its own, newest request first: a request that
// arrives while an older one is being worked on makes the older one stop and be dropped, so the
// window never waits and never shows a stale preview after a newer one.

#include <QImage>
#include <QObject>
#include <functional>
#include <optional>

#include "NewestJob.h"
#include "Picture.h"

namespace vantrel::ui {

// A preview as the view shows it: the picture recoloured, also scaled down to the view's size
// when that is given (empty otherwise), the number of matching pixels, and with soft edges the
// number of rim pixels changed besides.
struct RenderedPreview {
    QImage Preview;
    QImage Scaled;
    quint64 Matches = 0;
    quint64 Edges = 0;
};

// Makes the preview of `original` (BGR888, or RGBA64 for a picture ImageOf(Image&&) made) under `settings`, on `threads` threads; nothing once
// `abandon` says so. Fails with the engine's Error.
std::optional<RenderedPreview> RenderPreview(const QImage& original, const RecolorSettings& settings, QSize scaledSize,
                                             unsigned threads, const std::function<bool()>& abandon = {});

// The size of the reduced copy a rough preview of a `picture`-sized picture is made from: the
// picture's proportions, at most `maxPixels` pixels, never larger than the picture.
QSize RoughSize(QSize picture, qint64 maxPixels);

// A copy of `original` (as RenderPreview takes it) reduced to at most `maxPixels` pixels with its
// proportions, in the same format, to make rough previews from. Fails with the engine's Error.
QImage ReducedCopy(const QImage& original, qint64 maxPixels);

class PreviewWorker : public QObject {
    Q_OBJECT
public:
    PreviewWorker();
    ~PreviewWorker() override = default;  // stops the preview in hand and waits for the thread

    // The preview of `original` (BGR888) under `settings`, also scaled to `scaledSize` when that
    // is not empty. Answered with Ready or Failed carrying the same `generation`, unless a newer
    // request or Drop() came first.
    void Request(const QImage& original, const RecolorSettings& settings, QSize scaledSize, quint64 generation) {
        jobs_.Ask({original, settings, scaledSize, generation, 0});
    }
    // A rough preview, quick enough to follow the tolerance bar as it is dragged: made from a copy
    // of `original` reduced to at most `maxPixels` pixels (made here once per picture and kept
    // until another picture is asked for), scaled to `viewSize` when the view is smaller than the
    // copy. Answered with Ready (its `rough` set, the count that of the copy's pixels) or Failed;
    // a rough preview in hand is finished and answered even once a newer request has come.
    void RequestRough(const QImage& original, const RecolorSettings& settings, QSize viewSize, qint64 maxPixels,
                      quint64 generation) {
        jobs_.Ask({original, settings, viewSize, generation, maxPixels});
    }
    // Drops whatever is asked or being worked on.
    void Drop() { jobs_.Drop(); }

signals:
    // Emitted on the worker's thread; connect with a queued connection. `rough`: a rough preview.
    void Ready(quint64 generation, const QImage& preview, const QImage& scaled, quint64 matches, quint64 edges,
               bool rough);
    void Failed(quint64 generation, const QString& message);

private:
    struct Job {
        QImage Original;
        RecolorSettings Settings;
        QSize ScaledSize;
        quint64 Generation = 0;
        qint64 RoughPixels = 0;  // a rough preview from a copy of at most this many pixels; 0: full size
    };
    void Render(const Job& job);
    const QImage& Reduced(const Job& job);

    // The reduced copy of the picture last asked for roughly, and that picture's cache key; only
    // the worker's thread touches them.
    QImage reduced_;
    qint64 reducedKey_ = 0;
    NewestJob<Job> jobs_;  // last: its thread starts once everything above exists
};

}  // namespace vantrel::ui
