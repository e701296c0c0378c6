#include "Batch.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <string_view>
#include <unordered_map>

#include <signal.h>

#include "Recolor.h"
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

// Warnings that say the same thing told once, with how often: a file with 100,000 damaged chunks
// gives one line, not 100,000. The first of each keeps its place.
std::vector<std::string> Collapsed(std::vector<std::string>&& warnings) {
    std::unordered_map<std::string_view, std::size_t> counts;
    for (const std::string& warning : warnings) ++counts[warning];
    if (counts.size() == warnings.size()) return std::move(warnings);
    std::vector<std::string> collapsed;
    for (std::string& warning : warnings) {
        const auto it = counts.find(warning);
        if (it == counts.end()) continue;  // told already
        const std::size_t times = it->second;
        counts.erase(it);
        if (times > 1) warning += " (" + std::to_string(times) + " times)";
        collapsed.push_back(std::move(warning));
    }
    return collapsed;
}

// A worker takes none of the process's signals: they go to the thread that runs the batch, where
// a program that stops on a signal can interrupt what that thread is waiting for (a write to a
// terminal or a pipe nobody reads) and end. Signals a fault raises in the worker itself still
// reach it.
void KeepSignalsAway() {
    sigset_t signals;
    sigfillset(&signals);
    for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS})
        sigdelset(&signals, fault);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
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
    // What the written file lacks: damage the reading made up for, metadata left out.
    std::vector<std::string> Warnings;
    bool Skipped = false;  // no pixel matched, and nothing is to be written
    bool Abandoned = false;  // its decoding was stopped by a cancel: the run ends before it
    std::uint64_t Matches = 0;  // pixels that matched, when the run counts them
};

struct AfterReadHook {
    std::mutex Mutex;
    std::function<void(const std::string&)> Hook;
};

// Never destroyed: a worker that outlives its run may still ask for it while the process ends.
AfterReadHook& TheAfterReadHook() {
    static AfterReadHook* const hook = new AfterReadHook;
    return *hook;
}

void CallAfterReadHook(const std::string& path) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(TheAfterReadHook().Mutex);
        hook = TheAfterReadHook().Hook;
    }
    if (hook) hook(path);
}

// Several pictures are read, recoloured, encoded and staged at once by worker threads, while the
// calling thread commits the results strictly in list order. A file that reads what an earlier one
// writes (or writes the same file) waits until that one is committed, so every file sees exactly
// what a one-at-a-time run would have left on disk before it.
//
// A full disk: files staged ahead take room that the file in hand may need, which a one-at-a-time
// run would have had. So a file whose writing failed for want of room (a full disk, a quota, the
// largest file allowed) gets a second attempt when its turn comes, alone: every later file staged
// so far is removed, work on later files is dropped, and the workers wait until it is done. Only a failure on that attempt counts,
// and it is the failure a one-at-a-time run meets. Work done ahead never makes room that a
// one-at-a-time run would not have had, so a file that fits in the run fits one at a time too.
//
// Cancelling: the entry the commit loop is on (`handled_`) is the file in hand and is finished,
// unless its picture is still being decoded or encoded a moment after the cancel (a huge picture):
// then it is abandoned and the run ends before it. The decision to take up the next one is made under the
// lock in the same step that moves `handled_` on, so workers can tell which entries will never be
// committed. Workers ahead of the file in hand read the flag between the steps of their picture
// (and while it is decoded) and drop it.
//
// Ending: once the run stops (at its end, at a failure or after a cancel) it waits only for
// temporary files being written, so as to remove them, and not for workers that are still reading
// or working on a picture nobody wants any more: a worker held up by a slow file cannot hold up
// the end of the run. Such workers finish on their own, with nothing written; they keep the
// pipeline alive through their share of it.
class Pipeline : public std::enable_shared_from_this<Pipeline> {
public:
    Pipeline(const FileList& files, const RecolorSettings& settings, const BatchOptions& options, unsigned jobs)
        : files_(files), settings_(settings), skipUnmatched_(options.SkipUnmatched),
          countMatches_(bool(options.OnCounted)), encode_(options.Encode), cancel_(options.Cancel),
          existing_(options.OutputFolder.empty() || settings.Overwrite ? StagedFile::Existing::Replace
                                                                        : StagedFile::Existing::Refuse),
          entries_(files.size()),
          window_(std::max<std::size_t>(8 * std::size_t(jobs), 2)), jobs_(jobs) {
        std::map<std::string, std::size_t> lastWriter;  // file -> last entry so far that writes it
        for (std::size_t i = 0; i < files.size(); ++i) {
            Entry& entry = entries_[i];
            entry.Output = options.OutputFolder.empty() ? OutputPath(files[i], settings.Overwrite)
                                                        : OutputPathIn(options.OutputFolder, files[i]);
            const std::string inputKey = FileKey(files[i]);
            const std::string outputKey = entry.Output == files[i] ? inputKey : FileKey(entry.Output);
            for (const std::string* key : {&inputKey, &outputKey})
                if (auto it = lastWriter.find(*key); it != lastWriter.end())
                    entry.After = std::max(entry.After.value_or(0), it->second);
            lastWriter[outputKey] = i;
        }
    }

