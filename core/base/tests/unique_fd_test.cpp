/*
 * Checks an owning wrapper for a POSIX file descriptor against real kernel descriptors. Apart from
 * the empty case, the tests open a pipe, note the raw numbers while the wrappers still hold them,
 * and then move, reset, release or close. After that isOpen asks the kernel whether a noted number
 * is still valid, so the tests see the real effect and not just the wrapper's own state.
 */
#include "FUniqueFd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

using namespace FSpace;

namespace {

bool isOpen(int fd)
{
    // errno is read only after fcntl has failed; only EBADF means that the number is not open.
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// Both ends of a fresh pipe, each owned by one FUniqueFd.
struct PipeEnds {
    FUniqueFd read, write;
    PipeEnds()
    {
        int fds[2];
        // If pipe2 fails, both members stay empty, which is why the tests assert on read before
        // using the numbers.
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            read.reset(fds[0]);
            write.reset(fds[1]);
        }
    }
};

}  // namespace

TEST(UniqueFd, EmptyHoldsNothingAndClosesNothing)
{
    FUniqueFd empty;
    EXPECT_EQ(empty.get(), -1);
    EXPECT_FALSE(empty);
    empty.reset();
    EXPECT_EQ(empty.release(), -1);
}

TEST(UniqueFd, ClosesItsDescriptorWhenDestroyed)
{
    int fd = -1;
    {
        PipeEnds ends;
        ASSERT_TRUE(ends.read);
        fd = ends.read.get();
        EXPECT_TRUE(isOpen(fd));
    }
    EXPECT_FALSE(isOpen(fd));
}

TEST(UniqueFd, MoveLeavesTheSourceEmptySoTheDescriptorIsClosedOnce)
{
    PipeEnds ends;
    ASSERT_TRUE(ends.read);
    const int fd = ends.read.get();
    {
        FUniqueFd moved(std::move(ends.read));
        EXPECT_EQ(moved.get(), fd);
        EXPECT_FALSE(ends.read);
        ends.read.reset();  // the emptied source closes nothing
        EXPECT_TRUE(isOpen(fd));
    }
    EXPECT_FALSE(isOpen(fd));

    // A descriptor the kernel hands out again under the same number must
    // survive the first owner's end.
    int again[2];
    ASSERT_EQ(::pipe2(again, O_CLOEXEC), 0);
    FUniqueFd reused(again[0]);
    FUniqueFd other(again[1]);
    // The read end is empty here and must close nothing, while the write end closes its old
    // descriptor.
    ends = PipeEnds();
    EXPECT_TRUE(isOpen(reused.get()));
    EXPECT_TRUE(isOpen(other.get()));
}

TEST(UniqueFd, MoveAssignmentClosesTheTargetsOldDescriptor)
{
    PipeEnds ends;
    ASSERT_TRUE(ends.read);
    const int readFd = ends.read.get();
    const int writeFd = ends.write.get();
    ends.read = std::move(ends.write);
    EXPECT_FALSE(isOpen(readFd));
    EXPECT_EQ(ends.read.get(), writeFd);
    EXPECT_FALSE(ends.write);
    EXPECT_TRUE(isOpen(writeFd));

    // The alias makes this a self-move; closing first and taking the source afterwards would lose
    // the descriptor.
    FUniqueFd& self = ends.read;
    ends.read = std::move(self);
    EXPECT_EQ(ends.read.get(), writeFd);
    EXPECT_TRUE(isOpen(writeFd));
}

TEST(UniqueFd, ResetClosesTheOldDescriptorButNotTheSameOne)
{
    PipeEnds ends;
    ASSERT_TRUE(ends.read);
    const int readFd = ends.read.get();
    const int writeFd = ends.write.get();

    ends.read.reset(readFd);
    EXPECT_TRUE(isOpen(readFd));

    // release empties write first, so the two wrappers never own the same number.
    ends.read.reset(ends.write.release());
    EXPECT_FALSE(isOpen(readFd));
    EXPECT_EQ(ends.read.get(), writeFd);
    EXPECT_TRUE(isOpen(writeFd));

    ends.read.reset();
    EXPECT_FALSE(isOpen(writeFd));
    EXPECT_FALSE(ends.read);
}

TEST(UniqueFd, ReleaseHandsTheDescriptorOutOpen)
{
    int fd = -1;
    {
        PipeEnds ends;
        ASSERT_TRUE(ends.read);
        fd = ends.read.release();
        EXPECT_FALSE(ends.read);
    }
    EXPECT_TRUE(isOpen(fd));
    // After release nobody else closes the descriptor, so the test must.
    EXPECT_EQ(::close(fd), 0);
}

TEST(UniqueFd, CloseReportsItsOwnResultAndLeavesItEmpty)
{
    PipeEnds ends;
    ASSERT_TRUE(ends.read);
    const int fd = ends.read.get();
    EXPECT_EQ(ends.read.close(), 0);
    EXPECT_FALSE(ends.read);
    EXPECT_FALSE(isOpen(fd));
    EXPECT_EQ(ends.read.close(), 0);
}
