#pragma once
// Reads the pictures the window shows on a thread of its own, newest request first: a large or
// slow file never holds up the window, and a request that arrives while an older one is being read
// makes the older one stop (through the engine's cancel watch) and be dropped.

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Picture.h"
#include "PictureFile.h"

#include "NewestJob.h"

namespace vantrel::ui {

class PictureLoader : public QObject {
    Q_OBJECT
public:
    PictureLoader();
    ~PictureLoader() override = default;  // stops the read in hand and waits for the thread

    // Reads the file at `path` (as the engine's LoadPicture does) and turns it into the image the
    // view shows. Answered with Loaded or Failed carrying the same `generation`, unless a newer
    // request or Drop() came first.
    // A drawing (SVG) is drawn to fit `drawingBox` (its own size when the box is empty), and the
    // picture read is kept for Drawing().
    void Request(const std::string& path, quint64 generation, QSize drawingBox = {}) {
        jobs_.Ask({path, generation, 0, false, drawingBox});
    }
    // Frame `frame` (0 the first) of the animation at `path`, for stepping through its frames: taken
    // from the frames kept of the file last read when that is the same file, read anew otherwise.
    // Answered as Request is; a frame past the last is answered with the last.
    void RequestFrame(const std::string& path, std::size_t frame, quint64 generation) {
        jobs_.Ask({path, generation, frame, true, {}});
    }
    // The picture of the drawing answered with Loaded for `generation`: its colour values and
    // source, which the preview recolours; null when that answer was not a drawing.
    std::shared_ptr<const LoadedPicture> Drawing(quint64 generation) const;
    // Drops whatever is asked or being read.
    void Drop() { jobs_.Drop(); }
    // Whether a file is being read at this moment (not merely asked for).
    bool Busy() const { return jobs_.Busy(); }

signals:
    // Emitted on the loader's thread; connect with a queued connection. `path` is the request's,
    // byte for byte; `size` the picture's own (an empty picture has a null image).
    // `frame` is the frame shown of `frames`; a frame after the first of a GIF file is its own
    // rectangle as the file stores it.
    void Loaded(quint64 generation, const QByteArray& path, const QImage& image, QSize size, quint64 frames,
                quint64 frame);
    // The engine's message for a file it cannot read, with the library's explanation in brackets
    // when there is one, byte for byte.
    void Failed(quint64 generation, const QByteArray& path, const QByteArray& message);

private:
    struct Job {
        std::string Path;
        quint64 Generation = 0;
        std::size_t Frame = 0;
        bool KeptWillDo = false;  // frames kept of an earlier read of the same file will do
        QSize DrawingBox;
    };
    void Read(const Job& job);

    // The frames of the animation read last, on the loader's thread only: its first frame as the
    // view shows it, and the others as read.
    std::string keptPath_;
    QImage keptFirst_;
    std::vector<Raster> keptLater_;

    // The drawing last read and the request it answered, for the window's thread.
    mutable std::mutex drawingMutex_;
    quint64 drawingGeneration_ = 0;
    std::shared_ptr<const LoadedPicture> drawing_;

    NewestJob<Job> jobs_;
};

}  // namespace vantrel::ui
