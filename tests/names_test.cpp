#include "dos/names.h"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "dos/chars.h"
#include "dos/sys.h"
#include "dos/text_file.h"
#include "testing.h"

namespace {

using testing_support::file_exists;
using testing_support::for_each_failing_operation;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

// The tree a BBS directory might hold, with a drive entry the way the sysop
// makes one ("ln -s BBS c:"), and one directory holding three spellings of
// one name.
void make_tree() {
  ASSERT_EQ(::mkdir("BBS", 0755), 0);
  ASSERT_EQ(::mkdir("BBS/FILES", 0755), 0);
  write_file("BBS/FILES/A.TXT", "a");
  write_file("BBS/FILES/readme.txt", "readme");
  ASSERT_EQ(::mkdir("Mixed", 0755), 0);
  write_file("Mixed/case.txt", "lower");
  write_file("Mixed/Case.txt", "title");
  write_file("Mixed/CASE.TXT", "upper");
  ASSERT_EQ(::mkdir("Mixed/Sub", 0755), 0);
  write_file("Mixed/Sub/X", "x");
  ASSERT_EQ(::symlink("BBS", "c:"), 0);
}

// Sets a directory's modification time to `seconds_ago` in the past, so that
// its cached listing is trusted until the time changes again. No two calls
// give the same time: a directory of an earlier test may have had the same
// inode.
void age(const char* dir, long seconds_ago) {
  static long distinct = 0;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  timespec then{now.tv_sec - seconds_ago, ++distinct};
  timespec times[2] = {then, then};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir, times, 0), 0) << dir;
}

std::string resolved(std::string_view dos_name) {
  std::string out;
  if (!dos::host_path(dos_name, out)) return "<none>";
  return out;
}

struct NameRow {
  std::string_view dos_name;
  std::string_view host;  // "<none>" when the name cannot exist here
};

TEST(HostPath, MapsDosNamesOntoTheTree) {
  ScratchDir dir;
  make_tree();
  const NameRow rows[] = {
      // Both separators, folded runs of them, a trailing one.
      {"BBS\\FILES\\A.TXT", "BBS/FILES/A.TXT"},
      {"BBS/FILES/A.TXT", "BBS/FILES/A.TXT"},
      {"BBS\\FILES/A.TXT", "BBS/FILES/A.TXT"},
      {"BBS\\\\FILES//\\A.TXT", "BBS/FILES/A.TXT"},
      {"BBS\\FILES\\", "BBS/FILES"},
      // Letter case: the host's spelling, the first in byte order among several,
      // the exact spelling whenever it exists, and no prefix match.
      {"bbs\\files\\a.txt", "BBS/FILES/A.TXT"},
      {"BBS\\FILES\\README.TXT", "BBS/FILES/readme.txt"},
      {"MIXED\\cAsE.tXt", "Mixed/CASE.TXT"},
      {"Mixed\\Case.txt", "Mixed/Case.txt"},
      {"Mixed\\case.txt", "Mixed/case.txt"},
      {"mixed\\SUB\\x", "Mixed/Sub/X"},
      // The walk from the part that exists as written: below it, a directory
      // in another case, then "..", a file taken for a directory.
      {"Mixed\\sub\\x", "Mixed/Sub/X"},
      {"mixed\\Sub\\X", "Mixed/Sub/X"},
      {"Mixed\\sub\\..\\case.TXT", "Mixed/Sub/../CASE.TXT"},
      {"mixed\\..\\Mixed\\case.txt", "Mixed/../Mixed/case.txt"},
      {"BBS\\FILES\\a.txt\\x", "BBS/FILES/A.TXT/x"},
      {"MIXED\\CASE", "Mixed/CASE"},
      // Names that are not there keep the spelling given, so a file created
      // under them is named as the BBS wrote it; nothing below a missing
      // directory is searched for.
      {"bbs\\files\\New.Txt", "BBS/FILES/New.Txt"},
      {"NOPE\\bbs\\files", "NOPE/bbs/files"},
      {"BBS\\NOPE\\..\\files\\a.txt", "BBS/NOPE/../files/a.txt"},
      {"BBS\\FILES\\A.TXT\\..", "BBS/FILES/A.TXT/.."},
      // "." and ".." are kept as written.
      {"BBS\\.\\files\\..\\FILES\\a.txt", "BBS/./FILES/../FILES/A.TXT"},
      {".", "."},
      {"..\\", ".."},
      // A drive is the entry of its letter and colon here, in either case.
      {"C:\\FILES\\A.TXT", "c:/FILES/A.TXT"},
      {"c:files\\a.txt", "c:/FILES/A.TXT"},
      {"C:", "c:"},
      {"C:\\", "c:"},
      {"C:\\files\\NEW.TXT", "c:/FILES/NEW.TXT"},
      {"D:\\X", "<none>"},
      {"d:", "<none>"},
      {"Z:FILE", "<none>"},
      // Only one letter and a colon at the very start make a drive.
      {"1:X", "1:X"},
      {"CC:X", "CC:X"},
      // A separator first starts at the root.
      {"\\", "/"},
      {"//", "/"},
      // No name, or one that the host would cut at a zero byte.
      {"", "<none>"},
      {std::string_view("BBS\0X", 5), "<none>"},
  };
  for (const NameRow& row : rows) EXPECT_EQ(resolved(row.dos_name), row.host) << "name: " << row.dos_name;
}

