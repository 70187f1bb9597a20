// The file system held in memory answers the seam as the host does: the
// same results and errnos, here checked against the host itself on the same
// operations in a scratch directory.
#include "dos/memory_host.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "dos/name_caches.h"
#include "dos/sys.h"
#include "testing.h"

namespace {

using dos::MemoryHost;
namespace sys = dos::sys;

// One step on the seam; its result and errno.
struct Outcome {
  // Any negative return is stored as -1, so this holds either -1 or the call's own non-negative
  // value.
  long result;
  // Zero unless the call failed: a success may leave an old errno behind, and comparing that would
  // report false differences.
  int error;
  bool operator==(const Outcome&) const = default;
};

// Must be given a return value straight from the call, since errno is read here and any call in
// between could change it.
Outcome outcome(long rc) { return {rc < 0 ? -1 : rc, rc < 0 ? errno : 0}; }

struct Step {
  // Printed when the outcomes differ; empty for a step that completes the one before it, which the
  // printed index still identifies.
  const char* what;
  std::function<long()> act;
};

// Steps run in order on one shared tree, so each sees the names that earlier ones made, renamed or
// removed.
std::vector<Outcome> take(const std::vector<Step>& steps) {
  std::vector<Outcome> got;
  for (const Step& s : steps) got.push_back(outcome(s.act()));
  return got;
}

long stat_of(const char* path, bool follow) {
  struct stat st;
  return follow ? sys::stat(path, &st) : sys::lstat(path, &st);
}

// The order matters: A is created, then renamed to B; C is created so that the rename without
// replacing meets an existing name; B then replaces C, and C is unlinked. A step whose open
// succeeds also closes it, as descriptor numbers could differ between the two hosts.
const std::vector<Step> steps = {
    {"create", [] { return sys::close(sys::open("A", O_WRONLY | O_CREAT | O_EXCL, 0644)); }},
    {"create again, exclusive", [] { return sys::open("A", O_WRONLY | O_CREAT | O_EXCL, 0644); }},
    {"open a missing name", [] { return sys::open("B", O_RDONLY); }},
    {"open below a missing directory", [] { return sys::open("NONE/B", O_WRONLY | O_CREAT, 0644); }},
    {"open below a file", [] { return sys::open("A/B", O_RDONLY); }},
    {"a file as a directory", [] { return sys::open("A/", O_RDONLY); }},
    {"stat a missing name", [] { return stat_of("B", true); }},
    {"stat below a file", [] { return stat_of("A/B", true); }},
    {"rename over nothing", [] { return sys::rename("A", "B"); }},
    {"rename a missing name", [] { return sys::rename("A", "C"); }},
    {"rename without replacing", [] { return sys::close(sys::open("C", O_WRONLY | O_CREAT, 0644)); }},
    {"", [] { return sys::rename_noreplace("B", "C"); }},
    {"rename replacing", [] { return sys::rename("B", "C"); }},
    {"unlink", [] { return sys::unlink("C"); }},
    {"unlink again", [] { return sys::unlink("C"); }},
    {"opendir a missing name",
     [] {
       // A null pointer becomes -1, so that outcome() picks up the errno of the failed opening.
       DIR* d = sys::open_directory("NONE");
       return d == nullptr ? -1L : sys::close_directory(d);
     }},
    {"directory sync",
     [] {
       int fd = sys::open(".", O_RDONLY | O_DIRECTORY);
       return fd < 0 ? -1L : sys::sync(fd) == 0 ? sys::close(fd) : -1L;
     }},
    {"open a directory to write", [] { return sys::open(".", O_WRONLY); }},
    {"O_DIRECTORY on a file", [] { return sys::open("A", O_RDONLY | O_DIRECTORY); }},
    {"truncate a file open to read",
     [] {
       int fd = sys::open("A", O_RDONLY);
       long rc = sys::truncate(fd, 0);
       sys::close(fd);
       return rc;
     }},
};

TEST(MemoryHost, AnswersEveryStepAsTheHostDoes) {
  std::vector<Outcome> on_host, in_memory;
  {
    testing_support::ScratchDir dir;
    on_host = take(steps);
  }
  {
    MemoryHost host(1000);
    sys::use_host(&host);
    in_memory = take(steps);
    // Detached before the end of the block destroys the host that the seam was pointed at.
    sys::use_host(nullptr);
    EXPECT_EQ(host.open_descriptors(), 0u);
  }
  // Fatal on a mismatch, because the loop below indexes both lists with one counter.
  ASSERT_EQ(on_host.size(), in_memory.size());
  for (std::size_t i = 0; i < steps.size(); ++i)
    EXPECT_EQ(in_memory[i], on_host[i]) << steps[i].what << " (step " << i << "): errno " << in_memory[i].error
                                        << " in memory, " << on_host[i].error << " on the host";
}

TEST(MemoryHost, FilesLinksAndDirectoriesHoldWhatWasWritten) {
  MemoryHost host(1000);
  host.put_file("D/F", "abc");
  host.put_link("L", "D/F");
  sys::use_host(&host);
  char buf[16];
  // Opened through the link, so the descriptor is that of D/F. With O_APPEND the write lands after
  // "abc", making "abcde".
  const int fd = sys::open("L", O_RDWR | O_APPEND);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(sys::write(fd, "de", 2), 2);
  // Reading from offset 1 of five bytes gives four, though the buffer has room for sixteen.
  EXPECT_EQ(sys::read_at(fd, buf, sizeof buf, 1), 4);
  EXPECT_EQ(std::string(buf, 4), "bcde");
  // Unlinked, the file is still read through its descriptor.
  EXPECT_EQ(sys::unlink("D/F"), 0);
  // The append left the offset at the end, so without this the read would return 0.
  EXPECT_EQ(sys::seek(fd, 0, SEEK_SET), 0);
  EXPECT_EQ(sys::read(fd, buf, sizeof buf), 5);
  EXPECT_EQ(sys::truncate(fd, 2), 0);
  EXPECT_EQ(sys::close(fd), 0);
  // The link itself remains but its target is gone: following it gives ENOENT, while read_link
  // still returns the three characters of "D/F".
  EXPECT_EQ(sys::open("L", O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(sys::read_link("L", buf, sizeof buf), 3);
  // A directory renamed takes its names along.
  host.put_file("D/G", "g");
  EXPECT_EQ(sys::rename("D", "E"), 0);
  EXPECT_EQ(host.bytes_of("E/G"), "g");
  EXPECT_EQ(host.names_in(""), (std::vector<std::string>{"E", "L"}));
  DIR* d = sys::open_directory("E");
  ASSERT_NE(d, nullptr);
  std::vector<std::string> listed;
  while (const dirent* e = sys::read_directory(d)) listed.emplace_back(e->d_name);
  // A null entry means either the end or a failure; errno still 0 shows that the listing ended
  // normally. It is checked before the close, which could change it.
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(sys::close_directory(d), 0);
  EXPECT_EQ(listed, (std::vector<std::string>{".", "..", "G"}));
  sys::use_host(nullptr);
}

// A directory's times move with every name made or removed in it; a
// lease is had only while nobody else has the file open; a lock is one
// descriptor's.
TEST(MemoryHost, TimesLeasesAndLocks) {
  MemoryHost host(1000);
  host.put_file("F", "x");
  // F was put in place at 1000; the clock now reads 1060, so a later change to the directory gets
  // a distinguishable time.
  host.pass(60);
  sys::use_host(&host);
  struct stat before, after;
  ASSERT_EQ(sys::stat(".", &before), 0);
  const int fd = sys::open("F", O_RDONLY);
  EXPECT_EQ(sys::set_lease(fd, F_WRLCK), 0);
  EXPECT_EQ(sys::set_lease(fd, F_UNLCK), 0);
  const int second = sys::open("F", O_RDONLY);
  // The same request succeeded above while fd was the only descriptor; the second open alone makes
  // it fail.
  EXPECT_EQ(sys::set_lease(fd, F_WRLCK), -1);
  EXPECT_EQ(sys::lock(fd), 0);
  EXPECT_EQ(sys::lock(second), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  sys::close(second);
  // The second descriptor is closed by now, so the refusal that follows comes from this simulated
  // outside holder.
  host.hold_open("F", 1);
  EXPECT_EQ(sys::set_lease(fd, F_WRLCK), -1);
  sys::close(fd);
  // Renaming changes the directory's entries, so its modification time becomes the current 1060.
  EXPECT_EQ(sys::rename("F", "G"), 0);
  ASSERT_EQ(sys::stat(".", &after), 0);
  EXPECT_GT(dos::name_caches::nanoseconds(after.st_mtim), dos::name_caches::nanoseconds(before.st_mtim));
  EXPECT_EQ(after.st_mtim.tv_sec, 1060);
  EXPECT_EQ(sys::wall_clock().tv_sec, 1060);
  sys::use_host(nullptr);
}

}  // namespace
