#include "logging/group_commit.h"

#include <mutex>
#include <new>

namespace NvZelLogging {

void GroupCommit::Commit(std::string_view line) {
    QueuedLine mine;
    mine.line = line;
    std::unique_lock<Nv::SlimLock> queue(queueLock_);
    try {
        queued_.push_back(&mine);
        nextViews_.reserve(queued_.size());
    } catch (const std::bad_alloc&) {
        // No memory to queue it: the line is dropped, as a record that cannot be stored is.
        if (!queued_.empty() && queued_.back() == &mine) queued_.pop_back();
        return;
    }
    LineQueued(queued_.size());
    while (!mine.written) {
        if (writerActive_) {
            mine.wake.Wait(queueLock_);
            continue;
        }
        writerActive_ = true;
        handedOut_ = false;
        groupsLeft_ = kGroupsPerTurn;
        const uint64_t turn = ++turn_;
        queue.unlock();
        sink_.WriteGroups(*this);
        queue.lock();
        // A turn that ended when the sink asked for a group past the last has
        // been handed on already (and another may have begun since).
        if (turn_ != turn || !writerActive_) continue;
        // Every turn moves on: a sink that asked for nothing drops the first group.
        if (!handedOut_) {
            writing_.swap(queued_);
            handedOut_ = true;
        }
        FinishGroup();
        EndTurn();
    }
}

void GroupCommit::EndTurn() {
    writerActive_ = false;
    if (!queued_.empty()) queued_.front()->wake.WakeOne();
}

LineGroup GroupCommit::Next() {
    const std::lock_guard<Nv::SlimLock> queue(queueLock_);
    FinishGroup();
    if (queued_.empty() || groupsLeft_ == 0) {
        // The sink is done with this turn's lines: the next writer may start
        // while it still lets its locks go.
        EndTurn();
        return {};
    }
    --groupsLeft_;
    handedOut_ = true;
    writing_.swap(queued_);
    // The sink is done with the last group's buffer: it becomes the next one.
    views_.swap(nextViews_);
    views_.clear();
    for (const QueuedLine* queued : writing_) views_.push_back(queued->line);  // within the reserved capacity
    return {views_.data(), views_.size()};
}

void GroupCommit::FinishGroup() {
    // Each thread of the group may return; its entry is gone once it has the
    // queue lock again, so it is not touched after the wake.
    for (QueuedLine* queued : writing_) {
        queued->written = true;
        queued->wake.WakeOne();
    }
    writing_.clear();
}

}  // namespace NvZelLogging
