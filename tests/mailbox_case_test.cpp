/*
 * Checks two calls against one table of paths in a scratch directory: whether a name stands out in
 * case among its neighbours, and what spelling the mailbox then gets. Only a name that stands out
 * and does not exist yet changes.
 */
#include "queue/mailbox_case.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

#include "testing.h"

namespace {

using testing_support::ScratchDir;
using testing_support::write_file;

TEST(MailboxCase, TellsANameThatStandsOutAmongSmallLetters) {
  ScratchDir dir;
  ASSERT_EQ(::mkdir("mail", 0755), 0);
  write_file("mail/dirmes.sys", "");
  write_file("mail/MAIL.IN", "");
  ASSERT_EQ(::mkdir("Mixed", 0755), 0);
  // A second name in capitals, so neither the existing OUT nor the absent NEW stands out.
  write_file("Mixed/VORKEN.CFG", "");
  write_file("Mixed/OUT", "");
  ASSERT_EQ(::mkdir("empty", 0755), 0);
  write_file("empty/ONLY", "");
  ASSERT_EQ(::mkdir("lower", 0755), 0);
  write_file("lower/dirmes.sys", "");
  struct Row {
    std::string path;
    bool stands_out;
    std::string mailbox_case;  // what take_mailbox_case makes of it
  } rows[] = {
      {"mail/MAIL.IN", true, "mail/MAIL.IN"},     // exists: kept
      {"mail/MAIL.OUT", false, "mail/MAIL.OUT"},  // MAIL.IN there has capitals
      {"lower/MAIL.OUT", true, "lower/mail.out"}, {"mail/dirmes.sys", false, "mail/dirmes.sys"},
      {"Mixed/OUT", false, "Mixed/OUT"},          {"Mixed/NEW", false, "Mixed/NEW"},
      {"empty/ONLY", false, "empty/ONLY"},  // no other name to go by
  };
  for (Row& row : rows) {
    EXPECT_EQ(queue::stands_out_in_case(row.path), row.stands_out) << row.path;
    // The call rewrites its argument in place; the copy keeps row.path as given for the failure
    // message.
    std::string path = row.path;
    queue::take_mailbox_case(path);
    EXPECT_EQ(path, row.mailbox_case) << row.path;
  }
}

}  // namespace
