#pragma once
// The batch run: every listed file is read, recoloured and written back in its own format.

#include <cstddef>
#include <functional>
#include <string>

#include "Error.h"
#include "Picture.h"

namespace vantrel {

// Gives the settings of a run. It may fail with the engine's Error (a colour field of the window
// that does not hold a number, say). It is only ever called on the thread that runs the batch.
using SettingsSource = std::function<RecolorSettings()>;

struct BatchOptions {
    // Pictures worked on at once; 0 means one per processor core. Results, order of writing and
    // the failure rules are those of a one-at-a-time run whatever the number.
    unsigned Jobs = 1;
    // Carry on after a failing file instead of stopping the run there.
    bool KeepGoing = false;
    // Called for every file that fails, before the run stops or goes on.
    std::function<void(std::size_t index, const std::string& path, const Error& error)> OnFailure;
    // Called for every file once its output has been written.
    std::function<void(std::size_t index, const std::string& output)> OnWritten;
};

struct BatchResult {
    std::size_t Written = 0;
    std::size_t Failed = 0;
};

// Recolours every file of `files` in list order, duplicates included, writing each to
// OutputPath(path, settings.Overwrite) in its own format. The first failure ends the run by
// throwing it (unless KeepGoing): files before it stay written, files after it are not touched.
// All callbacks run on the calling thread.
BatchResult RunBatch(const FileList& files, const SettingsSource& settingsFor, const BatchOptions& options = {});

}  // namespace vantrel
