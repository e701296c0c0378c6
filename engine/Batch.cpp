#include "Batch.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "EditBitmap.h"
#include "FileIo.h"
#include "Memory.h"
#include "Paths.h"
#include "PictureFile.h"

namespace vantrel {

namespace {

// Runs `work`, turning whatever it throws into the engine's Error.
template <typename Work>
std::optional<Error> Attempt(Work&& work) {
    try {
        work();
        return std::nullopt;
    } catch (const Error& error) {
        return error;
    } catch (const std::bad_alloc&) {
        try {
            ThrowSystemError(ENOMEM);
        } catch (const Error& error) {
            return error;
        }
    } catch (const std::exception& other) {
        return Error(other.what());
    }
    return std::nullopt;
}

// The file a path stands for, as far as telling two paths apart needs: absolute, with "." and ".."
// folded and the symbolic links of its existing part followed.
std::string FileKey(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path key = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
    return ec ? FullPath(path) : key.string();
}

// One listed file on its way through the run.
struct Entry {
    std::string Output;
    // The last earlier entry whose output this one reads or also writes; it must have been
    // committed before this entry starts.
    std::optional<std::size_t> After;
    bool Ready = false;
    std::optional<StagedFile> Staged;
    std::optional<Error> Failure;
    std::vector<std::string> Warnings;  // what of the source the written file goes without
};

// Reads, recolours and encodes one picture, and puts the result in a temporary file beside its
// target, ready to be renamed into place. The folder is opened once for both the reading and the
// writing: whoever renames it or swaps it for a link meanwhile cannot make the picture read from
// one folder land in another. Gives up between the steps, with nothing, as soon as `dropped` says
// the picture is no longer wanted.
template <typename Dropped>
std::optional<StagedFile> Prepare(const std::string& path, const std::string& output, const RecolorSettings& settings,
                                  std::vector<std::string>& warnings, Dropped&& dropped) {
    const Folder folder(path);
    LoadedPicture loaded = LoadPicture(folder, path);
    if (dropped()) return std::nullopt;
    EditBitmap(loaded.Picture, settings);
    RecolorMetadata(loaded.Traits, settings);
    warnings = std::move(loaded.Traits.Warnings);
    if (dropped()) return std::nullopt;
    const EncodedPicture encoded = EncodePicture(loaded.Picture, loaded.Traits);
    if (dropped()) return std::nullopt;
    return StagedFile::Stage(folder, output, encoded.Chunks(), loaded.Traits.Source);
}

// Several pictures are read, recoloured, encoded and staged at once by worker threads, while the
// calling thread commits the results strictly in list order. A file that reads what an earlier one
// writes (or writes the same file) waits until that one is committed, so every file sees exactly
// what a one-at-a-time run would have left on disk before it.
//
// Cancelling: the entry the commit loop is on (`handled_`) is the file in hand and is always
// finished; the decision to take up the next one is made under the lock in the same step that
// moves `handled_` on, so workers can tell which entries will never be committed. The commit loop
// is only ever blocked on the file in hand, so a raised flag needs no wake-up there; workers ahead
// of it read the flag between the steps of their picture and drop it, so after the file in hand
// the run waits at most for one step (a read, the pass or an encoding) of pictures that were
// taken up after it. Workers idle on the lock are woken by the next commit.
class Pipeline {
public:
    Pipeline(const FileList& files, const RecolorSettings& settings, const BatchOptions& options, unsigned jobs)
        : files_(files), settings_(settings), options_(options), entries_(files.size()),
          window_(std::max<std::size_t>(8 * std::size_t(jobs), 2)) {
        std::map<std::string, std::size_t> lastWriter;  // file -> last entry so far that writes it
        for (std::size_t i = 0; i < files.size(); ++i) {
            Entry& entry = entries_[i];
            entry.Output = OutputPath(files[i], settings.Overwrite);
            const std::string inputKey = FileKey(files[i]);
            const std::string outputKey = entry.Output == files[i] ? inputKey : FileKey(entry.Output);
            for (const std::string* key : {&inputKey, &outputKey})
                if (auto it = lastWriter.find(*key); it != lastWriter.end())
                    entry.After = std::max(entry.After.value_or(0), it->second);
            lastWriter[outputKey] = i;
        }
        workers_.reserve(jobs);
        for (unsigned w = 0; w < jobs; ++w) {
            try {
                workers_.emplace_back([this] { Work(); });
            } catch (const std::system_error&) {
                // The system has no thread to spare: go on with the workers there are.
                if (!workers_.empty()) break;
                throw Error(msg::OutOfResources);
            }
        }
    }

    ~Pipeline() { Stop(); }