TEST(HostPath, FollowsAbsoluteNamesFromTheRoot) {
  ScratchDir dir;
  make_tree();
  // The scratch directory as the BBS would write it, with backslashes.
  std::string dos_dir = dir.path();
  for (char& c : dos_dir)
    if (c == '/') c = '\\';
  EXPECT_EQ(resolved(dos_dir + "\\bbs\\files\\a.txt"), dir.path() + "/BBS/FILES/A.TXT");
  EXPECT_EQ(resolved(dos_dir + "\\\\Mixed//CASE.txt"), dir.path() + "/Mixed/CASE.TXT");
  EXPECT_EQ(resolved(dos_dir + "\\NEW.TXT"), dir.path() + "/NEW.TXT");
}

TEST(HostPath, AHostFailureOnTheWayIsNoName) {
  ScratchDir dir;
  make_tree();
  // Every operation on the way failing, one at a time (the listings of the
  // directories searched included): the name is not reached, rather than
  // taken as a new name to create. From the top, and from directories that
  // exist as written.
  const NameRow rows[] = {
      {"bbs\\files\\readme.TXT", "BBS/FILES/readme.txt"},
      {"BBS\\FILES\\README.TXT", "BBS/FILES/readme.txt"},
      {"Mixed\\sub\\x", "Mixed/Sub/X"},
  };
  for (const NameRow& row : rows) {
    std::string out;
    bool ok = false;
    for_each_failing_operation(
        false, [&] { ok = dos::host_path(row.dos_name, out); },
        [&](long k, bool met) {
          if (met) {
            EXPECT_FALSE(ok) << row.dos_name << ": operation " << k << " failed";
            return;
          }
          EXPECT_TRUE(ok) << row.dos_name;
          EXPECT_EQ(out, row.host);
        });
  }
}

TEST(HostPath, AnUnlistableDirectoryStillLetsTheHostsSpellingThrough) {
  ScratchDir dir;
  make_tree();
  // Below a directory found in another case, its listing says whether the
  // next component is there as written. When that listing cannot be read,
  // the name spelled as the host has it is still reached, and a failure
  // never gives another name.
  std::string out;
  bool ok = false;
  long reached_without_listing = 0;
  for_each_failing_operation(
      false, [&] { ok = dos::host_path("mixed\\Sub\\X", out); },
      [&](long k, bool met) {
        if (!ok) return;
        EXPECT_EQ(out, "Mixed/Sub/X") << "operation " << k << " failed";
        if (met) ++reached_without_listing;
      });
  EXPECT_GT(reached_without_listing, 0);
}

