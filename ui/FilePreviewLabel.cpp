#include "FilePreviewLabel.h"

#include <exception>

#include "Cancel.h"
#include "Dialogs.h"

namespace vantrel::ui {

FilePreviewLabel::FilePreviewLabel(QWidget* parent)
    : QLabel(parent), jobs_(std::make_unique<NewestJob<Job>>([this](Job& job) { Work(job); })) {
    setObjectName("PicturePreview");
    setFixedSize(kSide, kSide);
    setAlignment(Qt::AlignCenter);
    setFrameShape(QFrame::StyledPanel);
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
    const std::atomic<bool>& superseded = jobs_->Superseded();
    try {
        CancelWatch watch(&superseded);
        QImage image = FilePreview(job.Path, Box(), &watch);
        if (!superseded) emit Read(job.Generation, image);
    } catch (const std::exception&) {
        // FilePreview answers a failure with nothing; whatever else goes wrong shows nothing too.
        if (!superseded) emit Read(job.Generation, QImage());
    }
}

void FilePreviewLabel::ShowRead(quint64 generation, const QImage& image) {
    if (generation != generation_) return;
    clear();
    if (!image.isNull()) setPixmap(QPixmap::fromImage(image));
}

}  // namespace vantrel::ui
