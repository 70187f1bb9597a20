// A file of the run resolved once: its host path and identity, and the
// check a rename or removal makes that the path still holds that file.
#include "dos/resolved_file.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

#include "testing.h"

namespace {

using testing_support::ScratchDir;
using testing_support::write_file;

dos::FileId id_of(const char* path) {
  struct stat st;
  EXPECT_EQ(::stat(path, &st), 0) << path;
  return dos::id_of(st);
}

TEST(ResolvedFile, GivesTheHostPathTheIdentityAndWhetherNothingIsThere) {
  ScratchDir dir;
  std::filesystem::create_directories("Mail");
  write_file("Mail/Vorken.In", "x");
  write_file("VORKEN.OUT", "");
  struct Row {
    const char* name;
    bool resolves;
    const char* path;
    bool there;
    bool missing;
  } rows[] = {
      {"MAIL\\VORKEN.IN", true, "Mail/Vorken.In", true, false},  // spelled in another case
      {"vorken.out", true, "VORKEN.OUT", true, false},
      {"MAIL\\NEW.OUT", true, "Mail/NEW.OUT", false, true},  // made later under the name as written
      {"GONE\\X.TMP", true, "GONE/X.TMP", false, true},      // a directory on its way missing
      {"Q:\\X.TMP", false, "", false, false},                // a drive without its entry
      {"", false, "", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    dos::ResolvedFile f;
    f.id = id_of("VORKEN.OUT");  // left from an earlier use
    EXPECT_EQ(dos::resolve_file(row.name, f), row.resolves);
    EXPECT_EQ(f.name, row.name);
    EXPECT_EQ(f.path, row.path);
    EXPECT_EQ(f.id.valid, row.there);
    if (row.there) {
      EXPECT_EQ(f.id, id_of(row.path));
    }
    EXPECT_EQ(f.missing, row.missing);
    EXPECT_EQ(dos::missing_at(f.path), row.missing);
  }
}

// Before a rename or removal: another file under the name is never the
// run's; the file itself, or nothing there, leaves the call to fail or not
// as it would have.
TEST(ResolvedFile, AnotherFileUnderItsNameIsToldApart) {
  ScratchDir dir;
  write_file("VORKEN.IN", "old");
  const dos::FileId resolved = id_of("VORKEN.IN");
  EXPECT_FALSE(dos::holds_another("VORKEN.IN", resolved));
  ASSERT_EQ(::link("VORKEN.IN", "SAME.IN"), 0);
  EXPECT_FALSE(dos::holds_another("SAME.IN", resolved)) << "another name of the same file";
  write_file("NEW.IN", "new");
  ASSERT_EQ(::rename("NEW.IN", "VORKEN.IN"), 0);
  EXPECT_TRUE(dos::holds_another("VORKEN.IN", resolved));
  std::filesystem::remove("VORKEN.IN");
  EXPECT_FALSE(dos::holds_another("VORKEN.IN", resolved)) << "nothing there";
  EXPECT_FALSE(dos::id_at("VORKEN.IN").valid);
}

}  // namespace
