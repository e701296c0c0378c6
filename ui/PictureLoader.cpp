#include "PictureLoader.h"

#include <cerrno>
#include <exception>

#include "Cancel.h"
#include "Error.h"
#include "ImageView.h"
#include "PictureFile.h"

namespace vantrel::ui {

PictureLoader::PictureLoader() : jobs_([this](Job& job) { Read(job); }) {}

void PictureLoader::Read(const Job& job) {
    // A newer request stops the read in hand through the engine's cancel watch.
    const std::atomic<bool>& superseded = jobs_.Superseded();
    const QByteArray path = QByteArray::fromStdString(job.Path);
    try {
        CancelWatch watch(&superseded);
        LoadedPicture loaded = LoadPicture(Folder(job.Path), job.Path, &watch);
        if (superseded) return;
        const QSize size(loaded.Picture.Width(), loaded.Picture.Height());
        const quint64 frames = loaded.Picture.FrameCount();
        const QImage image = ImageOf(std::move(loaded.Picture));
        if (!superseded) emit Loaded(job.Generation, path, image, size, frames);
    } catch (const Error& error) {
        // The library's own explanation, when there is one, follows the message.
        std::string message = error.what();
        if (!error.Detail().empty()) message += " (" + error.Detail() + ")";
        if (!superseded && error.SystemCode() != ECANCELED)
            emit Failed(job.Generation, path, QByteArray::fromStdString(message));
    } catch (const std::bad_alloc&) {
        if (!superseded) emit Failed(job.Generation, path, QByteArray(msg::OutOfResources));
    } catch (const std::exception& other) {
        if (!superseded) emit Failed(job.Generation, path, QByteArray(other.what()));
    }
}

}  // namespace vantrel::ui