TEST(FileId, OneFileUnderEverySpelling) {
  ScratchDir dir;
  make_tree();
  ASSERT_EQ(::symlink("BBS/FILES/A.TXT", "link.txt"), 0);
  dos::FileId a = dos::file_id("BBS\\FILES\\A.TXT");
  ASSERT_TRUE(a.valid);
  EXPECT_EQ(dos::file_id("bbs/files/a.txt"), a);
  EXPECT_EQ(dos::file_id("C:\\FILES\\A.TXT"), a);
  EXPECT_EQ(dos::file_id("LINK.TXT"), a);
  EXPECT_FALSE(dos::file_id("BBS\\FILES\\README.TXT") == a);
  EXPECT_FALSE(dos::file_id("Mixed\\case.txt") == dos::file_id("Mixed\\CASE.TXT"));
  dos::FileId missing = dos::file_id("BBS\\FILES\\MISSING.TXT");
  EXPECT_FALSE(missing.valid);
  EXPECT_FALSE(missing == missing);
  EXPECT_FALSE(dos::file_id("D:\\X").valid);
}

TEST(CaseBlindCache, SeesFilesAddedAndRenamedAfterALookup) {
  ScratchDir dir;
  ASSERT_EQ(::mkdir("D", 0755), 0);
  write_file("D/Old.txt", "old");
  // A directory that has been quiet a while: its listing is kept, and only
  // its modification time tells that it changed.
  age("D", 3600);
  EXPECT_EQ(resolved("D\\OLD.TXT"), "D/Old.txt");
  EXPECT_EQ(resolved("D\\NEW.TXT"), "D/NEW.TXT");

  write_file("D/new.txt", "new");
  age("D", 3000);
  EXPECT_EQ(resolved("D\\NEW.TXT"), "D/new.txt");

  ASSERT_EQ(::rename("D/new.txt", "D/Newer.txt"), 0);
  age("D", 2000);
  EXPECT_EQ(resolved("D\\NEWER.TXT"), "D/Newer.txt");
  EXPECT_EQ(resolved("D\\NEW.TXT"), "D/NEW.TXT");
}

TEST(CaseBlindCache, SeesAFileWrittenRightAfterALookup) {
  ScratchDir dir;
  // The BBS writes a file moments after the directory was last searched,
  // well within one tick of the clock that stamps directory changes.
  ASSERT_EQ(::mkdir("D", 0755), 0);
  for (int i = 0; i < 50; ++i) {
    std::string written = "D/f" + std::to_string(i) + ".txt";
    std::string dos_name = "D\\F" + std::to_string(i) + ".TXT";
    EXPECT_EQ(resolved(dos_name), "D/F" + std::to_string(i) + ".TXT");
    write_file(written, "x");
    EXPECT_EQ(resolved(dos_name), written);
  }
}

TEST(CaseBlindCache, SeesADirectoryReplacedUnderTheSameTime) {
  ScratchDir dir;
  ASSERT_EQ(::mkdir("D", 0755), 0);
  write_file("D/Alpha", "first");
  age("D", 3600);
  EXPECT_EQ(resolved("D\\ALPHA"), "D/Alpha");
  // Another directory in its place with the same modification time: only
  // the inode tells them apart.
  ASSERT_EQ(::rename("D", "D.old"), 0);
  ASSERT_EQ(::mkdir("D", 0755), 0);
  write_file("D/alpha", "second");
  struct stat old_dir;
  ASSERT_EQ(::stat("D.old", &old_dir), 0);
  timespec times[2] = {old_dir.st_mtim, old_dir.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, "D", times, 0), 0);
  EXPECT_EQ(resolved("D\\ALPHA"), "D/alpha");
}

// A directory whose listing fails, at its opening, at any entry or at its
// close, tells nothing of the names in it. Taken as missing, the name would
// be created as written beside the file that has it in another case; a
// listing cut short and kept would hide that file from every later lookup
// while the directory stays as it is. Here the directory has been quiet a
// while, so a listing once read is trusted: only a failure read as a listing
// would be kept.
TEST(CaseBlindCache, AListingThatFailsIsNeitherMissingNorKept) {
  ScratchDir dir;
  ASSERT_EQ(::mkdir("D", 0755), 0);
  for (const char* name : {"D/alpha", "D/Beta", "D/Old.txt", "D/zeta"}) write_file(name, "x");
  std::string out;
  bool ok = false;
  for_each_failing_operation(
      true,
      [&] {
        age("D", 3600);  // a new time stamp: the listing is read again here
        ok = dos::host_path("D\\OLD.TXT", out);
      },
      [&](long k, bool met) {
        SCOPED_TRACE("operations from " + std::to_string(k) + " on failed");
        if (met) {
          EXPECT_FALSE(ok) << out;
          EXPECT_EQ(resolved("D\\OLD.TXT"), "D/Old.txt") << "what the failed lookup read was kept";
          return;
        }
        EXPECT_TRUE(ok);
        EXPECT_EQ(out, "D/Old.txt");
      });
}

