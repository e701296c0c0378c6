#pragma once
// The batch run: every listed file is read, recoloured and written back in its own format.

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

#include "Error.h"
#include "Picture.h"
#include "PictureFile.h"

namespace vantrel {

// Gives the settings of a run. It may fail with the engine's Error (a colour field of the window
// that does not hold a number, say). It is only ever called on the thread that runs the batch.
using SettingsSource = std::function<RecolorSettings()>;

struct BatchOptions {
    // How pictures are written (the quality of JPEG files).
    EncodeOptions Encode;
    // Pictures worked on at once; 0 means one per processor core. Results, order of writing and
    // the failure rules are those of a one-at-a-time run whatever the number.
    unsigned Jobs = 1;
    // Carry on after a failing file instead of stopping the run there.
    bool KeepGoing = false;
    // When not empty, every output goes into this folder under its source's own file name
    // (OutputPathIn) instead of beside its source. A name already present there is then replaced
    // only when the settings say to overwrite; otherwise that file fails with `Cannot create file
    // "...". File exists`, a source in the folder included.
    std::string OutputFolder;
    // Leave a file in which no pixel matches as it is: nothing is written for it, neither a copy
    // nor a re-encoding (OnSkipped is called instead of OnWritten). With a fill (settings.Fill), a
    // file with a pixel that is not fully opaque is never left alone.
    bool SkipUnmatched = false;
    // Called for every file left alone because no pixel matched (with SkipUnmatched).
    std::function<void(std::size_t index, const std::string& path)> OnSkipped;
    // Called for every file that fails, before the run stops or goes on.
    std::function<void(std::size_t index, const std::string& path, const Error& error)> OnFailure;
    // Called, just before its OnWritten, for every file written although its output lacks
    // something of its source, once for each thing in words for the user: the file was read
    // although it is cut short or damaged ("read although cut short or damaged (<reason>)"), or
    // some of its metadata was damaged and is left out.
    std::function<void(std::size_t index, const std::string& path, const std::string& warning)> OnWarning;
    // When set, called for every file written, just before its OnWarning and OnWritten, with the
    // number of its pixels (of every frame) that matched a pair: a run that sets it counts them,
    // one more pass over each picture's pixels.
    std::function<void(std::size_t index, std::uint64_t matches)> OnCounted;
    // Called for every file once its output has been written.
    std::function<void(std::size_t index, const std::string& output)> OnWritten;
    // Called for every file the run takes up, in list order, before its result is waited for:
    // from then until its OnWritten or OnFailure it is the file in hand, file index + 1 of
    // files.size(). Files after a cancel or after a failure that stops the run are never announced.
    std::function<void(std::size_t index, const std::string& path)> OnStarting;
    // When set, a flag that any thread (or a signal handler) may raise while the run goes on; it
    // must outlive the run and is only read. Once it is true the run stops after the file in hand:
    // files written stay written, no later file is written, their temporary files are removed, and
    // RunBatch returns normally with Cancelled set. Raised before the run, it reads and writes
    // nothing (not even the settings are asked for). Raised while the last file is in hand or
    // later, it changes nothing. One exception: a file in hand whose picture is still being
    // decoded or encoded a quarter of a second after the flag went up (a huge picture, a long
    // animation) is abandoned there, without OnWritten or OnFailure, and nothing is written for
    // it: the run stops before it, last file or not.
    const std::atomic<bool>* Cancel = nullptr;
};

// A signal handler may raise the cancel flag only when storing to it takes no lock.
static_assert(std::atomic<bool>::is_always_lock_free);

struct BatchResult {
    std::size_t Written = 0;
    std::size_t Failed = 0;
    std::size_t Skipped = 0;  // left alone because no pixel matched (SkipUnmatched)
    // The run was cancelled with files of the list still to do (Written + Failed + Skipped of them
    // were done).
    bool Cancelled = false;
};

// Recolours every file of `files` in list order, duplicates included, writing each to
// OutputPath(path, settings.Overwrite) (or into the output folder) in its own format. The first failure ends the run by
// throwing it (unless KeepGoing): files before it stay written, files after it are not touched.
// Whatever the number of jobs, the run stops at the same file as a one-at-a-time run, also on a
// full disk, and it ends without waiting for pictures still being read or worked on for later
// files (only for temporary files being written, which it removes). A failure of the run itself
// (no thread to be had, no memory) is thrown as well, without OnFailure.
// All callbacks run on the calling thread, one at a time; a window that runs the batch on a thread
// of its own must pass what it shows to its own thread.
BatchResult RunBatch(const FileList& files, const SettingsSource& settingsFor, const BatchOptions& options = {});

// For tests that must act at a precise moment of a run: `hook` is called by the run with each
// listed path right after that file has been read, on the thread that read it, before anything is
// written for it. An empty function removes it. Nothing else sets it.
void SetAfterReadHookForTests(std::function<void(const std::string& path)> hook);

}  // namespace vantrel
