#include "FileIo.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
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

// Whether a link owned by `linkOwner` in the folder `folder` may be followed. Anyone who may
// write to a folder can put a link in it, to make the program write where they could not: such a
// link is followed only when the person running the program or the superuser made it, or when
// nobody else may write to its folder (no group or world write permission, and the folder belongs
// to the runner or the superuser). This goes further than the kernel's fs.protected_symlinks,
// which covers sticky folders only, and holds whatever that setting, since the links on the way to
// an output are followed here, one at a time.
bool MayFollow(const struct stat& folder, uid_t linkOwner) {
    const uid_t me = ::geteuid();
    if (linkOwner == me || linkOwner == 0) return true;
    const bool othersMayWrite =
        (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (folder.st_uid != me && folder.st_uid != 0);
    return !othersMayWrite;
}

// What a symbolic link, opened with O_PATH | O_NOFOLLOW, holds; 0 or the system's reason.
int ReadLink(int link, std::string& text) {
    text.assign(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(link, "", text.data(), text.size());
    if (n < 0) return errno;
    if (std::size_t(n) == text.size()) return ENAMETOOLONG;
    if (n == 0) return ENOENT;
    text.resize(std::size_t(n));
    return 0;
}

// How a walk to a folder ended.
struct Walk {
    int Error = 0;         // 0, or the system's reason
    bool Refused = false;  // a link on the way may not be followed (Error is then EACCES)
};

// Opens the folder `path` names, starting from `start` for a relative path, one component at a
// time on folder handles: every link on the way is opened without being followed, judged by
// MayFollow() in the folder that holds it, and its text walked in its place. `links` counts the
// links followed so far, over all the walks for one file.
Walk OpenFolderSafely(int start, const std::string& path, int& links, UniqueFd& folder) {
    const bool absolute = !path.empty() && path[0] == '/';
    UniqueFd current(::openat(absolute ? AT_FDCWD : start, absolute ? "/" : ".", kFolderFlags));
    if (!current.Valid()) return {errno};
    std::string rest = path;  // the components still to walk, from `at`
    std::size_t at = 0;
    for (;;) {
        while (at < rest.size() && rest[at] == '/') ++at;
        if (at == rest.size()) break;
        const std::size_t end = std::min(rest.find('/', at), rest.size());
        const std::string name = rest.substr(at, end - at);
        at = end;
        if (name == ".") continue;
        UniqueFd next(::openat(current.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next.Valid()) return {errno};
        struct stat st;
        if (::fstat(next.Get(), &st) != 0) return {errno};
        if (S_ISDIR(st.st_mode)) {
            current = std::move(next);
            continue;
        }
        if (!S_ISLNK(st.st_mode)) return {ENOTDIR};
        if (++links > kMaxLinks) return {ELOOP};
        struct stat here;
        if (::fstat(current.Get(), &here) != 0) return {errno};
        if (!MayFollow(here, st.st_uid)) return {EACCES, true};
        std::string link;
        if (const int err = ReadLink(next.Get(), link); err != 0) return {err};
        if (link[0] == '/') {
            current = UniqueFd(::open("/", kFolderFlags));
            if (!current.Valid()) return {errno};
        }
        rest = link + "/" + rest.substr(at);
        at = 0;
    }
    folder = std::move(current);
    return {};
}

// Follows `path` from `start` to the file it names, a link at a time, each step relative to the
// folder reached before: nothing on the way is looked up by its full path again, and every link,
// whether the name itself or a folder on the way, is judged by MayFollow().
Target FindTarget(const Folder& start, const std::string& path) {
    if (start.OpenError() != 0) ThrowCannotCreate(path, start.OpenError());
    if (start.WriteRefusal() != 0) ThrowCannotCreate(path, start.WriteRefusal());
    Target target;
    target.Folder = UniqueFd(::fcntl(start.Fd(), F_DUPFD_CLOEXEC, 0));
    if (!target.Folder.Valid()) ThrowCannotCreate(path, errno);
    target.Name = NameIn(path);
    for (int links = 0;;) {
        if (::fstatat(target.Folder.Get(), target.Name.c_str(), &target.Stat, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) ThrowCannotCreate(path, errno);
            target.Exists = false;
            return target;
        }
        if (!S_ISLNK(target.Stat.st_mode)) {
            target.Exists = true;
            return target;
        }
        // The link is judged and read on a handle of its own, so that both concern the same link.
        UniqueFd linkFd(::openat(target.Folder.Get(), target.Name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat linkStat;
        if (!linkFd.Valid() || ::fstat(linkFd.Get(), &linkStat) != 0) ThrowCannotCreate(path, errno);
        if (++links > kMaxLinks) ThrowCannotCreate(path, ELOOP);
        if (!S_ISLNK(linkStat.st_mode)) continue;  // replaced meanwhile: looked at again
        struct stat folder;
        if (::fstat(target.Folder.Get(), &folder) != 0) ThrowCannotCreate(path, errno);
        if (!MayFollow(folder, linkStat.st_uid)) ThrowCannotCreate(path, EACCES);
        std::string link;
        if (const int err = ReadLink(linkFd.Get(), link); err != 0) ThrowCannotCreate(path, err);
        UniqueFd next;
        if (const Walk walk = OpenFolderSafely(target.Folder.Get(), FolderPartOf(link), links, next); walk.Error != 0)
            ThrowCannotCreate(path, walk.Error);
        target.Folder = std::move(next);
        target.Name = NameIn(link);
    }
}

// An access control list of libacl's, freed when it goes.
struct AclFree {
    void operator()(std::remove_pointer_t<acl_t>* acl) const { ::acl_free(acl); }
};
using AclPtr = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;

// The access ACL of the open file `fd` in external form when it has entries beyond the permission
// bits; empty when it has none, or the filesystem keeps no ACLs. 0 or the system's reason.
int ExtendedAcl(int fd, std::vector<std::uint8_t>& external) {
    external.clear();
    const int extended = ::acl_extended_fd(fd);
    if (extended == 0 || (extended < 0 && (errno == ENOTSUP || errno == EOPNOTSUPP))) return 0;
    if (extended < 0) return errno;
    const AclPtr acl(::acl_get_fd(fd));
    if (!acl) return errno;
    const ssize_t size = ::acl_size(acl.get());
    if (size <= 0) return errno;
    external.resize(std::size_t(size));
    if (::acl_copy_ext(external.data(), acl.get(), size) < 0) return errno;
    return 0;
}

// The permission bits of an ACL entry, rwx as 4, 2, 1.
unsigned PermsOf(acl_entry_t entry) {
    acl_permset_t set;
    if (::acl_get_permset(entry, &set) != 0) return 0;
    return (::acl_get_perm(set, ACL_READ) == 1 ? 4u : 0u) | (::acl_get_perm(set, ACL_WRITE) == 1 ? 2u : 0u) |
           (::acl_get_perm(set, ACL_EXECUTE) == 1 ? 1u : 0u);
}

// Leaves the entry no more permissions than `allowed` (rwx as 4, 2, 1).
int NarrowEntry(acl_entry_t entry, unsigned allowed) {
    acl_permset_t set;
    if (::acl_get_permset(entry, &set) != 0) return errno;
    if ((allowed & 4) == 0) ::acl_delete_perm(set, ACL_READ);
    if ((allowed & 2) == 0) ::acl_delete_perm(set, ACL_WRITE);
    if ((allowed & 1) == 0) ::acl_delete_perm(set, ACL_EXECUTE);
    return ::acl_set_permset(entry, set) == 0 ? 0 : errno;
}

// Who may use a written file, and the one place where that is decided and applied to the open,
// still private temporary file `fd`, which belongs by now to whom it should (the group included,
// which a setgid folder decides).
//
// The permission bits start from the replaced file's (when there is one) or from what the umask
// leaves of 0666, and keep only those the source has as well: an edited copy of a private picture
// is as private, and a file replaced is never opened up. When the source has an access ACL, the
// file gets that ACL, with the owner, mask and others entries narrowed to those bits. When the
// file's group is not the source's, that group gets no access. Whatever else the folder's default
// ACL gave the file at its creation is replaced. Set-id and sticky bits are never carried over.
int ApplyAccess(int fd, const std::optional<FileAccess>& source, const struct stat* replaced) {
    mode_t mode = replaced ? (replaced->st_mode & 0777) : (0666 & ~ProcessUmask());
    if (source) mode &= source->Mode;
    struct stat now;
    if (::fstat(fd, &now) != 0) return errno;
    const bool otherGroup = source && now.st_gid != source->Gid;

    if (source && !source->Acl.empty()) {
        AclPtr acl(::acl_copy_int(source->Acl.data()));
        if (!acl) return errno;
        unsigned groupPerms = (mode >> 3) & 7, maskPerms = 7;
        acl_entry_t entry;
        for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl.get(), which, &entry) == 1; which = ACL_NEXT_ENTRY) {
            acl_tag_t tag;
            if (::acl_get_tag_type(entry, &tag) != 0) return errno;
            unsigned allowed = 7;
            switch (tag) {
                case ACL_USER_OBJ: allowed = (mode >> 6) & 7; break;
                case ACL_GROUP_OBJ:
                    allowed = otherGroup ? 0 : 7;
                    groupPerms = PermsOf(entry) & allowed;
                    break;
                case ACL_MASK: allowed = (mode >> 3) & 7; maskPerms = PermsOf(entry) & allowed; break;
                case ACL_OTHER: allowed = mode & 7; break;
                default: break;  // named users and groups: the mask limits them
            }
            if (const int err = NarrowEntry(entry, allowed); err != 0) return err;
        }
        if (::acl_set_fd(fd, acl.get()) == 0) return 0;
        if (errno != ENOTSUP && errno != EOPNOTSUPP) return errno;
        // A filesystem without ACLs: the group gets what its own entry and the mask both allow,
        // and nobody named gets anything.
        mode = (mode & 0707) | ((groupPerms & maskPerms) << 3);
    } else if (otherGroup) {
        mode &= ~mode_t(070);
    }
    if (::fchmod(fd, mode) != 0) return errno;
    // Entries the folder's default ACL gave the file go: a minimal ACL is the permission bits.
    if (::acl_extended_fd(fd) == 1) {
        const AclPtr minimal(::acl_from_mode(mode));
        if (!minimal || ::acl_set_fd(fd, minimal.get()) != 0) return errno;
    }
    return 0;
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
// not supported". A socket cannot be opened at all: "No such device or address", as opening says.
int NotAFileReason(mode_t mode) {
    if (S_ISDIR(mode)) return EISDIR;
    if (S_ISFIFO(mode) || S_ISCHR(mode)) return ESPIPE;
    if (S_ISSOCK(mode)) return ENXIO;
    return EOPNOTSUPP;
}

}  // namespace

Folder::Folder(const std::string& path) : path_(FolderPartOf(path)) {
    int links = 0;
    const Walk walk = OpenFolderSafely(AT_FDCWD, path_, links, fd_);
    if (walk.Refused) {
        // Reading there is no danger; the kernel opens the folder, with its own protections.
        writeRefusal_ = walk.Error;
        fd_ = UniqueFd(::open(path_.c_str(), kFolderFlags));
        if (!fd_.Valid()) error_ = errno;
    } else {
        error_ = walk.Error;
    }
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
    // Found by the kernel, links and their protections included, but only as a place: an O_PATH
    // handle opens nothing, so a device or a named pipe behind the name never sees an open.
    const std::string name = NameIn(path);
    UniqueFd where(::openat(folder.Fd(), name.c_str(), O_PATH | O_CLOEXEC));
    if (!where.Valid()) ThrowCannotOpen(path, errno);
    struct stat st;
    if (::fstat(where.Get(), &st) != 0) ThrowCannotOpen(path, errno);
    // Only a regular file is a picture file; anything else is refused before it is opened.
    if (!S_ISREG(st.st_mode)) ThrowCannotOpen(path, NotAFileReason(st.st_mode));
    // Then that very file is opened for reading, through the handle. Never waits, should it be
    // something else all the same.
    constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    UniqueFd fd(::open(("/proc/self/fd/" + std::to_string(where.Get())).c_str(), kReadFlags));
    if (!fd.Valid() && errno == ENOENT) {
        // No /proc: the name is opened again, and must still be the file that was looked at.
        fd = UniqueFd(::openat(folder.Fd(), name.c_str(), kReadFlags));
    }
    if (!fd.Valid()) ThrowCannotOpen(path, errno);
    struct stat opened;
    if (::fstat(fd.Get(), &opened) != 0) ThrowCannotOpen(path, errno);
    if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) ThrowCannotOpen(path, ENOENT);
    if (!S_ISREG(opened.st_mode)) ThrowCannotOpen(path, NotAFileReason(opened.st_mode));
    st = opened;
    if (access) {
        *access = {std::uint32_t(st.st_mode & 0777), std::uint32_t(st.st_uid), std::uint32_t(st.st_gid), {}};
        if (const int err = ExtendedAcl(fd.Get(), access->Acl); err != 0) ThrowCannotOpen(path, err);
    }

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
                             const std::optional<FileAccess>& source, Existing existing) {
    return Stage(Folder(path), path, chunks, source, existing);
}

StagedFile StagedFile::Stage(const Folder& folder, const std::string& path, const ByteChunks& chunks,
                             const std::optional<FileAccess>& source, Existing existing) {
    if (!folder.Holds(path)) return Stage(path, chunks, source, existing);
    StagedFile staged;
    staged.path_ = path;
    staged.replace_ = existing == Existing::Replace;
    if (!staged.replace_ && folder.OpenError() == 0) {
        // Whatever holds the name, a link included, stays: nothing is followed to find out.
        struct stat present;
        if (::fstatat(folder.Fd(), NameIn(path).c_str(), &present, AT_SYMLINK_NOFOLLOW) == 0)
            ThrowCannotCreate(path, EEXIST);
        if (errno != ENOENT) ThrowCannotCreate(path, errno);
    }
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

    // The file keeps the replaced file's owner (and group) only when that is the source's or the
    // runner's own: a file someone else planted under the output's name must not make them the
    // owner of the edited picture. Otherwise it belongs to the person running the program, who
    // creates it. Who else may use it is decided by ApplyAccess().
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
        fd = UniqueFd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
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
    if (const int err = ApplyAccess(fd.Get(), source, target.Exists ? &old : nullptr); err != 0)
        ThrowCannotCreate(path, err);

    // The reason travels with the message, in words ("No space left on device", "File too large")
    // and as its number, so that a run can tell a full disk from other faults.
    const auto writeFailed = [](int err) { return Error(msg::StreamWriteError, SystemErrorText(err), err); };
    if (const int err = WriteAll(fd.Get(), chunks); err != 0) throw writeFailed(err);
    // A replaced file must not be swapped for one whose data is not yet on the disk.
    if (target.Exists && ::fsync(fd.Get()) != 0) throw writeFailed(errno);
    if (fd.Close() != 0) throw writeFailed(errno);
    return staged;
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : path_(std::move(other.path_)), folder_(std::move(other.folder_)), target_(std::move(other.target_)),
      temp_(std::exchange(other.temp_, {})), replace_(other.replace_) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
    if (this != &other) {
        Discard();
        path_ = std::move(other.path_);
        folder_ = std::move(other.folder_);
        target_ = std::move(other.target_);
        temp_ = std::exchange(other.temp_, {});
        replace_ = other.replace_;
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
    // A file that is not to be replaced may have appeared since it was staged: the rename
    // itself refuses to replace it then.
    int renamed = replace_ ? ::renameat(folder_.Get(), temp_.c_str(), folder_.Get(), target_.c_str())
                           : ::renameat2(folder_.Get(), temp_.c_str(), folder_.Get(), target_.c_str(),
                                         RENAME_NOREPLACE);
    if (renamed != 0 && !replace_ && errno == EINVAL) {
        // A filesystem that cannot rename without replacing: looked at just before instead.
        struct stat present;
        if (::fstatat(folder_.Get(), target_.c_str(), &present, AT_SYMLINK_NOFOLLOW) == 0) {
            errno = EEXIST;
        } else {
            renamed = ::renameat(folder_.Get(), temp_.c_str(), folder_.Get(), target_.c_str());
        }
    }
    if (renamed != 0) {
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