TEST(CaseBlindCache, KeepsManyDirectoriesApart) {
  ScratchDir dir;
  // More directories than a handful, each with its own file, looked up in
  // turn so that listings are dropped and read again.
  constexpr int count = 20;
  auto name = [](const char* format, int i) {
    char text[32];
    std::snprintf(text, sizeof text, format, i);
    return std::string(text);
  };
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(::mkdir(name("Dir%02d", i).c_str(), 0755), 0);
    write_file(name("Dir%02d/File", i) + name("%02d.Txt", i), "x");
    age(name("Dir%02d", i).c_str(), 3600);
  }
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < count; ++i) {
      std::string dos_name = name("DIR%02d\\", i) + name("file%02d.txt", i);
      EXPECT_EQ(resolved(dos_name), name("Dir%02d/File", i) + name("%02d.Txt", i)) << "round " << round;
    }
}

// Host operations that a lookup performs.
long operations_of(std::string_view dos_name) {
  long before = dos::sys::operations_done();
  resolved(dos_name);
  return dos::sys::operations_done() - before;
}

// Waits until the time stamps just set lie far enough back that what was
// read of them is kept: an age() moves a directory's change time to now.
void settle() { ::usleep(150'000); }

// FILES/ALL/X.TXT, quiet long enough that what is read of it is kept.
void make_quiet_files_all() {
  ASSERT_EQ(::mkdir("FILES", 0755), 0);
  ASSERT_EQ(::mkdir("FILES/ALL", 0755), 0);
  write_file("FILES/ALL/X.TXT", "x");
  age("FILES/ALL", 3600);
  age("FILES", 3600);
  settle();
}

// Every request for all\... below FILES\ where the host has FILES/ALL walks
// up past the missing FILES/all; the memo of that walk saves the look for
// FILES/all, but one stat of FILES still tells whether a directory spelled
// so has been made or removed since.
TEST(CaseBlindCache, TheMemoOfAWalkNeverHidesADirectoryMadeOrRemoved) {
  ScratchDir dir;
  make_quiet_files_all();
  EXPECT_EQ(resolved("FILES\\all\\x.txt"), "FILES/ALL/X.TXT");
  // The name as written, FILES for the memo, FILES/ALL for its listing; not FILES/all.
  EXPECT_EQ(operations_of("FILES\\all\\x.txt"), 3);

  struct Step {
    const char* what;
    void (*change)();
    const char* host;
  } steps[] = {
      {"a directory made as written", [] { ASSERT_EQ(::mkdir("FILES/all", 0755), 0); }, "FILES/all/x.txt"},
      {"a file in it", [] { write_file("FILES/all/x.txt", "mine"); }, "FILES/all/x.txt"},
      {"both removed again",
       [] {
         ASSERT_EQ(::unlink("FILES/all/x.txt"), 0);
         ASSERT_EQ(::rmdir("FILES/all"), 0);
       },
       "FILES/ALL/X.TXT"},
      {"the directory in capitals renamed", [] { ASSERT_EQ(::rename("FILES/ALL", "FILES/Other"), 0); },
       "FILES/all/x.txt"},
      {"and put back", [] { ASSERT_EQ(::rename("FILES/Other", "FILES/ALL"), 0); }, "FILES/ALL/X.TXT"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // The change lands well within the time stamp of the last look, then
    // after a quiet spell once more, when the memo is kept again.
    step.change();
    EXPECT_EQ(resolved("FILES\\all\\x.txt"), step.host);
    age("FILES", 3600);
    settle();
    EXPECT_EQ(resolved("FILES\\all\\x.txt"), step.host);
    EXPECT_EQ(resolved("FILES\\all\\x.txt"), step.host);
  }
}

// A directory too large to list for every name is asked for the name in
// capitals instead, until its listing is kept; the answer must be the one
// the listing gives. Long names make the directory's record large with few
// entries. Each row is looked up in a small directory and a large one.
TEST(CaseBlindCache, ALargeDirectoryAnswersAsItsListingWould) {
  ScratchDir dir;
  struct Row {
    const char* dos_name;
    const char* entry;  // the host's spelling found, or as written when none fits
  } rows[] = {
      {"f.txt", "F.TXT"},          // in capitals only
      {"h.txt", "H.TXT"},          // in capitals and in another spelling: capitals come first
      {"mixed.txt", "Mixed.Txt"},  // in neither: the listing finds it
      {"g.txt", "g.txt"},          // as written, a link whose target is gone
      {"none.txt", "none.txt"},    // nowhere
      {"OWN.TXT", "OWN.TXT"},      // in capitals as written
  };
  const std::string filler(200, 'q');
  for (const char* d : {"SMALL", "LARGE"}) {
    ASSERT_EQ(::mkdir(d, 0755), 0);
    std::string at = std::string(d) + "/";
    for (const char* name : {"F.TXT", "H.TXT", "h.Txt", "Mixed.Txt", "G.TXT", "OWN.TXT"}) write_file(at + name, "x");
    ASSERT_EQ(::symlink("nowhere", (at + "g.txt").c_str()), 0);
  }
  for (int i = 0; i < 2000; ++i) write_file("LARGE/" + filler + std::to_string(i), "");
  struct stat large;
  ASSERT_EQ(::stat("LARGE", &large), 0);
  // Some file systems (tmpfs) report a directory's size as a few bytes an
  // entry: there no directory is large enough to be asked, and the
  // shortcut this test is about never runs.
  if (large.st_size <= dos::large_directory_bytes)
    GTEST_SKIP() << "this file system reports a directory of 2000 long names as " << large.st_size
                 << " bytes: too few for the case-blind search to ask for names in capitals";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.dos_name);
    for (const char* d : {"SMALL", "LARGE"})
      EXPECT_EQ(resolved(std::string(d) + "\\" + row.dos_name), std::string(d) + "/" + row.entry) << d;
  }
}

// What opening a DOS name for reading gives: the file's text, or "<none>".
std::string opened(std::string_view dos_name) {
  dos::TextFile file;
  if (!file.open(dos_name, dos::Mode::read)) return "<none>";
  char text[64];
  return std::string(text, file.read(text, sizeof text));
}

// Host operations that opening a DOS name for reading performs.
long operations_to_open(std::string_view dos_name) {
  long before = dos::sys::operations_done();
  dos::TextFile file;
  file.open(dos_name, dos::Mode::read);
  return dos::sys::operations_done() - before;
}

// A run opens thousands of names below FILESll\ or a link to FILES\ALL// where the host spells the files in capitals.
// Once the search has found one, the next opens under the spelling it found, in one operation more than a name spelled
// right (the open as written, which finds nothing); and every name opens what the search would give it. Each row is
// opened in a small directory, whose listing is kept, and in a large one, which is asked for names in capitals instead.
TEST(SpellingMemo, OpensWhatTheSearchWouldAndNoMore) {
  ScratchDir dir;
  struct Row {
    const char* name;
    const char* text;  // of the entry the search picks, or "<none>"
  } rows[] = {
      {"f.txt", "F.TXT"},      // in capitals only
      {"h.txt", "H.TXT"},      // in capitals and in another spelling: capitals come first
      {"g.txt", "<none>"},     // as written, a link whose target is gone
      {"own.TXT", "own.TXT"},  // as written beside one in capitals
      {"OWN.TXT", "OWN.TXT"},  // in capitals as written
      // Last, since the large directory is listed for them: in neither
      // spelling, and nowhere.
      {"mixed.txt", "Mixed"},
      {"none.txt", "<none>"},
  };
  const std::string filler(200, 'q');
  for (const char* d : {"SMALL", "LARGE"}) {
    ASSERT_EQ(::mkdir(d, 0755), 0);
    const std::string at = std::string(d) + "/";
    for (const char* name : {"F.TXT", "H.TXT", "h.Txt", "G.TXT", "OWN.TXT", "own.TXT", "FIRST.TXT"})
      write_file(at + name, name);
    write_file(at + "Mixed.Txt", "Mixed");
    ASSERT_EQ(::symlink("nowhere", (at + "g.txt").c_str()), 0);
  }
  for (int i = 0; i < 2000; ++i) write_file("LARGE/" + filler + std::to_string(i), "");
  for (const char* d : {"SMALL", "LARGE"}) age(d, 3600);
  settle();
  for (const char* d : {"SMALL", "LARGE"}) {
    SCOPED_TRACE(d);
    std::string small_letters = d;
    for (char& c : small_letters) c = static_cast<char>(c - 'A' + 'a');
    // Below the directory as written, as a link's target names it, and below
    // it spelled in small letters, once the search has found a name there.
    for (const std::string& below : {std::string(d) + "\\", small_letters + "\\"}) {
      SCOPED_TRACE(below);
      EXPECT_EQ(opened(below + "first.txt"), "FIRST.TXT");
      // The open as written that finds nothing, then open, fstat and the
      // flags, as for a name spelled right; a large directory without its
      // listing is first asked whether the name is there as written.
      EXPECT_LE(operations_to_open(below + "first.txt"), std::string(d) == "SMALL" ? 4 : 5);
      for (const Row& row : rows) EXPECT_EQ(opened(below + row.name), row.text) << row.name;
    }
  }
}

// Whatever the directory went through since the memo was made, a name opens
// what the search gives it now, at once: a guess that opens nothing is
// followed by the name as written and the search.
TEST(SpellingMemo, NeverHidesAFileOrServesOneGone) {
  ScratchDir dir;
  make_quiet_files_all();
  ASSERT_EQ(opened("FILES\\all\\x.txt"), "x");
  struct Step {
    const char* what;
    void (*change)();
    const char* name;
    const char* text;
  } steps[] = {
      // The listing the guess goes by still has X.TXT.
      {"the file guessed renamed in small letters",
       [] { ASSERT_EQ(::rename("FILES/ALL/X.TXT", "FILES/ALL/x.txt"), 0); }, "FILES\\all\\x.txt", "x"},
      {"a file the listing does not hold", [] { write_file("FILES/ALL/NEW.TXT", "new"); }, "FILES\\all\\new.txt",
       "new"},
      {"the file removed", [] { ASSERT_EQ(::unlink("FILES/ALL/x.txt"), 0); }, "FILES\\all\\x.txt", "<none>"},
      {"the directory renamed", [] { ASSERT_EQ(::rename("FILES/ALL", "FILES/Other"), 0); }, "FILES\\all\\new.txt",
       "<none>"},
      {"another made in its place",
       [] {
         ASSERT_EQ(::mkdir("FILES/ALL", 0755), 0);
         write_file("FILES/ALL/NEW.TXT", "newer");
       },
       "FILES\\all\\new.txt", "newer"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_EQ(opened(step.name), step.text);
    EXPECT_EQ(opened(step.name), step.text);
  }
}

// A name spelled exactly as asked for is opened whatever the memo holds: made
// as written just after the memo was, beside the one the memo spells, or in
// a directory spelled as written beside the one the memo found.
TEST(SpellingMemo, NeverPrefersItsSpellingOverAnExactOne) {
  ScratchDir dir;
  make_quiet_files_all();
  write_file("FILES/ALL/Y.TXT", "y");
  age("FILES/ALL", 3600);
  settle();
  ASSERT_EQ(opened("FILES\\ALL\\x.txt"), "x");
  write_file("FILES/ALL/y.txt", "exact y");
  EXPECT_EQ(opened("FILES\\ALL\\y.txt"), "exact y");
  ASSERT_EQ(opened("FILES\\all\\x.txt"), "x");
  ASSERT_EQ(::mkdir("FILES/all", 0755), 0);
  write_file("FILES/all/x.txt", "exact x");
  EXPECT_EQ(opened("FILES\\all\\x.txt"), "exact x");
}

// The memo is a guess for a second only: past it, a better spelling made
// meanwhile (here a directory earlier in byte order than the one the memo
// spells) is what the search, and so the open, gives.
TEST(SpellingMemo, IsTrustedForASecondOnly) {
  ScratchDir dir;
  ASSERT_EQ(::mkdir("FILES", 0755), 0);
  ASSERT_EQ(::mkdir("FILES/All", 0755), 0);
  write_file("FILES/All/X.TXT", "title case");
  age("FILES/All", 3600);
  age("FILES", 3600);
  settle();
  ASSERT_EQ(opened("FILES\\all\\x.txt"), "title case");
  ASSERT_EQ(::mkdir("FILES/ALL", 0755), 0);
  write_file("FILES/ALL/X.TXT", "capitals");
  ::usleep(1'100'000);
  EXPECT_EQ(opened("FILES\\all\\x.txt"), "capitals");
}

// A directory put back with its old modification time (as a copy tool that
// keeps time stamps does), in the same inode, still has a new change time:
// its listing is read again.
TEST(CaseBlindCache, SeesAChangeUnderAnOldModificationTime) {
  ScratchDir dir;
  ASSERT_EQ(::mkdir("D", 0755), 0);
  write_file("D/Old.txt", "old");
  age("D", 3600);
  settle();
  EXPECT_EQ(resolved("D\\NEW.TXT"), "D/NEW.TXT");
  struct stat before;
  ASSERT_EQ(::stat("D", &before), 0);
  write_file("D/new.txt", "new");
  timespec times[2] = {before.st_mtim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, "D", times, 0), 0);
  settle();
  EXPECT_EQ(resolved("D\\NEW.TXT"), "D/new.txt");
}

// A listing is put in its order by the first eight characters of its names
// and only then by whole names, and a directory of a few hundred entries or
// more by a radix sort of those heads: names that share their first eight
// characters or differ only in case, bytes from 0x80 up, and the characters
// on either side of the letters must still come out so that every name is
// found in any case and every run of names with a common start is whole and
// in order. Each directory is looked at below and above that size.
TEST(CaseBlindCache, AListingOfAnySizeKeepsItsOrder) {
  auto flip = [](std::string name) {
    for (char& c : name) c = dos::is_ascii_letter(c) ? static_cast<char>(c ^ 0x20) : c;
    return name;
  };
  auto listed_before = [](const std::string& a, const std::string& b) {
    int c = dos::compare_ignoring_case(a, b);
    return c != 0 ? c < 0 : a < b;
  };
  for (int count : {30, 400}) {
    SCOPED_TRACE(std::to_string(count) + " of each kind");
    ScratchDir dir;
    ASSERT_EQ(::mkdir("D", 0755), 0);
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
      const std::string n = std::to_string(i);
      for (std::string name : {"F" + n + ".TXT", "LongName" + n + ".txt", "LONGNAME" + n, "report" + n, "Report" + n,
                               "caf\xE9" + n, "CAF\xC9" + n, "`@[{" + n, "_" + n})
        names.push_back(name);
    }
    for (const char* name : {"a", "A", "Z", "z", "@", "[", "`", "{", "\x7F", "\x80", "\xFF", "ab", "aB"})
      names.push_back(name);
    for (const std::string& name : names) write_file("D/" + name, "");
    std::sort(names.begin(), names.end(), listed_before);
    for (const std::string& name : names) {
      // The spelling as the host has it when there is one, else the first in
      // byte order of those equal without regard to case.
      const std::string asked = flip(name);
      std::string want = asked;
      if (!std::binary_search(names.begin(), names.end(), asked, listed_before))
        for (const std::string& other : names)
          if (dos::compare_ignoring_case(other, asked) == 0 && (want == asked || other < want)) want = other;
      EXPECT_EQ(resolved("D\\" + asked), "D/" + want) << "asked for " << asked;
    }
    for (std::string start : {"", "f1", "LONGNAME1", "longname12.", "REPORT", "caf", "CAF\xC9", "`@", "a", "\x80"}) {
      std::vector<std::string> visited, want;
      ASSERT_TRUE(dos::for_each_name("D", start,
                                     [&](const std::string&, std::string_view name) { visited.emplace_back(name); }));
      for (const std::string& name : names)
        if (name.size() >= start.size() && dos::same_ignoring_case(name.substr(0, start.size()), start))
          want.push_back(name);
      EXPECT_EQ(visited, want) << "names beginning " << start;
    }
  }
}

// The mailbox names every file of its own in small letters and looks for
// them so; a file made beside them in capitals is one it never sees.
}  // namespace
