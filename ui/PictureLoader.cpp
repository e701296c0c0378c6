#include "PictureLoader.h"

#include <exception>

#include "Cancel.h"
#include "Error.h"
#include "ImageView.h"
#include "PictureFile.h"

namespace vantrel::ui {

PictureLoader::PictureLoader() : thread_([this] { Work(); }) {}

PictureLoader::~PictureLoader() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        pending_.reset();
    }
    latest_ = ~quint64(0);
    cancel_ = true;
    wake_.notify_all();
    thread_.join();
}

void PictureLoader::Request(const std::string& path, quint64 generation) {
    {
        std::lock_guard lock(mutex_);
        pending_ = Job{path, generation};
        latest_ = generation;
        cancel_ = true;  // the read in hand, if any, is no longer wanted
    }
    wake_.notify_all();
}

void PictureLoader::Drop() {
    std::lock_guard lock(mutex_);
    pending_.reset();
    latest_ = latest_ + 1;
    cancel_ = true;
}

void PictureLoader::Work() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stop_ || pending_; });
            if (stop_) return;
            job = std::move(*pending_);
            pending_.reset();
            cancel_ = false;  // under the lock: a newer request raises it again after this
            busy_ = true;
        }
        struct NotBusy {
            std::atomic<bool>& busy;
            ~NotBusy() { busy = false; }
        } notBusy{busy_};
        const QByteArray path = QByteArray::fromStdString(job.Path);
        try {
            CancelWatch watch(&cancel_);
            LoadedPicture loaded = LoadPicture(Folder(job.Path), job.Path, &watch);
            if (latest_ != job.Generation) continue;
            const QSize size(loaded.Picture.Width(), loaded.Picture.Height());
            const quint64 frames = loaded.Picture.FrameCount();
            const QImage image = ImageOf(std::move(loaded.Picture));
            if (latest_ == job.Generation) emit Loaded(job.Generation, path, image, size, frames);
        } catch (const Error& error) {
            // The library's own explanation, when there is one, follows the message.
            std::string message = error.what();
            if (!error.Detail().empty()) message += " (" + error.Detail() + ")";
            if (latest_ == job.Generation && error.SystemCode() != ECANCELED)
                emit Failed(job.Generation, path, QByteArray::fromStdString(message));
        } catch (const std::bad_alloc&) {
            if (latest_ == job.Generation) emit Failed(job.Generation, path, QByteArray(msg::OutOfResources));
        } catch (const std::exception& other) {
            if (latest_ == job.Generation) emit Failed(job.Generation, path, QByteArray(other.what()));
        }
    }
}

}  // namespace vantrel::ui
