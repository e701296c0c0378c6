#include "FileIo.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

#include "Error.h"
#include "Memory.h"
#include "Picture.h"

namespace vantrel {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() { Close(); }

int UniqueFd::Close() noexcept {
    const int fd = std::exchange(fd_, -1);
    return fd >= 0 ? ::close(fd) : 0;
}

namespace {

// A folder is opened only as a place to find files in: no read permission is needed for that.
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// The most links followed on the way to one output, as the kernel allows.
constexpr int kMaxLinks = 40;

// The part of `path` before its last "/" (the current folder when it has none).
std::string FolderPartOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The name `path` gives a file in its folder. A path that ends in "/" names the folder itself.
std::string NameIn(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return path;
    std::string name = path.substr(slash + 1);
    return name.empty() ? "." : name;
}

// Writes every chunk; 0, or the system's reason when writing fell short.
int WriteAll(int fd, const ByteChunks& chunks) {
    for (std::span<const std::uint8_t> chunk : chunks) {
        const std::uint8_t* p = chunk.data();
        std::size_t left = chunk.size();
        while (left > 0) {
            const ssize_t n = ::write(fd, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno;
            if (n == 0) return ENOSPC;  // nothing more fits
            p += n;
            left -= std::size_t(n);
        }
    }
    return 0;
}

// Reads up to `size` bytes, fewer only at the end of the file. Returns how many, or -1.
ssize_t ReadFully(int fd, std::uint8_t* data, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, data + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += std::size_t(n);
    }
    return ssize_t(got);
}

std::uint32_t ReadUmask() {
    // The kernel reports it here without it having to be changed to be read.
    UniqueFd status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    if (status.Valid()) {
        char text[8192];
        const ssize_t n = ReadFully(status.Get(), reinterpret_cast<std::uint8_t*>(text), sizeof text - 1);
        if (n > 0) {
            text[n] = '\0';
            if (const char* line = std::strstr(text, "\nUmask:"))
                return std::uint32_t(std::strtoul(line + 7, nullptr, 8)) & 0777;
        }
    }
    // Without /proc the only way is to set it and put it back, which is why this runs before any
    // worker thread exists.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask & 0777;
}

// The file that writing a path really replaces: its folder, held open, and its name there.
struct Target {
    UniqueFd Folder;
    std::string Name;
    bool Exists = false;
    struct stat Stat {};  // of the file itself when it exists (never of a link)
};

// Whether a link owned by `linkOwner` in the folder `folder` may be followed. A link in a sticky
// folder that everyone may write to (such as /tmp) can have been planted there by anyone, to make
// the program write where the planter could not: it is followed only when it belongs to the
// person running the program or to the folder's owner. This is the rule the kernel applies to
// links it follows itself when fs.protected_symlinks is set; it is applied here whatever that
// setting, since the links to an output are followed here.
bool MayFollow(const struct stat& folder, uid_t linkOwner) {
    const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
    return !shared || linkOwner == ::geteuid() || linkOwner == folder.st_uid;
}

// Follows `path` from `start` to the file it names, a link at a time, each step relative to the
// folder reached before: nothing on the way is looked up by its full path again. A link's own
// folder part is opened by the kernel, with its protections.
Target FindTarget(const Folder& start, const std::string& path) {
    if (start.OpenError() != 0) ThrowCannotCreate(path, start.OpenError());
    Target target;
    target.Folder = UniqueFd(::fcntl(start.Fd(), F_DUPFD_CLOEXEC, 0));
    if (!target.Folder.Valid()) ThrowCannotCreate(path, errno);
    target.Name = NameIn(path);
    for (int hops = 0;; ++hops) {
        if (::fstatat(target.Folder.Get(), target.Name.c_str(), &target.Stat, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) ThrowCannotCreate(path, errno);
            target.Exists = false;
            return target;
        }
        if (!S_ISLNK(target.Stat.st_mode)) {
            target.Exists = true;
            return target;
        }
        if (hops == kMaxLinks) ThrowCannotCreate(path, ELOOP);
        struct stat folder;
        if (::fstat(target.Folder.Get(), &folder) != 0) ThrowCannotCreate(path, errno);
        if (!MayFollow(folder, target.Stat.st_uid)) ThrowCannotCreate(path, EACCES);

        std::string link(PATH_MAX, '\0');
        const ssize_t n = ::readlinkat(target.Folder.Get(), target.Name.c_str(), link.data(), link.size());
        if (n < 0) ThrowCannotCreate(path, errno);
        if (std::size_t(n) == link.size()) ThrowCannotCreate(path, ENAMETOOLONG);
        if (n == 0) ThrowCannotCreate(path, ENOENT);
        link.resize(std::size_t(n));
        const int from = link[0] == '/' ? AT_FDCWD : target.Folder.Get();
        UniqueFd next(::openat(from, FolderPartOf(link).c_str(), kFolderFlags));
        if (!next.Valid()) ThrowCannotCreate(path, errno);
        target.Folder = std::move(next);
        target.Name = NameIn(link);
    }
}

// A name no other file in the folder has, for a temporary file.
std::string TemporaryName() {
    std::uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != ssize_t(sizeof bits)) {
        // Unpredictability only spares retries; O_EXCL keeps the name from being taken over.
        static std::atomic<std::uint64_t> counter{0};
        bits = std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               (std::uint64_t(::getpid()) << 40) ^ ((counter.fetch_add(1) + 1) * 0x9E3779B97F4A7C15u);
    }
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuv";
    std::string name = ".vantrel-";
    for (int i = 0; i < 12; ++i, bits >>= 5) name += kDigits[bits & 31];
    return name;
}

// The system's error number whose text best says why something that is not a regular file is
// no picture file: a folder "Is a directory"; a pipe or a character device is a stream, which
// has no size and cannot be read twice, "Illegal seek"; anything else (a block device) "Operation
// not supported". A socket never gets here: the system refuses to open one.
int NotAFileReason(mode_t mode) {
    if (S_ISDIR(mode)) return EISDIR;
    if (S_ISFIFO(mode) || S_ISCHR(mode)) return ESPIPE;
    return EOPNOTSUPP;
}

}  // namespace

