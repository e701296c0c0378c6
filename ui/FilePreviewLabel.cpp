#include "FilePreviewLabel.h"

#include <atomic>

#include "Cancel.h"
#include "Dialogs.h"

namespace vantrel::ui {

FilePreviewLabel::FilePreviewLabel(QWidget* parent)
    : QLabel(parent), jobs_(std::make_unique<NewestJob<Job>>([this](Job& job) { Work(job); })) {
    setObjectName("PicturePreview");
    setFixedSize(kSide, kSide);
    setAlignment(Qt::AlignCenter);
    setFrameShape(QFrame::StyledPanel);
    // Read by the thread from its first job on, and still there while the destructor waits for it
    // (jobs_ is null by then).
    superseded_ = &jobs_->Superseded();
    connect(this, &FilePreviewLabel::Read, this, &FilePreviewLabel::ShowRead, Qt::QueuedConnection);
}

FilePreviewLabel::~FilePreviewLabel() {
    // The thread ends here, while everything it uses still exists.
    jobs_.reset();
}

void FilePreviewLabel::Show(const QString& path) {
    ++generation_;
    clear();
    if (path.isEmpty()) {
        jobs_->Drop();
        return;
    }
    setText(QStringLiteral("Loading ..."));
    jobs_->Ask({path, generation_});
}

void FilePreviewLabel::Work(const Job& job) {
    // Nothing thrown here may leave the thread: a picture that cannot be had shows nothing.
    const std::atomic<bool>& superseded = *superseded_;
    QImage image;
    try {
        CancelWatch watch(&superseded);
        image = FilePreview(job.Path, Box(), &watch);
    } catch (...) {
        image = QImage();
    }
    if (superseded) return;
    try {
        emit Read(job.Generation, image);
    } catch (...) {
        // No memory left to send it: the label goes on saying "Loading ..." until the next file.
    }
}

void FilePreviewLabel::ShowRead(quint64 generation, const QImage& image) {
    if (generation != generation_) return;
    clear();
    if (!image.isNull()) setPixmap(QPixmap::fromImage(image));
}

}  // namespace vantrel::ui
