#pragma once
// The picture beside the Load Files dialog's list: the file under the cursor, read and scaled down
// on a thread of its own, so that a large file never holds up the dialog. A newer selection stops
// the read in hand (through the engine's cancel watch) and drops it.

#include <QImage>
#include <QLabel>
#include <QSize>
#include <QString>
#include <atomic>
#include <memory>

#include "NewestJob.h"

namespace vantrel::ui {

class FilePreviewLabel : public QLabel {
    Q_OBJECT
public:
    explicit FilePreviewLabel(QWidget* parent = nullptr);
    // Stops the read in hand and waits for its thread before the label goes.
    ~FilePreviewLabel() override;

    // The side of the square the label takes; pictures are scaled down to fit inside its frame.
    static constexpr int kSide = 160;
    static QSize Box() { return {kSide - 4, kSide - 4}; }

    // Shows "Loading ..." until the picture of the file at `path` is read, then the picture as
    // FilePreview gives it, or nothing when the engine cannot read the file. An empty path shows
    // nothing at once.
    void Show(const QString& path);
    // Whether a file is being read at this moment (not merely asked for).
    bool Reading() const { return jobs_->Busy(); }

signals:
    // Emitted on the reading thread; the label takes it on its own.
    void Read(quint64 generation, const QImage& image);

private:
    struct Job {
        QString Path;
        quint64 Generation = 0;
    };
    void Work(const Job& job);
    void ShowRead(quint64 generation, const QImage& image);

    quint64 generation_ = 0;
    std::unique_ptr<NewestJob<Job>> jobs_;
    const std::atomic<bool>* superseded_ = nullptr;  // jobs_'s, for its thread
};

}  // namespace vantrel::ui
