#include "queue/spool.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "testing.h"

namespace {

using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

std::vector<std::string> names_here() {
  std::vector<std::string> names;
  DIR* d = ::opendir(".");
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The lease at the move is let go at once: an open that found the spool's
// name just before the move may complete after it. So the set-aside spool
// of a recorded batch goes only where the host, asked again, says nobody
// holds it and it holds no more than the batch took; else it is kept.
TEST(SetAsideSpool, IsDroppedOnlyWhereNobodyCanStillWriteIt) {
  const std::string batch = "SP SRV < N0CALL\r\nreadme.txt\r\n/EX\r\n";
  struct Row {
    const char* what;
    bool held_open;        // another open of it, made after the lease at the move
    const char* appended;  // what came behind the batch's bytes
    bool kept;
  } rows[] = {
      {"nobody holds it, nothing came since", false, "", false},
      {"held open since the lease", true, "", true},
      {"text came behind the batch", false, "SP SRV < K7ABC\r\n", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ScratchDir dir;
    write_file("VORKEN.IN", "");
    queue::SpoolPlace place;
    ASSERT_TRUE(queue::find_spool_place("VORKEN.IN", place));
    write_file("VORKEN.IN (taken)", batch + row.appended);
    struct stat st;
    ASSERT_EQ(::stat("VORKEN.IN (taken)", &st), 0);
    const int held = row.held_open ? ::open("VORKEN.IN (taken)", O_RDONLY) : -1;

    ASSERT_TRUE(queue::drop_or_keep_set_aside(place, static_cast<long long>(batch.size())));
    if (held >= 0) ::close(held);
    const std::string kept = "VORKEN.IN (open " + std::to_string(st.st_ino) + " " + std::to_string(batch.size()) + ")";
    if (row.kept) {
      EXPECT_EQ(names_here(), (std::vector<std::string>{"VORKEN.IN", kept}));
      EXPECT_EQ(read_file(kept), batch + row.appended);
    } else {
      EXPECT_EQ(names_here(), std::vector<std::string>{"VORKEN.IN"});
    }
  }
}

// Only the spool the run has open is set aside: one that took its name
// since holds requests the run never read, and is left where the BBS put
// it, as is the one the run has open.
TEST(SetAsideSpool, MovesOnlyTheFileTheRunHasOpen) {
  struct Row {
    const char* what;
    bool replaced;  // another file renamed over the spool after the run opened it
    queue::SetAside result;
  } rows[] = {
      {"the spool the run opened", false, queue::SetAside::moved},
      {"a spool renamed over it since", true, queue::SetAside::replaced},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ScratchDir dir;
    write_file("VORKEN.IN", "SP SRV < N0CALL\r\nreadme.txt\r\n/EX\r\n");
    queue::SpoolPlace place;
    ASSERT_TRUE(queue::find_spool_place("VORKEN.IN", place));
    dos::TextFile spool;
    ASSERT_TRUE(spool.open("VORKEN.IN", dos::Mode::read));
    if (row.replaced) {
      write_file("NEW.IN", "SP SRV < K7ABC\r\nnews.txt\r\n/EX\r\n");
      ASSERT_EQ(::rename("NEW.IN", "VORKEN.IN"), 0);
    }
    EXPECT_EQ(queue::set_aside(spool, place, 0), row.result);
    spool.close();
    if (row.replaced) {
      EXPECT_EQ(names_here(), std::vector<std::string>{"VORKEN.IN"});
      EXPECT_EQ(read_file("VORKEN.IN"), "SP SRV < K7ABC\r\nnews.txt\r\n/EX\r\n");
    } else {
      EXPECT_EQ(names_here(), std::vector<std::string>{"VORKEN.IN (taken)"});
    }
  }
}

}  // namespace
