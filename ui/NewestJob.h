#pragma once
// A thread of its own that works on the newest job asked of it: a job asked while an older one
// waits replaces it, and a job asked (or a drop) while an older one is worked on tells the work in
// hand, through Superseded(), that nobody wants it any more. The window's preview and its reading
// of pictures both work this way, so that it never waits and never shows anything stale.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace vantrel::ui {

template <typename Job>
class NewestJob {
public:
    // `work` runs on the thread, one job at a time. Whatever it needs must outlive this object.
    explicit NewestJob(std::function<void(Job&)> work) : work_(std::move(work)), thread_([this] { Run(); }) {}
    // Drops what waits, tells the work in hand it is superseded and waits for it to end.
    ~NewestJob() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
            pending_.reset();
            superseded_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    NewestJob(const NewestJob&) = delete;
    NewestJob& operator=(const NewestJob&) = delete;

    void Ask(Job job) {
        {
            std::lock_guard lock(mutex_);
            pending_ = std::move(job);
            superseded_ = true;
        }
        wake_.notify_all();
    }
    void Drop() {
        std::lock_guard lock(mutex_);
        pending_.reset();
        superseded_ = true;
    }

    // Raised once the job in hand is no longer the newest; a flag, so that a cancel watch can
    // watch it.
    const std::atomic<bool>& Superseded() const { return superseded_; }
    // Whether a job is being worked on at this moment (not merely asked for).
    bool Busy() const { return busy_; }

private:
    void Run() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stop_ || pending_; });
                if (stop_) return;
                job = std::move(*pending_);
                pending_.reset();
                superseded_ = false;  // under the lock: a newer job raises it again after this
                busy_ = true;
            }
            work_(job);
            busy_ = false;
        }
    }

    const std::function<void(Job&)> work_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<Job> pending_;
    std::atomic<bool> superseded_{false};
    std::atomic<bool> busy_{false};
    bool stop_ = false;
    std::thread thread_;  // last: started once everything above exists
};

}  // namespace vantrel::ui
