// The one descriptor closer: each descriptor closed once, by whoever holds it last.
#include "core/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

namespace {

// EBADF is the answer for a number that is not open, so a failure for another reason still counts
// as open.
bool is_open(int fd) {
  return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

int open_null() {
  return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

}  // namespace

TEST(UniqueFd, EachDescriptorIsClosedOnceByItsLastHolder) {
  int a = open_null();
  int b = open_null();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  {
    tallow::UniqueFd first(a);
    tallow::UniqueFd moved(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(moved.get(), a);
    tallow::UniqueFd other(b);
    other = std::move(moved);  // b goes, a is held
    EXPECT_FALSE(is_open(b));
    EXPECT_TRUE(is_open(a));
    EXPECT_EQ(other.get(), a);
  }
  EXPECT_FALSE(is_open(a));

  // May get the number of a or b again, as open gives the lowest free one; the checks on those two
  // therefore come first.
  int c = open_null();
  tallow::UniqueFd kept(c);
  EXPECT_EQ(kept.release(), c);
  EXPECT_TRUE(is_open(c)) << "released, not closed";
  // Two owners of one number would close it twice, so c is handed over after `kept` has released
  // it.
  tallow::UniqueFd closing(c);
  EXPECT_EQ(closing.close(), 0);
  EXPECT_FALSE(is_open(c));
  EXPECT_FALSE(closing.valid());
  EXPECT_EQ(closing.close(), 0) << "nothing held: nothing to close";
}