    BatchResult Run(const BatchOptions& options) {
        // Whichever way the run ends, nothing it staged stays behind.
        struct StopAtEnd {
            Pipeline& pipeline;
            ~StopAtEnd() { pipeline.Stop(); }
        } stopAtEnd{*this};
        StartWorkers();

        BatchResult result;
        {
            std::lock_guard lock(mutex_);
            result.Cancelled = CancelsBefore(0);
        }
        for (std::size_t i = 0; i < entries_.size() && !result.Cancelled; ++i) {
            Entry& entry = entries_[i];
            if (options.OnStarting) options.OnStarting(i, files_[i]);
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return entry.Ready; });
            }
            // The worker is done with the entry: from here on only this thread touches it.
            for (bool retried = false; !entry.Abandoned; retried = true) {
                if (!entry.Failure && !entry.Skipped) entry.Failure = Attempt([&] { entry.Staged->Commit(); });
                entry.Staged.reset();
                if (!entry.Failure || retried || !IsLackOfSpace(*entry.Failure)) break;
                RetryAlone(i);
            }
            if (entry.Abandoned) {
                // A cancel came while the file in hand was still being decoded, long enough for it
                // not to be waited for: the run ends as if the cancel had come before it.
                result.Cancelled = true;
                break;
            }
            if (entry.Skipped && !entry.Failure) {
                ++result.Skipped;
                if (options.OnSkipped) options.OnSkipped(i, files_[i]);
            } else if (entry.Failure) {
                ++result.Failed;
                if (options.OnFailure) options.OnFailure(i, files_[i], *entry.Failure);
                if (!options.KeepGoing) throw *entry.Failure;  // later files are never written
            } else {
                ++result.Written;
                if (options.OnCounted) options.OnCounted(i, entry.Matches);
                if (options.OnWarning)
                    for (const std::string& warning : entry.Warnings) options.OnWarning(i, files_[i], warning);
                if (options.OnWritten) options.OnWritten(i, entry.Output);
            }
            std::lock_guard lock(mutex_);
            handled_ = i + 1;
            result.Cancelled = CancelsBefore(handled_);
            changed_.notify_all();
        }
        return result;
    }