    BatchResult Run() {
        BatchResult result;
        {
            std::lock_guard lock(mutex_);
            result.Cancelled = CancelsBefore(0);
        }
        for (std::size_t i = 0; i < entries_.size() && !result.Cancelled; ++i) {
            Entry& entry = entries_[i];
            if (options_.OnStarting) options_.OnStarting(i, files_[i]);
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return entry.Ready; });
            }
            if (!entry.Failure) entry.Failure = Attempt([&] { entry.Staged->Commit(); });
            entry.Staged.reset();
            if (entry.Failure) {
                ++result.Failed;
                if (options_.OnFailure) options_.OnFailure(i, files_[i], *entry.Failure);
                if (!options_.KeepGoing) {
                    Stop();  // later files are never written; their temporary files go
                    throw *entry.Failure;
                }
            } else {
                ++result.Written;
                if (options_.OnWarning)
                    for (const std::string& warning : entry.Warnings) options_.OnWarning(i, files_[i], warning);
                if (options_.OnWritten) options_.OnWritten(i, entry.Output);
            }
            std::lock_guard lock(mutex_);
            handled_ = i + 1;
            result.Cancelled = CancelsBefore(handled_);
            changed_.notify_all();
        }
        Stop();
        // Work staged ahead of a cancel goes now, before the caller hears of the end.
        for (Entry& entry : entries_) entry.Staged.reset();
        return result;
    }

private:
    bool CancelRequested() const { return options_.Cancel && options_.Cancel->load(std::memory_order_acquire); }

    // Whether the run stops before entry `next` because of a cancel; the lock is held. Never true
    // after the last entry: a cancel that comes too late changes nothing.
    bool CancelsBefore(std::size_t next) {
        if (next >= entries_.size()) return false;
        if (CancelRequested()) cancelled_ = true;
        if (cancelled_) stop_ = true;
        return cancelled_;
    }

    // Whether entry `i` will never be committed, so that work on it is wasted; the lock is held.
    // An entry beyond the file in hand is dropped as soon as the flag is seen: the commit loop then
    // stops after the file in hand, since it sees `cancelled_` when it moves on.
    bool Dropped(std::size_t i) {
        if (stop_) return true;
        if (i > handled_ && !cancelled_ && CancelRequested()) cancelled_ = true;
        return i > handled_ && cancelled_;
    }

    void Work() {
        const BufferReuse reuse;  // pictures of one size follow each other in most batches
        for (;;) {
            std::size_t i;
            {
                std::unique_lock lock(mutex_);
                // Stay a bounded distance ahead of the commits, so that a slow file early in the
                // list cannot leave a growing heap of temporary files behind it. The distance is
                // generous: a worker that waits on it idles, and one slow picture (a large
                // progressive JPEG) can take as long as several others.
                changed_.wait(lock, [&] {
                    return next_ >= entries_.size() || Dropped(next_) || next_ < handled_ + window_;
                });
                if (next_ >= entries_.size() || Dropped(next_)) return;
                i = next_++;
                if (const auto after = entries_[i].After)
                    changed_.wait(lock, [&] { return Dropped(i) || handled_ > *after; });
                if (Dropped(i)) return;
            }
            std::optional<StagedFile> staged;
            std::vector<std::string> warnings;
            bool dropped = false;
            std::optional<Error> failure = Attempt([&] {
                staged = Prepare(files_[i], entries_[i].Output, settings_, warnings, [&] {
                    std::lock_guard lock(mutex_);
                    return Dropped(i);
                });
                dropped = !staged;
            });
            if (dropped) return;  // nobody waits for this entry; later ones are dropped as well
            std::lock_guard lock(mutex_);
            entries_[i].Staged = std::move(staged);
            entries_[i].Failure = std::move(failure);
            entries_[i].Warnings = std::move(warnings);
            entries_[i].Ready = true;
            changed_.notify_all();
        }
    }

    void Stop() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
            changed_.notify_all();
        }
        for (std::thread& worker : workers_)
            if (worker.joinable()) worker.join();
    }

    const FileList& files_;
    const RecolorSettings settings_;
    const BatchOptions& options_;
    std::vector<Entry> entries_;
    const std::size_t window_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t next_ = 0;     // the next entry a worker takes
    std::size_t handled_ = 0;  // entries before this one are committed or have failed
    bool stop_ = false;
    bool cancelled_ = false;  // a cancel was seen: nothing after the file in hand is committed
    std::vector<std::thread> workers_;  // last: stopped and joined before the entries go
};

}  // namespace

BatchResult RunBatch(const FileList& files, const SettingsSource& settingsFor, const BatchOptions& options) {
    if (files.empty()) return {};
    if (options.Cancel && options.Cancel->load(std::memory_order_acquire)) return {.Cancelled = true};

    // Nothing can change the settings during a run, so they are taken once, here on the calling
    // thread. A failure to obtain them belongs to the first file: it shows after that file has been
    // read (a read failure of the first file comes first) and before anything is written.
    RecolorSettings settings;
    if (std::optional<Error> settingsError = Attempt([&] { settings = settingsFor(); })) {
        if (options.OnStarting) options.OnStarting(0, files.front());
        std::optional<Error> failure = Attempt([&] { LoadPicture(files.front()); });
        if (!failure) failure = settingsError;
        if (options.OnFailure) options.OnFailure(0, files.front(), *failure);
        throw *failure;
    }

    ProcessUmask();  // read here, before any worker exists, and never changed

    unsigned jobs = options.Jobs != 0 ? options.Jobs : std::max(1u, std::thread::hardware_concurrency());
    jobs = unsigned(std::min<std::size_t>(jobs, files.size()));
    Pipeline pipeline(files, settings, options, jobs);
    return pipeline.Run();
}

}  // namespace vantrel
