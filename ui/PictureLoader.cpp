/*
 * Reads each asked-for job on the loader's thread and answers it with Loaded or Failed. A job
 * either reads its file anew or reuses the frames of the animation read last. A drawing is drawn
 * to fit the job's box, and the picture read is stored with its generation under a mutex so that
 * the window's thread can fetch it through Drawing(). Every answer is held back once a newer job
 * has superseded the one in hand.
 */
#include "PictureLoader.h"

#include <cerrno>
#include <algorithm>
#include <exception>

#include "Cancel.h"
#include "Drawing.h"
#include "Error.h"
#include "ImageView.h"
#include "PictureFile.h"

namespace vantrel::ui {

// The job queue calls Read with each job it runs.
PictureLoader::PictureLoader() : jobs_([this](Job& job) { Read(job); }) {}

std::shared_ptr<const LoadedPicture> PictureLoader::Drawing(quint64 generation) const {
    std::lock_guard lock(drawingMutex_);
    // A generation other than the one stored gets null, so an older request never receives a newer
    // drawing.
    return generation == drawingGeneration_ ? drawing_ : nullptr;
}

void PictureLoader::Read(const Job& job) {
    // A newer request stops the read in hand through the engine's cancel watch.
    const std::atomic<bool>& superseded = jobs_.Superseded();
    const QByteArray path = QByteArray::fromStdString(job.Path);
    try {
        // Reuse needs a RequestFrame job for the kept path; keptPath_ is set only for an animation
        // with later frames.
        if (!job.KeptWillDo || job.Path != keptPath_) {
            CancelWatch watch(&superseded);
            LoadedPicture loaded = LoadPicture(Folder(job.Path), job.Path, &watch);
            if (superseded) return;
            // Cleared only after a new read succeeds; a drawing or single picture then leaves no
            // old frames to reuse.
            keptPath_.clear();
            keptFirst_ = QImage();
            keptLater_.clear();
            if (IsDrawing(loaded.Traits.Kind)) {
                auto drawing = std::make_shared<LoadedPicture>(std::move(loaded));
                // Drawn from a copy, so the shared picture stays intact for Drawing().
                QImage drawn = ViewImageOf(LoadedPicture(*drawing), job.DrawingBox);
                {
                    std::lock_guard lock(drawingMutex_);
                    drawingGeneration_ = job.Generation;
                    drawing_ = std::move(drawing);
                }
                if (!superseded) emit Loaded(job.Generation, path, drawn, drawn.size(), 1, 0);
                return;
            }
            std::vector<Raster> later = std::move(loaded.Picture.LaterFrames);
            loaded.Picture.LaterFrames.clear();
            const QSize size(loaded.Picture.Width(), loaded.Picture.Height());
            QImage first = ImageOf(std::move(loaded.Picture));
            if (later.empty()) {
                if (!superseded) emit Loaded(job.Generation, path, first, size, 1, 0);
                return;
            }
            keptPath_ = job.Path;
            keptFirst_ = std::move(first);
            keptLater_ = std::move(later);
        }
        const std::size_t frames = 1 + keptLater_.size();
        // A frame past the end becomes the last: Frame 7 with 3 frames shows frame 2.
        const std::size_t frame = std::min(job.Frame, frames - 1);
        if (frame == 0) {
            // An animation's first frame is never empty: the image's size is the picture's.
            if (!superseded) emit Loaded(job.Generation, path, keptFirst_, keptFirst_.size(), frames, 0);
            return;
        }
        const Raster& shown = keptLater_[frame - 1];
        const QImage image = ImageOf(shown);
        if (!superseded)
            emit Loaded(job.Generation, path, image, QSize(shown.Width(), shown.Height()), frames, frame);
    } catch (const Error& error) {
        // The library's own explanation, when there is one, follows the message.
        std::string message = error.what();
        if (!error.Detail().empty()) message += " (" + error.Detail() + ")";
        // ECANCELED comes from the cancel watch stopping the read, which is not a failure to
        // report.
        if (!superseded && error.SystemCode() != ECANCELED)
            emit Failed(job.Generation, path, QByteArray::fromStdString(message));
    } catch (const std::bad_alloc&) {
        if (!superseded) emit Failed(job.Generation, path, QByteArray(msg::OutOfResources));
    } catch (const std::exception& other) {
        if (!superseded) emit Failed(job.Generation, path, QByteArray(other.what()));
    }
}

}  // namespace vantrel::ui
