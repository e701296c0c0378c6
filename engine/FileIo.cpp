#include "FileIo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <utility>

#include "Error.h"
#include "Memory.h"

namespace vantrel {

namespace {

// Closes a file descriptor when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int Get() const { return fd_; }
    // Closes now and reports close's own failure (a delayed write error on some filesystems).
    int Close() {
        const int fd = std::exchange(fd_, -1);
        return fd >= 0 ? ::close(fd) : 0;
    }

private:
    int fd_;
};

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The file that writing `path` really replaces: symbolic links are followed, also when the last
// one points at a file that does not exist yet. A loop of links ends in ELOOP.
std::string ResolveTarget(const std::string& path) {
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        std::string link(std::size_t(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
        const ssize_t n = ::readlink(current.c_str(), link.data(), link.size());
        if (n < 0) ThrowCannotCreate(path, errno);
        link.resize(std::size_t(n));
        current = (!link.empty() && link[0] == '/') ? link : FolderOf(current) + "/" + link;
    }
    ThrowCannotCreate(path, ELOOP);
}

bool WriteAll(int fd, const ByteChunks& chunks) {
    for (std::span<const std::uint8_t> chunk : chunks) {
        const std::uint8_t* p = chunk.data();
        std::size_t left = chunk.size();
        while (left > 0) {
            const ssize_t n = ::write(fd, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            p += n;
            left -= std::size_t(n);
        }
    }
    return true;
}

}  // namespace

ByteBuffer ReadWholeFile(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) ThrowCannotOpen(path, errno);
    struct stat st;
    if (::fstat(fd.Get(), &st) != 0) ThrowCannotOpen(path, errno);
    if (S_ISDIR(st.st_mode)) ThrowCannotOpen(path, EISDIR);

    ByteBuffer data;
    if (S_ISREG(st.st_mode)) {
        // One read of the whole file; a file that grows meanwhile is read as far as it was.
        const std::size_t size = std::size_t(st.st_size);
        data = UninitializedLarge(size);
        std::size_t got = 0;
        while (got < size) {
            const ssize_t n = ::read(fd.Get(), data.data() + got, size - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw Error(msg::StreamReadError);
            if (n == 0) break;  // the file shrank while it was read
            got += std::size_t(n);
        }
        data.resize(got);
        return data;
    }
    // A pipe or device: read until it ends.
    std::uint8_t buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error(msg::StreamReadError);
        if (n == 0) break;
        data.insert(data.end(), buffer, buffer + n);
    }
    return data;
}

StagedFile StagedFile::Stage(const std::string& path, const ByteChunks& chunks) {
    StagedFile staged;
    staged.path_ = path;
    staged.target_ = ResolveTarget(path);

    struct stat target;
    const bool exists = ::stat(staged.target_.c_str(), &target) == 0;
    if (!exists && errno != ENOENT) ThrowCannotCreate(path, errno);
    if (exists) {
        if (S_ISDIR(target.st_mode)) ThrowCannotCreate(path, EISDIR);
        if (!S_ISREG(target.st_mode)) ThrowCannotCreate(path, EINVAL);
        // A file nobody may write is read-only for everyone, the superuser included.
        if ((target.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) ThrowCannotCreate(path, EACCES);
        if (::access(staged.target_.c_str(), W_OK) != 0) ThrowCannotCreate(path, errno);
    }

    const std::string folder = FolderOf(staged.target_);
    struct stat folderStat;
    if (::stat(folder.c_str(), &folderStat) != 0) ThrowCannotCreate(path, errno);
    if (!S_ISDIR(folderStat.st_mode)) ThrowCannotCreate(path, ENOTDIR);
    // A folder nobody may write to is read-only for everyone too.
    if ((folderStat.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) ThrowCannotCreate(path, EACCES);

    std::string temp = folder + "/.vantrel-XXXXXX";
    Fd fd(::mkstemp(temp.data()));
    if (fd.Get() < 0) ThrowCannotCreate(path, errno);
    staged.temp_ = temp;  // from here on the destructor removes it on any failure

    mode_t mode;
    if (exists) {
        mode = target.st_mode & 07777;
        // Keep the owner of a file replaced by the superuser; others cannot, and need not.
        if (::fchown(fd.Get(), target.st_uid, target.st_gid) != 0) {
        }
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    if (::fchmod(fd.Get(), mode) != 0) ThrowCannotCreate(path, errno);

    if (!WriteAll(fd.Get(), chunks)) throw Error(msg::StreamWriteError);
    // A replaced file must not be swapped for one whose data is not yet on the disk.
    if (exists && ::fsync(fd.Get()) != 0) throw Error(msg::StreamWriteError);
    if (fd.Close() != 0) throw Error(msg::StreamWriteError);
    return staged;
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : path_(std::move(other.path_)), target_(std::move(other.target_)), temp_(std::exchange(other.temp_, {})) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
    if (this != &other) {
        Discard();
        path_ = std::move(other.path_);
        target_ = std::move(other.target_);
        temp_ = std::exchange(other.temp_, {});
    }
    return *this;
}

StagedFile::~StagedFile() { Discard(); }

void StagedFile::Discard() noexcept {
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
}

void StagedFile::Commit() {
    if (temp_.empty()) throw Error(msg::StreamWriteError);
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        const int err = errno;
        Discard();
        ThrowCannotCreate(path_, err);
    }
    temp_.clear();
}

void WriteFileSafely(const std::string& path, const ByteChunks& chunks) {
    StagedFile::Stage(path, chunks).Commit();
}

}  // namespace vantrel