private:
    // The outcome of reading, recolouring, encoding and staging one picture.
    struct Outcome {
        std::optional<StagedFile> Staged;
        std::optional<Error> Failure;
        std::vector<std::string> Warnings;
        bool Skipped = false;
        bool Abandoned = false;
        std::uint64_t Matches = 0;
    };

    void StartWorkers() {
        workers_.reserve(jobs_);
        for (unsigned w = 0; w < jobs_; ++w) {
            try {
                workers_.emplace_back([self = shared_from_this()] { self->Work(); });
            } catch (const std::system_error&) {
                // The system has no thread to spare: go on with the workers there are.
                if (!workers_.empty()) break;
                throw Error(msg::OutOfResources, {}, EAGAIN);
            }
        }
    }

    bool CancelRequested() const { return cancel_ && cancel_->load(std::memory_order_acquire); }

    // Whether the run stops before entry `next` because of a cancel; the lock is held. Never true
    // after the last entry: a cancel that comes too late changes nothing.
    bool CancelsBefore(std::size_t next) {
        if (next >= entries_.size()) return false;
        if (CancelRequested()) cancelled_ = true;
        return cancelled_;
    }

    // Whether work on entry `i`, taken up in `generation`, is wasted; the lock is held. It is when
    // the run has stopped, when the entry is to be done again (a later generation), and for an
    // entry beyond the file in hand once a cancel has been seen: the commit loop then stops after
    // the file in hand, since it sees `cancelled_` when it moves on.
    bool Dropped(std::size_t i, std::uint64_t generation) {
        if (stop_ || generation != generation_) return true;
        if (i > handled_ && !cancelled_ && CancelRequested()) cancelled_ = true;
        return i > handled_ && cancelled_;
    }

    // Whether a worker may take up entry next_ now; the lock is held. Workers stay a bounded
    // distance ahead of the commits, so that a slow file early in the list cannot leave a growing
    // heap of temporary files behind it. The distance is generous: a worker that waits on it
    // idles, and one slow picture (a large progressive JPEG) can take as long as several others.
    bool MayTakeNext() {
        return !paused_ && next_ < entries_.size() && next_ < handled_ + window_ && !Dropped(next_, generation_);
    }

    // Reads, recolours and encodes one picture, and puts the result in a temporary file beside its
    // target, ready to be renamed into place. The folder is opened once for both the reading and
    // the writing: whoever renames it or swaps it for a link meanwhile cannot make the picture read
    // from one folder land in another. `dropped` is asked between the steps; once it says the
    // picture is no longer wanted, the work ends with nothing. `beginWriting` is asked just before
    // the temporary file is made, and may refuse it too.
    template <typename IsDropped, typename BeginWriting>
    Outcome Prepare(std::size_t i, IsDropped&& dropped, BeginWriting&& beginWriting) {
        Outcome outcome;
        outcome.Failure = Attempt([&] {
            const std::string& path = files_[i];
            const Folder folder(path);
            CancelWatch watch(cancel_);  // one for the file's whole way, from reading to encoding
            LoadedPicture loaded = LoadPicture(folder, path, &watch, encode_.KeepUntouchedJpegBlocks);
            if (!loaded.Warning.empty())
                outcome.Warnings.push_back("read although cut short or damaged (" + loaded.Warning + ")");
            CallAfterReadHook(path);
            if (dropped()) return;
            const RecolorSettings pixels = PixelSettings(loaded.Traits.Kind, settings_, &loaded.Traits.Warnings);
            if (skipUnmatched_ || countMatches_) {
                // The matched pixels alone: a rim is only ever next to one.
                RecolorSettings matching = pixels;
                matching.SoftEdges = false;
                outcome.Matches = CountMatches(loaded.Picture, matching);
                // A fill changes every pixel that is not fully opaque, in a format that takes it.
                const bool unchanged =
                    outcome.Matches == 0 && (!pixels.Fill || CountNotOpaque(loaded.Picture) == 0);
                if (skipUnmatched_ && unchanged) {
                    outcome.Skipped = true;
                    return;
                }
            }
            EditPicture(loaded.Picture, pixels, &loaded.Traits.Warnings);
            RecolorMetadata(loaded.Traits, settings_);
            for (std::string& warning : loaded.Traits.Warnings) outcome.Warnings.push_back(std::move(warning));
            if (dropped()) return;
            EncodedPicture encoded = EncodePicture(loaded.Picture, loaded.Traits, encode_, &watch);
            for (std::string& warning : encoded.Warnings) outcome.Warnings.push_back(std::move(warning));
            outcome.Warnings = Collapsed(std::move(outcome.Warnings));
            if (!beginWriting()) return;
            outcome.Staged =
                StagedFile::Stage(folder, entries_[i].Output, encoded.Chunks(), loaded.Traits.Source, existing_);
        });
        if (outcome.Failure && outcome.Failure->SystemCode() == ECANCELED && CancelRequested()) {
            outcome.Failure.reset();
            outcome.Abandoned = true;
        }
        return outcome;
    }

    void Work() {
        KeepSignalsAway();
        const BufferReuse reuse;  // pictures of one size follow each other in most batches
        for (;;) {
            std::size_t i;
            std::uint64_t generation;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stop_ || MayTakeNext(); });
                if (stop_) return;
                i = next_++;
                generation = generation_;
                if (const auto after = entries_[i].After)
                    changed_.wait(lock, [&] { return Dropped(i, generation) || handled_ > *after; });
                if (Dropped(i, generation)) continue;
                ++working_;
            }
            bool writing = false;
            Outcome outcome = Prepare(
                i,
                [&] {
                    std::lock_guard lock(mutex_);
                    return Dropped(i, generation);
                },
                [&] {
                    // Counted, so that the run can wait for the file to be written and remove it.
                    std::lock_guard lock(mutex_);
                    writing = !Dropped(i, generation);
                    if (writing) ++writing_;
                    return writing;
                });
            std::lock_guard lock(mutex_);
            if (!stop_ && generation == generation_) {
                Entry& entry = entries_[i];
                entry.Staged = std::move(outcome.Staged);
                entry.Failure = std::move(outcome.Failure);
                entry.Warnings = std::move(outcome.Warnings);
                entry.Skipped = outcome.Skipped;
                entry.Abandoned = outcome.Abandoned;
                entry.Matches = outcome.Matches;
                entry.Ready = true;
            } else {
                outcome.Staged.reset();  // nobody waits for it any more
            }
            if (writing) --writing_;
            --working_;
            changed_.notify_all();
        }
    }

    // Entry `i`, the file in hand, failed for want of room: it is done again on this thread while
    // nothing of any later file is on the disk, being written or even held open, as in a
    // one-at-a-time run (a file that is read keeps the room of its old content taken after it is
    // replaced). Work in progress on later files is dropped at its next step, which is waited for.
    void RetryAlone(std::size_t i) {
        {
            std::unique_lock lock(mutex_);
            paused_ = true;
            ++generation_;
            changed_.wait(lock, [&] { return working_ == 0; });
            for (std::size_t j = i + 1; j < entries_.size(); ++j) {
                Entry& later = entries_[j];
                later.Ready = false;
                later.Staged.reset();
                later.Failure.reset();
                later.Warnings.clear();
                later.Skipped = false;
                later.Abandoned = false;
                later.Matches = 0;
            }
            next_ = i + 1;
        }
        Entry& entry = entries_[i];
        Outcome outcome = Prepare(i, [] { return false; }, [] { return true; });
        entry.Staged = std::move(outcome.Staged);
        entry.Failure = std::move(outcome.Failure);
        entry.Warnings = std::move(outcome.Warnings);
        entry.Skipped = outcome.Skipped;
        entry.Abandoned = outcome.Abandoned;
        entry.Matches = outcome.Matches;
        std::lock_guard lock(mutex_);
        paused_ = false;
        changed_.notify_all();
    }

    // Ends the run: no worker takes up anything more, temporary files being written are waited
    // for, and every temporary file goes. Workers still busy are left to finish on their own.
    void Stop() {
        {
            std::unique_lock lock(mutex_);
            stop_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return writing_ == 0; });
            for (Entry& entry : entries_) entry.Staged.reset();
        }
        for (std::thread& worker : workers_) worker.detach();
        workers_.clear();
    }

    const FileList files_;
    const RecolorSettings settings_;
    const bool skipUnmatched_;  // a file in which no pixel matches is not written
    const bool countMatches_;   // every picture's matches are counted
    const EncodeOptions encode_;
    const std::atomic<bool>* const cancel_;  // read only while the run has not stopped
    const StagedFile::Existing existing_;    // what becomes of a file already under an output's name
    std::vector<Entry> entries_;
    const std::size_t window_;
    const unsigned jobs_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t next_ = 0;          // the next entry a worker takes
    std::size_t handled_ = 0;       // entries before this one are committed or have failed
    std::uint64_t generation_ = 0;  // raised when work in progress is to be dropped and done again
    std::size_t working_ = 0;       // workers busy with an entry
    std::size_t writing_ = 0;       // workers writing a temporary file
    bool paused_ = false;           // no worker takes up an entry while a file is done again alone
    bool stop_ = false;
    bool cancelled_ = false;            // a cancel was seen: nothing after the file in hand is committed
    std::vector<std::thread> workers_;  // used by the calling thread only
};

}  // namespace

void SetAfterReadHookForTests(std::function<void(const std::string& path)> hook) {
    std::lock_guard lock(TheAfterReadHook().Mutex);
    TheAfterReadHook().Hook = std::move(hook);
}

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
    // Shared with the workers, which may outlive the run by the end of a step they are in.
    const auto pipeline = std::make_shared<Pipeline>(files, settings, options, jobs);
    return pipeline->Run(options);
}

}  // namespace vantrel
