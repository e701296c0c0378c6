#pragma once
// Reading a file whole and writing one without ever damaging the file it replaces.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Memory.h"

namespace vantrel {

// The whole content of the file at `path`. Fails with `Cannot open file "...". <reason>` when the
// file cannot be opened (missing, no access, a folder) and "Stream read error" when reading fails.
ByteBuffer ReadWholeFile(const std::string& path);

// A file's new content, written in pieces (a header and the pixel rows, say) without first being
// copied into one buffer.
using ByteChunks = std::vector<std::span<const std::uint8_t>>;

// New content for `path`, already on disk in a temporary file in the target's folder, waiting to
// be renamed over the target. Destroying it without Commit() removes the temporary file and leaves
// the target as it was.
//
// The target is the file `path` names; when `path` is a symbolic link, the file it points to.
// An existing target keeps its permission bits (and, where the process may, its owner). A target
// without any write permission bit counts as read-only, also for the superuser.
class StagedFile {
public:
    // Checks that the target may be written, then writes `chunks` to a temporary file and flushes
    // it. Fails with `Cannot create file "...". <reason>` when the target or the temporary file
    // cannot be created, and "Stream write error" when writing falls short (a full disk).
    static StagedFile Stage(const std::string& path, const ByteChunks& chunks);

    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&& other) noexcept;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();

    // Renames the temporary file over the target. Fails with `Cannot create file "...". <reason>`.
    void Commit();
    // Removes the temporary file; the target stays as it was. Commit() after this is an error.
    void Discard() noexcept;

    const std::string& Path() const { return path_; }

private:
    StagedFile() = default;
    std::string path_;    // as the caller named it, for messages
    std::string target_;  // the file that is replaced (symbolic links followed)
    std::string temp_;    // the temporary file; empty once committed or discarded
};

// Stage and commit in one go.
void WriteFileSafely(const std::string& path, const ByteChunks& chunks);

}  // namespace vantrel
