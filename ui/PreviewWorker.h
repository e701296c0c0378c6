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
// when that is given (empty otherwise), and the number of matching pixels.
struct RenderedPreview {
    QImage Preview;
    QImage Scaled;
    quint64 Matches = 0;
};

// Makes the preview of `original` (BGR888, or RGBA64 for a picture ImageOf(Image&&) made) under `settings`, on `threads` threads; nothing once
// `abandon` says so. Fails with the engine's Error.
std::optional<RenderedPreview> RenderPreview(const QImage& original, const RecolorSettings& settings, QSize scaledSize,
                                             unsigned threads, const std::function<bool()>& abandon = {});

class PreviewWorker : public QObject {
    Q_OBJECT
public:
    PreviewWorker();
    ~PreviewWorker() override = default;  // stops the preview in hand and waits for the thread

    // The preview of `original` (BGR888) under `settings`, also scaled to `scaledSize` when that
    // is not empty. Answered with Ready or Failed carrying the same `generation`, unless a newer
    // request or Drop() came first.
    void Request(const QImage& original, const RecolorSettings& settings, QSize scaledSize, quint64 generation) {
        jobs_.Ask({original, settings, scaledSize, generation});
    }
    // Drops whatever is asked or being worked on.
    void Drop() { jobs_.Drop(); }

signals:
    // Emitted on the worker's thread; connect with a queued connection.
    void Ready(quint64 generation, const QImage& preview, const QImage& scaled, quint64 matches);
    void Failed(quint64 generation, const QString& message);

private:
    struct Job {
        QImage Original;
        RecolorSettings Settings;
        QSize ScaledSize;
        quint64 Generation = 0;
    };
    void Render(const Job& job);

    NewestJob<Job> jobs_;
};

}  // namespace vantrel::ui
