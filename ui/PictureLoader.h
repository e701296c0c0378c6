#pragma once
// Reads the pictures the window shows on a thread of its own, newest request first: a large or
// slow file never holds up the window, and a request that arrives while an older one is being read
// makes the older one stop (through the engine's cancel watch) and be dropped.

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>
#include <string>
#include <vector>

#include "Picture.h"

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
    void Request(const std::string& path, quint64 generation) { jobs_.Ask({path, generation, 0, false}); }
    // Frame `frame` (0 the first) of the animation at `path`, for stepping through its frames: taken
    // from the frames kept of the file last read when that is the same file, read anew otherwise.
    // Answered as Request is; a frame past the last is answered with the last.
    void RequestFrame(const std::string& path, std::size_t frame, quint64 generation) {
        jobs_.Ask({path, generation, frame, true});
    }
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
    };
    void Read(const Job& job);

    // The frames of the animation read last, on the loader's thread only: its first frame as the
    // view shows it, and the others as read.
    std::string keptPath_;
    QImage keptFirst_;
    std::vector<Raster> keptLater_;

    NewestJob<Job> jobs_;
};

}  // namespace vantrel::ui
