#pragma once
// Reading a file whole and writing one without ever damaging the file it replaces, safely also
// where other people on the machine can change the folders on the way.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Memory.h"

namespace vantrel {

// Owns a file descriptor and closes it when it goes.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    // Closes now and reports close's own failure (a delayed write error on some filesystems).
    int Close() noexcept;

private:
    int fd_;
};

// The folder that holds a file, opened once. Everything done through it (reading the file,
// writing its edited copy beside it) happens in that very folder, even when someone renames the
// folder or puts a link in its place in the meantime.
class Folder {
public:
    // The folder part of `path` (up to its last "/"; the current folder when there is none),
    // opened one component at a time, with each link on the way judged as StagedFile describes.
    // Failing to open it is not an error yet: whatever is then done through it fails with the
    // reason. A folder reached through a link that may not be followed is still opened (by the
    // kernel) to read from, but nothing is written in it.
    explicit Folder(const std::string& path);

    int Fd() const { return fd_.Get(); }
    // 0, or why the folder could not be opened.
    int OpenError() const { return error_; }
    // 0, or why nothing may be written in the folder (EACCES: a link on the way to it may not be
    // followed).
    int WriteRefusal() const { return writeRefusal_; }
    // Whether `path` names a file in this folder: its folder part is the one this was opened with.
    bool Holds(const std::string& path) const;

private:
    std::string path_;
    UniqueFd fd_;
    int error_ = 0;
    int writeRefusal_ = 0;
};

// Permission bits, access control list and owner of a file that was read, as seen on the open file.
struct FileAccess {
    std::uint32_t Mode = 0;  // the permission bits, 0777 at most (the group's are the ACL's mask)
    std::uint32_t Uid = 0;
    std::uint32_t Gid = 0;
    // The file's access ACL in libacl's external form, when it has entries beyond the permission
    // bits (other named users or groups); empty otherwise.
    std::vector<std::uint8_t> Acl;
};

// The largest file that can hold a picture within the pixel limit (MaxPixels()): a 32-bit BMP of
// that many pixels behind the longest headers and colour table the BMP reader accepts. A JPEG of
// as many pixels is smaller. Anything larger is refused before it is read.
std::uint64_t LargestPictureFile();

// The whole content of the file at `path`, found in `folder` (which must hold it) or by its path.
// When `access` is given, it receives the file's permission bits, access ACL and owner. Only a
// regular file is read: its type is looked at on a handle that opens nothing, so that a device or a
// pipe is never opened, and opening the file then never waits. Fails with `Cannot open file "...". <reason>` when the file
// cannot be opened (missing, no access) or is no regular file (a folder, a pipe, a device),
// "Out of system resources" when it is larger than `largest` (LargestPictureFile() unless given),
// and "Stream read error" when reading fails.
ByteBuffer ReadWholeFile(const Folder& folder, const std::string& path, FileAccess* access = nullptr,
                         std::uint64_t largest = LargestPictureFile());
ByteBuffer ReadWholeFile(const std::string& path, FileAccess* access = nullptr);

// The process's umask, read the first time this is called (without ever changing it) and kept.
// Called before any worker thread starts, so that no thread ever sees it half-read.
std::uint32_t ProcessUmask();

// A file's new content, written in pieces (a header and the pixel rows, say) without first being
// copied into one buffer.
using ByteChunks = std::vector<std::span<const std::uint8_t>>;

// New content for `path`, already on disk in a temporary file in the target's folder, waiting to
// be renamed over the target. Destroying it without Commit() removes the temporary file and leaves
// the target as it was. It holds the target's folder open from Stage() to Commit(), and works
// only through it.
//
// The target is the file `path` names; when `path` is a symbolic link, the file it points to (the
// link stays). Every link on the way, the name itself or any folder above it, is followed only
// when it belongs to the person running the program or to the superuser, or when nobody else may
// write to the folder that holds it (no group or world write permission, and the folder belongs
// to the runner or the superuser): anyone else could have planted it there. Otherwise writing
// fails with `Cannot create file "...". Permission denied` and nothing is written.
//
// `source` is the file the new content was made from, when there is one. The written file is
// never more accessible than the source, nor (by its permission bits) than the file it replaces:
// it gets the source's access ACL, when it has one, narrowed to the permission bits allowed; it never gets entries of
// the folder's default ACL; and its group has no access when it is not the source's group (a
// file created in a setgid folder). It keeps the replaced file's owner only when that is the
// source's owner or the person running the program. A file without a source gets the umask's
// mode when new and keeps the replaced file's mode otherwise. A target without any write
// permission bit counts as read-only, also for the superuser.
class StagedFile {
public:
    // What happens to a file already present under the target's name.
    enum class Existing {
        Replace,  // replaced, as described above
        Refuse,   // kept: with anything at all under the name (a link too), `Cannot create file
                  // "...". File exists`, when staging or, should it appear meanwhile, at Commit()
    };

    // Checks that the target may be written, then writes `chunks` to a temporary file and flushes
    // it. Fails with `Cannot create file "...". <reason>` when the target or the temporary file
    // cannot be created, and "Stream write error" when writing falls short (a full disk).
    static StagedFile Stage(const std::string& path, const ByteChunks& chunks,
                            const std::optional<FileAccess>& source = std::nullopt,
                            Existing existing = Existing::Replace);
    // The same for a `path` in `folder`, which has already been opened (to read the source, say).
    static StagedFile Stage(const Folder& folder, const std::string& path, const ByteChunks& chunks,
                            const std::optional<FileAccess>& source = std::nullopt,
                            Existing existing = Existing::Replace);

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
    UniqueFd folder_;     // the folder of the file that is replaced (symbolic links followed)
    std::string target_;  // that file's name in `folder_`
    std::string temp_;    // the temporary file's name in `folder_`; empty once committed or discarded
    bool replace_ = true;  // whether Commit() may replace a file that has the target's name
};

// Stage and commit in one go.
void WriteFileSafely(const std::string& path, const ByteChunks& chunks,
                     const std::optional<FileAccess>& source = std::nullopt);

}  // namespace vantrel
