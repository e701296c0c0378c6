/*
 * Counts pixel matches file by file on a background thread. Request hands a list and its settings
 * to the NewestJob, whose thread runs Work. Work gets each picture through Picture, which first
 * asks the PictureCache and otherwise decodes the file under a cancel watch, and it emits Counted
 * or Failed for each file, then Finished. reading_, guarded by its mutex, and the stopReading_
 * flag are shared between the caller's thread (Request, Drop) and the worker, so a decode is
 * stopped only when the newer list no longer holds its file.
 */
#include "MatchCounter.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "Cancel.h"
#include "Error.h"
#include "PictureFile.h"
#include "Recolor.h"

namespace vantrel::ui {

std::optional<PictureCache::Stamp> PictureCache::StampOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // Nanoseconds since the epoch: 5 s and 250 ns give 5'000'000'250, so a rewrite within the same
    // second still changes the stamp.
    return Stamp{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::uint64_t(st.st_size),
                 std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::size_t PictureCache::BytesOf(const Image& picture) {
    std::size_t bytes = 0;
    // When the first frame is not a Bitmap24 it is taken to be a Raster; only pixel bytes are
    // counted.
    if (const Bitmap24* bitmap = picture.AsBitmap())
        bytes = bitmap->Rows().size();
    else
        bytes = picture.AsRaster()->Bytes().size();
    for (const Raster& frame : picture.LaterFrames) bytes += frame.Bytes().size();
    return bytes;
}

std::shared_ptr<const Image> PictureCache::Find(const std::string& path, const Stamp& stamp) {
    const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.Path == path; });
    if (found == entries_.end()) return nullptr;
    if (found->Taken != stamp) {
        // The file has changed since: what was read of it is of no use any more.
        held_ -= found->Bytes;
        entries_.erase(found);
        return nullptr;
    }
    // splice moves the entry to the front, marking it most recently used, without copying it.
    entries_.splice(entries_.begin(), entries_, found);
    return found->Picture;
}

void PictureCache::Keep(const std::string& path, const Stamp& stamp, std::shared_ptr<const Image> picture) {
    const std::size_t bytes = BytesOf(*picture);
    // A picture larger than the whole budget would evict everything and still not fit, so it is
    // not kept.
    if (bytes > budget_) return;
    const auto old = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.Path == path; });
    if (old != entries_.end()) {
        held_ -= old->Bytes;
        entries_.erase(old);
    }
    // Evicts from the back, least recently used first. With a 256 MiB budget, 200 MiB held and a
    // 100 MiB picture, entries go until at most 156 MiB remains.
    while (!entries_.empty() && held_ + bytes > budget_) {
        held_ -= entries_.back().Bytes;
        entries_.pop_back();
    }
    entries_.push_front({path, stamp, std::move(picture), bytes});
    held_ += bytes;
}

MatchCounter::MatchCounter(std::size_t cacheBudget) : cache_(cacheBudget), jobs_([this](Job& job) { Work(job); }) {}

MatchCounter::~MatchCounter() {
    // The work in hand learns it is superseded, and the decode in hand stops; the thread ends
    // with jobs_.
    jobs_.Drop();
    // Raised after the drop so that the decode in hand stops. jobs_, the last member, is destroyed
    // first, and its destructor joins the thread while cache_ and the reading state still exist.
    stopReading_ = true;
}

void MatchCounter::Request(std::vector<std::string> paths, const RecolorSettings& settings, quint64 generation) {
    {
        // The picture being read goes on when the new list still wants it: only the count is redone.
        std::lock_guard lock(readingMutex_);
        // The lock keeps the thread from starting or ending a read while reading_ is compared with
        // the new list.
        if (!reading_.empty() && std::find(paths.begin(), paths.end(), reading_) == paths.end()) stopReading_ = true;
    }
    jobs_.Ask({std::move(paths), settings, generation});
}

void MatchCounter::Drop() {
    jobs_.Drop();
    stopReading_ = true;
}

std::shared_ptr<const Image> MatchCounter::Picture(const std::string& path) {
    const std::optional<PictureCache::Stamp> stamp = PictureCache::StampOf(path);
    // A file that cannot be stat'ed is neither looked up nor kept, only decoded.
    if (stamp)
        if (std::shared_ptr<const Image> kept = cache_.Find(path, *stamp)) return kept;
    {
        std::lock_guard lock(readingMutex_);
        reading_ = path;
        stopReading_ = false;
    }
    // A drop that came just before is not missed.
    if (jobs_.Superseded()) stopReading_ = true;
    // Clears reading_ however the decode ends, exceptions included, so a later Request does not
    // stop a read that is no longer running.
    struct Done {
        MatchCounter& counter;
        ~Done() {
            std::lock_guard lock(counter.readingMutex_);
            counter.reading_.clear();
        }
    } done{*this};
    CancelWatch watch(&stopReading_);
    auto picture = std::make_shared<const Image>(LoadPicture(Folder(path), path, &watch).Picture);
    if (stamp) cache_.Keep(path, *stamp, picture);
    return picture;
}

void MatchCounter::Work(const Job& job) {
    // Counting is background work: the window's own reading and preview go first.
    static thread_local const bool lowered = ::setpriority(PRIO_PROCESS, ::gettid(), 10) == 0;
    (void)lowered;
    const std::atomic<bool>& newer = jobs_.Superseded();
    for (std::size_t i = 0; i < job.Paths.size(); ++i) {
        if (newer) return;
        const std::string& path = job.Paths[i];
        const QByteArray name = QByteArray::fromStdString(path);
        try {
            const std::shared_ptr<const Image> picture = Picture(path);
            // The products are taken in 64 bits: the 4.9 billion pixels of a 70000 x 70000 picture
            // would overflow 32.
            quint64 pixels = quint64(picture->Width()) * quint64(picture->Height());
            for (const Raster& frame : picture->LaterFrames) pixels += quint64(frame.Width()) * quint64(frame.Height());
            // What the file's format takes of the settings (a GIF file keeps its pixels).
            const std::uint64_t matches = CountMatches(*picture, PixelSettings(PictureKindOf(path), job.Settings));
            if (!newer) emit Counted(job.Generation, i, name, matches, pixels);
        } catch (const Error& error) {
            // A cancelled decode ends the job without Failed or Finished; a newer request or a
            // drop decides what is answered next.
            if (error.SystemCode() == ECANCELED && (stopReading_ || newer)) return;
            std::string message = error.what();
            if (!error.Detail().empty()) message += " (" + error.Detail() + ")";
            if (!newer) emit Failed(job.Generation, i, name, QByteArray::fromStdString(message));
        } catch (const std::bad_alloc&) {
            if (!newer) emit Failed(job.Generation, i, name, QByteArray(msg::OutOfResources));
        } catch (const std::exception& other) {
            if (!newer) emit Failed(job.Generation, i, name, QByteArray(other.what()));
        }
    }
    if (!newer) emit Finished(job.Generation);
}

}  // namespace vantrel::ui
