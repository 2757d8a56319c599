#include "common/unique_handle.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

// Handles are ints; every close is recorded and, as a real close may, changes
// the thread's last error.
std::vector<int> closed;
struct RecordingTraits {
    static int empty() noexcept { return -1; }
    static void close(int handle) noexcept {
        closed.push_back(handle);
        ::SetLastError(ERROR_INVALID_HANDLE);
    }
};
using UniqueRecorded = Nv::UniqueHandle<int, RecordingTraits>;
using Closed = std::vector<int>;

class UniqueHandleTest : public ::testing::Test {
protected:
    void SetUp() override { closed.clear(); }
};

TEST_F(UniqueHandleTest, OnlyTheTraitsEmptyValueMeansNoHandle) {
    {
        UniqueRecorded none;
        EXPECT_FALSE(none);
        EXPECT_EQ(none.get(), -1);
        const UniqueRecorded explicitlyEmpty(-1);
        EXPECT_FALSE(explicitlyEmpty.valid());
        none.reset();
        // 0 is a handle like any other for these traits.
        const UniqueRecorded zero(0);
        EXPECT_TRUE(zero);
    }
    EXPECT_EQ(closed, Closed{0});
}

TEST_F(UniqueHandleTest, RealOwnersTellTheirEmptyValuesApart) {
    // CreateFile fails with INVALID_HANDLE_VALUE, CreateEvent with null.
    const Nv::UniqueFile missing(::CreateFileW(L"C:\\no-such-folder-kivo\\file.txt", GENERIC_READ, 0, nullptr,
                                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_FALSE(missing);
    Nv::UniqueFile nullFile(nullptr);
    EXPECT_TRUE(nullFile.valid());  // null is not the empty value of a file owner
    (void)nullFile.release();       // nor a handle to close
    const Nv::UniqueEvent noEvent(nullptr);
    EXPECT_FALSE(noEvent);
    const Nv::UniqueEvent event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(event);
    EXPECT_EQ(::WaitForSingleObject(event.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST_F(UniqueHandleTest, ClosingKeepsTheLastErrorOfTheCallBefore) {
    struct Case {
        const char* name;
        void (*closeOne)();
    };
    const Case cases[] = {
        {"destructor", [] { UniqueRecorded owner(1); }},
        {"reset()",
         [] {
             UniqueRecorded owner(1);
             ::SetLastError(1234);
             owner.reset();
             EXPECT_EQ(::GetLastError(), 1234u);
         }},
        {"reset(other)",
         [] {
             UniqueRecorded owner(1);
             ::SetLastError(1234);
             owner.reset(2);
             EXPECT_EQ(::GetLastError(), 1234u);
         }},
        {"put()",
         [] {
             UniqueRecorded owner(1);
             ::SetLastError(1234);
             (void)owner.put();
             EXPECT_EQ(::GetLastError(), 1234u);
         }},
        {"move assignment",
         [] {
             UniqueRecorded owner(1);
             UniqueRecorded other(2);
             ::SetLastError(1234);
             owner = std::move(other);
             EXPECT_EQ(::GetLastError(), 1234u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        closed.clear();
        ::SetLastError(1234);
        c.closeOne();
        EXPECT_EQ(::GetLastError(), 1234u);
        EXPECT_FALSE(closed.empty());
    }
    // A real close: the error of the failed call before it survives.
    Nv::UniqueEvent event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(event);
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    event.reset();
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(UniqueHandleTest, PutClosesTheHeldHandleBeforeItIsOverwritten) {
    UniqueRecorded owner(7);
    int* slot = owner.put();
    EXPECT_EQ(closed, Closed{7});
    EXPECT_EQ(*slot, -1);  // a call that fails and writes nothing leaves the owner empty
    *slot = 8;             // as a Windows call writes its out-parameter
    EXPECT_EQ(owner.get(), 8);
    (void)owner.put();
    EXPECT_EQ(closed, (Closed{7, 8}));
    (void)owner.put();  // nothing held: nothing closed
    EXPECT_EQ(closed, (Closed{7, 8}));
}

TEST_F(UniqueHandleTest, MovesHandOverOwnershipAndCloseEachHandleOnce) {
    {
        UniqueRecorded first(1);
        UniqueRecorded second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(second.get(), 1);

        UniqueRecorded third(3);
        third = std::move(second);  // closes 3, takes 1
        EXPECT_EQ(closed, Closed{3});
        EXPECT_FALSE(second);
        EXPECT_EQ(third.get(), 1);

        UniqueRecorded& same = third;
        third = std::move(same);  // moving onto itself keeps the handle open
        EXPECT_EQ(third.get(), 1);
        EXPECT_EQ(closed, Closed{3});

        UniqueRecorded given(5);
        EXPECT_EQ(given.release(), 5);  // the caller closes it now
        EXPECT_FALSE(given);
    }
    EXPECT_EQ(closed, (Closed{3, 1}));
}

}  // namespace
