#pragma once
// Counts, beside the window, how many pixels the panel's settings change in every listed file (all
// frames of an animation), so that a file where nothing matches shows before CHANGE. The newest
// request wins: a new one makes the list start again, and the picture being read goes on only when
// the new list still holds it. A few decoded pictures are kept, up to a memory budget, so that a
// change of the settings counts them again without reading them again.

#include <QByteArray>
#include <QObject>
#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "NewestJob.h"
#include "Picture.h"

namespace vantrel::ui {

// Decoded pictures by file, the least recently used dropped first once they hold more than the
// budget; a picture larger than the whole budget is not kept. A file changed on disk since it was
// read (its time, size or identity) is not found.
class PictureCache {
public:
    explicit PictureCache(std::size_t budgetBytes) : budget_(budgetBytes) {}

    // What a file on disk is at this moment; nothing when it cannot be looked at.
    struct Stamp {
        std::uint64_t Device = 0, Inode = 0, Size = 0;
        std::int64_t ModifiedNs = 0;
        friend bool operator==(const Stamp&, const Stamp&) = default;
    };
    static std::optional<Stamp> StampOf(const std::string& path);

    std::shared_ptr<const Image> Find(const std::string& path, const Stamp& stamp);
    void Keep(const std::string& path, const Stamp& stamp, std::shared_ptr<const Image> picture);
    std::size_t HeldBytes() const { return held_; }
    std::size_t Pictures() const { return entries_.size(); }

    // The memory a decoded picture takes, every frame included.
    static std::size_t BytesOf(const Image& picture);

private:
    struct Entry {
        std::string Path;
        PictureCache::Stamp Taken;
        std::shared_ptr<const Image> Picture;
        std::size_t Bytes = 0;
    };
    std::list<Entry> entries_;  // most recently used first
    std::size_t budget_;
    std::size_t held_ = 0;
};

class MatchCounter : public QObject {
    Q_OBJECT
public:
    // What the cache of decoded pictures may hold.
    static constexpr std::size_t kCacheBudget = std::size_t(256) << 20;

    explicit MatchCounter(std::size_t cacheBudget = kCacheBudget);
    ~MatchCounter() override;  // stops the work in hand and waits for the thread
    MatchCounter(const MatchCounter&) = delete;
    MatchCounter& operator=(const MatchCounter&) = delete;

    // Counts the files of `paths` in order under `settings`; answered file by file with Counted or
    // Failed carrying `generation`, then Finished, unless a newer request or Drop() came first.
    void Request(std::vector<std::string> paths, const RecolorSettings& settings, quint64 generation);
    // Drops whatever is asked or being worked on.
    void Drop();
    // Whether a list is being worked through at this moment.
    bool Busy() const { return jobs_.Busy(); }

signals:
    // Emitted on the counter's thread; connect with a queued connection. `path` is the request's,
    // byte for byte; `pixels` are those of every frame together.
    void Counted(quint64 generation, quint64 index, const QByteArray& path, quint64 matches, quint64 pixels);
    // The engine's message for a file it cannot read, with the library's explanation in brackets.
    void Failed(quint64 generation, quint64 index, const QByteArray& path, const QByteArray& message);
    void Finished(quint64 generation);

private:
    struct Job {
        std::vector<std::string> Paths;
        RecolorSettings Settings;
        quint64 Generation = 0;
    };
    void Work(const Job& job);
    std::shared_ptr<const Image> Picture(const std::string& path);

    PictureCache cache_;  // the thread's own
    // The file being decoded, and whether it is still wanted: a newer request stops the work in
    // hand (Superseded()), but the decode goes on while the newer list still holds its file.
    std::mutex readingMutex_;
    std::string reading_;
    std::atomic<bool> stopReading_{false};
    NewestJob<Job> jobs_;  // last: its thread starts once everything above exists
};

}  // namespace vantrel::ui
