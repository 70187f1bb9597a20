// The host seam's failure watch: a failed call is noted in the record of the
// watch that is on and in no other, a missing name apart from the rest, so
// that a stop names the failure of its own stage and a requested file that
// cannot be opened names only its own.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

#include "dos/sys.h"
#include "testing.h"

namespace {
namespace fs = std::filesystem;
using namespace testing_support;
using dos::sys::Failure;
using dos::sys::Failures;
using dos::sys::FailureWatch;

std::string text(const Failure& f) {
  return f.call == nullptr ? "none" : std::string(f.call) + " '" + f.path + "' " + std::strerror(f.error);
}

TEST(FailureWatch, NotesEachFailureInTheRecordOfTheWatchThatIsOn) {
  ScratchDir dir;
  fs::create_directories("D");
  const std::string missing = "open 'NONE' " + std::string(std::strerror(ENOENT));
  const std::string directory = "open 'D' " + std::string(std::strerror(EISDIR));

  Failures stage;
  {
    FailureWatch watch(stage);
    EXPECT_EQ(dos::sys::open("NONE", O_RDONLY), -1);
    EXPECT_EQ(dos::sys::open("D", O_WRONLY), -1);
    EXPECT_EQ(dos::sys::open("OTHER", O_RDONLY), -1);
    // A watch inside keeps what it sees to itself; the outer one goes on after it.
    Failures inner;
    {
      FailureWatch inside(inner);
      EXPECT_EQ(dos::sys::open("D/NONE", O_RDONLY), -1);
    }
    EXPECT_EQ(text(inner.missing), "open 'D/NONE' " + std::string(std::strerror(ENOENT)));
    EXPECT_EQ(text(inner.failed), "none");
    EXPECT_EQ(dos::sys::open("NONE", O_RDONLY), -1);
  }
  // The first missing name, the last other failure, the latest of either.
  EXPECT_EQ(text(stage.missing), missing);
  EXPECT_EQ(text(stage.failed), directory);
  EXPECT_EQ(text(stage.latest), missing);

  // With no watch on, nothing is noted anywhere.
  EXPECT_EQ(dos::sys::open("D", O_WRONLY), -1);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(text(stage.failed), directory);
}

}  // namespace
