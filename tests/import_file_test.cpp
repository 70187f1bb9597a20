#include "queue/import_file.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "dos/names.h"
#include "dos/resolved_file.h"
#include "dos/sys.h"
#include "testing.h"

namespace {

using testing_support::file_exists;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;
namespace fs = std::filesystem;

// The mailbox's side: it imports its import file whole and deletes it.
void mailbox_imports(const std::string& import, std::string& imported) {
  if (!file_exists(import)) return;
  imported += read_file(import);
  ASSERT_EQ(::unlink(import.c_str()), 0);
}

void append(const std::string& name, std::string_view bytes) {
  std::string had = file_exists(name) ? read_file(name) : "";
  write_file(name, had + std::string(bytes));
}

queue::Handoff places(std::string_view reply, std::string_view import) {
  queue::Handoff h;
  // As start-up resolves the two names.
  std::string reply_path, import_path;
  EXPECT_TRUE(dos::host_path(reply, reply_path) && dos::host_path(import, import_path));
  EXPECT_TRUE(queue::find_handoff(reply_path, import_path, h));
  return h;
}

queue::Handed hand(queue::Handoff& h) {
  queue::LockNotes notes;
  // As the run does: the reply file it wrote is the one moved on.
  h.reply_id = dos::id_at(h.reply);
  return queue::hand_over(h, 200, notes);
}

// A second file system for the import file, where the host has one: the
// move then goes through a copy.
std::string other_file_system_dir() {
  struct stat here, shm;
  if (::stat(".", &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev) return {};
  char templ[] = "/dev/shm/vorken-import.XXXXXX";
  return ::mkdtemp(templ) ? templ : "";
}

struct Layout {
  const char* what;
  bool across;  // the import file on another file system
};
const Layout layouts[] = {{"one file system", false}, {"across file systems", true}};

// The mailbox's directory for a layout; empty when the host has no second
// file system.
std::string mailbox_dir(const Layout& layout) {
  if (!layout.across) {
    fs::create_directory("mail");
    return fs::absolute("mail").string();
  }
  return other_file_system_dir();
}

TEST(HandOver, MovesTheRepliesInOnlyWhileTheImportFileIsAbsent) {
  for (const Layout& layout : layouts) {
    ScratchDir dir;
    std::string mail = mailbox_dir(layout);
    if (mail.empty()) continue;
    const std::string import = mail + "/mail.in";
    queue::Handoff h = places("VORKEN.OUT", import);

    EXPECT_EQ(hand(h), queue::Handed::nothing) << layout.what;  // no reply file yet
    write_file("VORKEN.OUT", "");
    EXPECT_EQ(hand(h), queue::Handed::nothing) << layout.what;  // nothing in it
    write_file("VORKEN.OUT", "first\r\n");
    ::chmod("VORKEN.OUT", 0640);
    EXPECT_EQ(hand(h), queue::Handed::handed) << layout.what;
    EXPECT_FALSE(file_exists("VORKEN.OUT")) << layout.what;
    EXPECT_EQ(read_file(import), "first\r\n") << layout.what;
    struct stat st;
    ASSERT_EQ(::stat(import.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << layout.what;  // the mailbox reads it as it could the reply file

    // The mailbox has not taken it yet: the next replies wait.
    write_file("VORKEN.OUT", "second\r\n");
    EXPECT_EQ(hand(h), queue::Handed::waiting) << layout.what;
    EXPECT_EQ(read_file(import), "first\r\n") << layout.what;
    append("VORKEN.OUT", "third\r\n");
    std::string imported;
    mailbox_imports(import, imported);
    // Across file systems the waiting batch went on as far as it could.
    EXPECT_EQ(hand(h), queue::Handed::handed) << layout.what;
    EXPECT_EQ(read_file(import), layout.across ? "second\r\n" : "second\r\nthird\r\n") << layout.what;
    EXPECT_FALSE(file_exists(h.lock.path)) << layout.what;
    if (layout.across) fs::remove_all(mail);
  }
}

TEST(HandOver, WaitsOutTheMailboxsLock) {
  ScratchDir dir;
  fs::create_directory("mail");
  write_file("mail/mail.lck", "");
  write_file("VORKEN.OUT", "reply\r\n");
  // Written as a DOS program would; the mailbox's own spelling is found.
  queue::Handoff h = places("VORKEN.OUT", "MAIL\\MAIL.IN");
  EXPECT_EQ(h.import, "mail/mail.in");
  EXPECT_EQ(h.lock.path, "mail/mail.lck");
  EXPECT_EQ(hand(h), queue::Handed::busy);
  EXPECT_EQ(read_file("VORKEN.OUT"), "reply\r\n");
  EXPECT_FALSE(file_exists("mail/mail.in"));
  EXPECT_EQ(read_file("mail/mail.lck"), "");
}

// A run stopped at any operation of a hand-over (every later one failing
// too, as when the process is gone), with new replies and the mailbox's
// import between the runs, then runs that go through: the mailbox imports
// every reply exactly once, and nothing is left behind.
TEST(HandOver, AStopAtAnyOperationLosesAndDoublesNothing) {
  for (const Layout& layout : layouts) {
    for (bool mailbox_between : {false, true}) {
      for (long k = 1;; ++k) {
        ScratchDir dir;
        std::string mail = mailbox_dir(layout);
        if (mail.empty()) break;
        const std::string import = mail + "/mail.in";
        write_file("VORKEN.OUT", "one\r\n");
        queue::Handoff h = places("VORKEN.OUT", import);
        dos::sys::inject_fault(k, true);
        hand(h);
        long ops = dos::sys::operations_done();
        dos::sys::inject_fault(0, false);

        std::string imported;
        if (mailbox_between) mailbox_imports(import, imported);
        append("VORKEN.OUT", "two\r\n");  // the next run's replies
        for (int run = 0; run < 4; ++run) {
          queue::Handoff again = places("VORKEN.OUT", import);
          hand(again);
          mailbox_imports(import, imported);
        }
        EXPECT_EQ(imported, "one\r\ntwo\r\n") << layout.what << ", stopped at operation " << k;
        for (const auto& entry : fs::directory_iterator(mail))
          ADD_FAILURE() << layout.what << ", stopped at operation " << k << ": left " << entry.path();
        EXPECT_FALSE(file_exists("VORKEN.OUT (handing)")) << k;
        if (layout.across) fs::remove_all(mail);
        if (ops < k) break;  // no operation failed: every one has been swept
      }
    }
  }
}

}  // namespace
