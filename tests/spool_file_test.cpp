#include "queue/spool_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "dos/sys.h"
#include "testing.h"

namespace {

using testing_support::ScratchDir;
using testing_support::write_file;

std::string target_of(const std::string& path) {
  std::string out;
  if (!queue::link_target(path, out)) return "<none>";
  return out;
}

TEST(LinkTarget, FollowsTheLastComponentsLinks) {
  ScratchDir dir;
  ASSERT_EQ(::mkdir("fbb", 0755), 0);
  ASSERT_EQ(::mkdir("srv", 0755), 0);
  write_file("fbb/vorken.exp", "");
  ASSERT_EQ(::symlink("../fbb/vorken.exp", "srv/VORKEN.IN"), 0);  // relative to the link's directory
  ASSERT_EQ(::symlink((dir / "fbb/vorken.exp").c_str(), "ABS.IN"), 0);
  ASSERT_EQ(::symlink("srv/VORKEN.IN", "CHAIN.IN"), 0);  // a link to a link
  ASSERT_EQ(::symlink("fbb/missing.exp", "DANGLING.IN"), 0);
  ASSERT_EQ(::symlink("LOOP.IN", "LOOP.IN"), 0);
  ASSERT_EQ(::symlink("fbb", "C:"), 0);

  struct Row {
    std::string path, target;
  } rows[] = {
      {"fbb/vorken.exp", "fbb/vorken.exp"},  // no link: itself
      {"srv/VORKEN.IN", "srv/../fbb/vorken.exp"},
      {"ABS.IN", dir / "fbb/vorken.exp"},
      {"CHAIN.IN", "srv/../fbb/vorken.exp"},
      {"DANGLING.IN", "fbb/missing.exp"},
      {"MISSING.IN", "MISSING.IN"},
      {"C:/vorken.exp", "C:/vorken.exp"},  // a link on the way is no business of the last component's
      {"LOOP.IN", "<none>"},
  };
  for (const Row& row : rows) EXPECT_EQ(target_of(row.path), row.target) << row.path;
}

TEST(GiveRights, ModeBitsWhateverTheUmaskAndTheGroup) {
  ScratchDir dir;
  write_file("OLD", "");
  ASSERT_EQ(::chmod("OLD", 0664), 0);
  bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown("OLD", 12345, 23456), 0);
  }
  struct stat was;
  ASSERT_EQ(::stat("OLD", &was), 0);

  mode_t mask = ::umask(027);
  int fd = ::open("NEW", O_WRONLY | O_CREAT | O_EXCL, 0666);
  ::umask(mask);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(queue::give_rights(fd, was));
  struct stat now;
  ASSERT_EQ(::fstat(fd, &now), 0);
  ::close(fd);
  EXPECT_EQ(now.st_mode & 07777, 0664u);
  EXPECT_EQ(now.st_gid, was.st_gid);
  if (root) {
    EXPECT_EQ(now.st_uid, was.st_uid);
  }
}

TEST(GiveRights, SaysSoWhenTheyCannotBeGiven) {
  ScratchDir dir;
  write_file("OLD", "");
  struct stat was;
  ASSERT_EQ(::stat("OLD", &was), 0);
  was.st_gid += 1;  // another group than the file has
  int fd = ::open("OLD", O_RDONLY);
  ASSERT_GE(fd, 0);
  // The host refuses from the k-th operation on, as it refuses a group the account is not in.
  for (long k = 1; k <= 3; ++k) {
    dos::sys::inject_fault(k, true);
    EXPECT_FALSE(queue::give_rights(fd, was)) << k;
  }
  dos::sys::inject_fault(0, false);
  ::close(fd);
}

}  // namespace
