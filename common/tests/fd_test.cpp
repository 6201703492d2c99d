// The one owner of a file descriptor: it closes what it holds when it goes
// or takes another, hands it over whole on a move or a release, and tells
// the error of a close it is asked for.
#include "common/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <utility>

namespace common {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = fds[0];
    write = fds[1];
  }
};

TEST(UniqueFd, ClosesWhatItHoldsOnEveryWayOut) {
  Pipe p;
  {
    UniqueFd a(p.read);
    UniqueFd b(p.write);
    EXPECT_TRUE(a);
    EXPECT_EQ(a.get(), p.read);
  }
  EXPECT_FALSE(is_open(p.read));
  EXPECT_FALSE(is_open(p.write));

  // Moved: the new owner closes it, once; the old one holds nothing.
  Pipe q;
  {
    UniqueFd a(q.read);
    UniqueFd moved(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(moved.get(), q.read);
    UniqueFd assigned(q.write);
    assigned = std::move(moved);  // closes the write end it held
    EXPECT_FALSE(is_open(q.write));
    EXPECT_TRUE(is_open(q.read));
  }
  EXPECT_FALSE(is_open(q.read));

  // Released: it stays open for the one it was handed to.
  Pipe r;
  int kept = -1;
  {
    UniqueFd a(r.read);
    UniqueFd b(r.write);
    kept = a.release();
    b.reset();
    EXPECT_FALSE(is_open(r.write));
  }
  EXPECT_TRUE(is_open(kept));
  ::close(kept);
}

TEST(UniqueFd, CloseTellsItsErrorAndLeavesNothingToCloseAgain) {
  Pipe p;
  UniqueFd a(p.read);
  EXPECT_EQ(a.close(), 0);
  EXPECT_FALSE(a);
  EXPECT_EQ(a.close(), 0) << "nothing held, nothing to close";
  ::close(p.write);
  UniqueFd gone(p.write);  // closed behind its back
  EXPECT_EQ(gone.close(), EBADF);
  EXPECT_FALSE(gone);
  UniqueFd none;
  EXPECT_FALSE(none);
}

}  // namespace
}  // namespace common
