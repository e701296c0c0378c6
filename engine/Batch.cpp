#include "Batch.h"

#include <cerrno>
#include <exception>
#include <optional>

#include "EditBitmap.h"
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

}  // namespace

BatchResult RunBatch(const FileList& files, const SettingsSource& settingsFor, const BatchOptions& options) {
    BatchResult result;
    if (files.empty()) return result;

    // Nothing can change the settings during a run, so they are taken once. A failure to obtain
    // them belongs to the first file: it shows after that file has been read (a read failure of
    // the first file comes first) and before anything is written.
    RecolorSettings settings;
    std::optional<Error> settingsError = Attempt([&] { settings = settingsFor(); });

    const auto fail = [&](std::size_t index, const Error& error) {
        ++result.Failed;
        if (options.OnFailure) options.OnFailure(index, files[index], error);
        if (!options.KeepGoing) throw error;
    };

    for (std::size_t index = 0; index < files.size(); ++index) {
        const std::string& path = files[index];
        LoadedPicture loaded;
        if (auto error = Attempt([&] { loaded = LoadPicture(path); })) {
            fail(index, *error);
            continue;
        }
        if (settingsError) {
            ++result.Failed;
            if (options.OnFailure) options.OnFailure(index, path, *settingsError);
            throw *settingsError;
        }
        const std::string output = OutputPath(path, settings.Overwrite);
        if (auto error = Attempt([&] {
                EditBitmap(loaded.Picture, settings);
                SavePicture(output, loaded.Picture, loaded.Traits);
            })) {
            fail(index, *error);
            continue;
        }
        ++result.Written;
        if (options.OnWritten) options.OnWritten(index, output);
    }
    return result;
}

}  // namespace vantrel
