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
    void Request(const std::string& path, quint64 generation) { jobs_.Ask({path, generation}); }
    // Drops whatever is asked or being read.
    void Drop() { jobs_.Drop(); }
    // Whether a file is being read at this moment (not merely asked for).
    bool Busy() const { return jobs_.Busy(); }

signals:
    // Emitted on the loader's thread; connect with a queued connection. `path` is the request's,
    // byte for byte; `size` the picture's own (an empty picture has a null image).
    void Loaded(quint64 generation, const QByteArray& path, const QImage& image, QSize size, quint64 frames);
    // The engine's message for a file it cannot read, with the library's explanation in brackets
    // when there is one, byte for byte.
    void Failed(quint64 generation, const QByteArray& path, const QByteArray& message);

private:
    struct Job {
        std::string Path;
        quint64 Generation = 0;
    };
    void Read(const Job& job);

    NewestJob<Job> jobs_;
};

}  // namespace vantrel::ui