Folder::Folder(const std::string& path) : path_(FolderPartOf(path)), fd_(::open(path_.c_str(), kFolderFlags)) {
    if (!fd_.Valid()) error_ = errno;
}

bool Folder::Holds(const std::string& path) const { return FolderPartOf(path) == path_; }

std::uint64_t LargestPictureFile() {
    // File header, the longest info header read, three bit-field masks, 256 colour-table entries.
    constexpr std::uint64_t kHeaders = 14 + 1024 + 12 + 4 * 256;
    return 4 * MaxPixels() + kHeaders;
}

ByteBuffer ReadWholeFile(const std::string& path, FileAccess* access) {
    return ReadWholeFile(Folder(path), path, access);
}

ByteBuffer ReadWholeFile(const Folder& folder, const std::string& path, FileAccess* access, std::uint64_t largest) {
    if (!folder.Holds(path)) return ReadWholeFile(Folder(path), path, access, largest);
    if (folder.OpenError() != 0) ThrowCannotOpen(path, folder.OpenError());
    // Opened by the kernel, links and their protections included. Never waits: a named pipe with
    // nobody writing to it would otherwise hold the run up for good, and a device could too.
    UniqueFd fd(::openat(folder.Fd(), NameIn(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.Valid()) ThrowCannotOpen(path, errno);
    struct stat st;
    if (::fstat(fd.Get(), &st) != 0) ThrowCannotOpen(path, errno);
    // Only a regular file is a picture file; anything else is refused before a byte is read.
    if (!S_ISREG(st.st_mode)) ThrowCannotOpen(path, NotAFileReason(st.st_mode));
    if (access) *access = {std::uint32_t(st.st_mode & 0777), std::uint32_t(st.st_uid), std::uint32_t(st.st_gid)};

    // Nothing larger can be a picture the engine would hold: refused before memory is taken for it.
    if (std::uint64_t(st.st_size) > largest) throw Error(msg::OutOfResources);
    // One read of the whole file; a file that grows meanwhile is read as far as it was.
    ByteBuffer data = UninitializedLarge(std::size_t(st.st_size));
    const ssize_t got = ReadFully(fd.Get(), data.data(), data.size());
    if (got < 0) throw Error(msg::StreamReadError, {}, errno);
    data.resize(std::size_t(got));  // the file shrank while it was read
    return data;
}

std::uint32_t ProcessUmask() {
    static const std::uint32_t mask = ReadUmask();
    return mask;
}

StagedFile StagedFile::Stage(const std::string& path, const ByteChunks& chunks,
                             const std::optional<FileAccess>& source) {
    return Stage(Folder(path), path, chunks, source);
}

StagedFile StagedFile::Stage(const Folder& folder, const std::string& path, const ByteChunks& chunks,
                             const std::optional<FileAccess>& source) {
    if (!folder.Holds(path)) return Stage(path, chunks, source);
    StagedFile staged;
    staged.path_ = path;
    Target target = FindTarget(folder, path);
    const int dir = target.Folder.Get();
    const struct stat& old = target.Stat;
    if (target.Exists) {
        if (S_ISDIR(old.st_mode)) ThrowCannotCreate(path, EISDIR);
        if (!S_ISREG(old.st_mode)) ThrowCannotCreate(path, EINVAL);
        // A file nobody may write is read-only for everyone, the superuser included.
        if ((old.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) ThrowCannotCreate(path, EACCES);
        if (::faccessat(dir, target.Name.c_str(), W_OK, 0) != 0) ThrowCannotCreate(path, errno);
    }
    struct stat folderStat;
    if (::fstat(dir, &folderStat) != 0) ThrowCannotCreate(path, errno);
    // A folder nobody may write to is read-only for everyone too.
    if ((folderStat.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) ThrowCannotCreate(path, EACCES);

    // Who may use the written file. Its permission bits are at most the source's, so that an
    // edited copy of a private picture is as private; when it replaces a file, at most that
    // file's too; a new file without a source gets what the umask leaves of 0666. Set-id and
    // sticky bits are never carried over. It keeps the replaced file's owner (and group) only
    // when that is the source's or the runner's own: a file someone else planted under the
    // output's name must not make them the owner of the edited picture. Otherwise the file
    // belongs to the person running the program, who creates it.
    mode_t mode = target.Exists ? (old.st_mode & 0777) : (0666 & ~ProcessUmask());
    if (source) mode &= source->Mode;
    uid_t uid = uid_t(-1);
    gid_t gid = gid_t(-1);
    if (target.Exists) {
        if (old.st_uid != ::geteuid() && source && old.st_uid == source->Uid) uid = old.st_uid;
        if (old.st_gid != ::getegid() && source && old.st_gid == source->Gid) gid = old.st_gid;
    }

    // Created for its owner alone, and opened up only once it belongs to whom it should.
    UniqueFd fd;
    for (int attempt = 0; !fd.Valid(); ++attempt) {
        std::string name = TemporaryName();
        fd = UniqueFd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0600));
        if (fd.Valid()) {
            staged.temp_ = std::move(name);  // from here on the destructor removes it on any failure
        } else if (errno != EEXIST || attempt == 100) {
            ThrowCannotCreate(path, errno);
        }
    }
    staged.folder_ = std::move(target.Folder);
    staged.target_ = std::move(target.Name);
    // Only the superuser may give a file away; for anyone else the file simply stays theirs.
    if (uid != uid_t(-1) || gid != gid_t(-1)) (void)::fchown(fd.Get(), uid, gid);
    if (::fchmod(fd.Get(), mode) != 0) ThrowCannotCreate(path, errno);

    // The reason travels with the message, so that a run can tell a full disk from other faults.
    if (const int err = WriteAll(fd.Get(), chunks); err != 0) throw Error(msg::StreamWriteError, {}, err);
    // A replaced file must not be swapped for one whose data is not yet on the disk.
    if (target.Exists && ::fsync(fd.Get()) != 0) throw Error(msg::StreamWriteError, {}, errno);
    if (fd.Close() != 0) throw Error(msg::StreamWriteError, {}, errno);
    return staged;
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : path_(std::move(other.path_)), folder_(std::move(other.folder_)), target_(std::move(other.target_)),
      temp_(std::exchange(other.temp_, {})) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
    if (this != &other) {
        Discard();
        path_ = std::move(other.path_);
        folder_ = std::move(other.folder_);
        target_ = std::move(other.target_);
        temp_ = std::exchange(other.temp_, {});
    }
    return *this;
}

StagedFile::~StagedFile() { Discard(); }

void StagedFile::Discard() noexcept {
    if (!temp_.empty()) ::unlinkat(folder_.Get(), temp_.c_str(), 0);
    temp_.clear();
}

void StagedFile::Commit() {
    if (temp_.empty()) throw Error(msg::StreamWriteError);
    if (::renameat(folder_.Get(), temp_.c_str(), folder_.Get(), target_.c_str()) != 0) {
        const int err = errno;
        Discard();
        ThrowCannotCreate(path_, err);
    }
    temp_.clear();
}

void WriteFileSafely(const std::string& path, const ByteChunks& chunks, const std::optional<FileAccess>& source) {
    StagedFile::Stage(path, chunks, source).Commit();
}

}  // namespace vantrel
