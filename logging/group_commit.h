#pragma once
// Group commit: the threads of one process hand finished lines to one writer
// at a time, and every call returns once its own line is written.
//
// A thread queues its line; if no thread is writing, it becomes the writer
// and passes the sink its turn: the sink takes the queued lines as a group,
// writes them, and takes the lines queued meanwhile as the next group, under
// the same hold of its locks (the logger's lock and the file's named mutex),
// for up to kGroupsPerTurn groups or until no line waits. When the sink asks
// for a group past the last, the thread of the first line still queued (or
// the next to arrive) becomes the writer, while the sink still lets its locks
// go: the next writer's wait for them overlaps their release. So the locks are taken
// once per turn rather than once per line, other processes still see whole
// lines in lock order, a thread's lines keep their order (each call waits
// for its own), and no line is left in memory when its call returns.
// Threads: Commit from any thread. The sink runs on the writer's thread.

#include "common/platform_locks.h"
#include "logging/file_context.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace NvZelLogging {

class GroupSink {
public:
    // Writes the groups that `groups` hands out until it hands out an empty
    // one, or stops early (the lines of the last group asked for are then
    // dropped). A turn in which no group is asked for drops the first one.
    // After the empty group the turn is another writer's: ask for no more.
    virtual void WriteGroups(LineGroups& groups) = 0;

protected:
    ~GroupSink() = default;
};

class GroupCommit : private LineGroups {
public:
    static constexpr int kGroupsPerTurn = 8;

    explicit GroupCommit(GroupSink& sink) : sink_(sink) {}
    virtual ~GroupCommit() = default;
    GroupCommit(const GroupCommit&) = delete;
    GroupCommit& operator=(const GroupCommit&) = delete;

    // Returns once the line is written (or dropped by the sink). `line` must
    // stay valid until then. Without memory to queue it, the line is dropped.
    void Commit(std::string_view line);

protected:
    // Called under the queue lock each time a line is queued, with the
    // number of lines now waiting for a writer: a test's view of the queue.
    virtual void LineQueued(size_t waiting) {}

private:
    // Each entry lives on the stack of the thread that waits for it, and its
    // line points into that thread's buffer.
    struct QueuedLine {
        std::string_view line;
        bool written = false;    // under queueLock_
        Nv::SlimCondition wake;  // its thread waits here for the line or for its turn to write
    };

    LineGroup Next() override;
    // The group handed out last counts as written: its threads may return.
    // Called with queueLock_ held.
    void FinishGroup();
    // No thread writes now; the thread of the first line still queued
    // becomes the writer, unless a thread arriving meanwhile does. Called
    // with queueLock_ held.
    void EndTurn();

    GroupSink& sink_;
    Nv::SlimLock queueLock_;
    std::vector<QueuedLine*> queued_;   // under queueLock_
    std::vector<QueuedLine*> writing_;  // the group handed out last, under queueLock_
    // The lines of the group handed out last, as the sink reads them outside
    // the queue lock; nothing else touches them until the next Next().
    std::vector<std::string_view> views_;
    // The buffer of the group after it, kept at the capacity of the lines
    // queued, so that handing out a group never allocates. Under queueLock_.
    std::vector<std::string_view> nextViews_;
    bool writerActive_ = false;  // under queueLock_
    bool handedOut_ = false;     // a group was handed out in this turn, under queueLock_
    int groupsLeft_ = 0;         // in this turn, under queueLock_
    uint64_t turn_ = 0;          // turns begun, under queueLock_
};

}  // namespace NvZelLogging
