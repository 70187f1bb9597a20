// The footer (FOOTER): the sysop's text under every reply's own, guarded as a
// served text, and a footer that cannot be served logged, the reply sent
// without it.
#include <gtest/gtest.h>

#include <string>

#include "bbs.h"

namespace {
using namespace bbs;

// The two strings differ by one blank: a line that starts with /EX is sent with a space before it,
// so it cannot pass for the reply's end line. Change both together.
const std::string footer_text = "73 de the sysop\r\n/EX here would end the reply\r\n";
const std::string footer_sent = "73 de the sysop\r\n /EX here would end the reply\r\n";

// `reply` with the footer before its end line.
std::string with_footer(const std::string& reply) {
  // The reply must end in exactly these bytes, since they are cut off by length without being
  // compared. They go back after the footer, whose own line end then leaves a blank line before
  // /EX.
  const std::string end = "\r\n/EX\r\n";
  return reply.substr(0, reply.size() - end.size()) + "\r\n" + footer_sent + end;
}

TEST(Footer, UnderEveryReply) {
  ScratchDir dir;
  setup("FOOTER sysop\\footer.txt\r\nLISTINGS ON\r\nPARTSIZE 100\r\n");
  put("C:/FILES/sysop/footer.txt", footer_text);
  put("C:/FILES/A.TXT", "alpha\r\n");
  // Each line is 62 bytes with its CR LF, so two make 124, over the PARTSIZE of 100, and each part
  // carries one line.
  const std::string long_line = std::string(60, 'x') + "\r\n";
  put("C:/FILES/BIG.TXT", long_line + long_line);
  RunResult r = run(ask("A", "a.txt") + ask("A", "missing.txt") + ask("A", "big.txt"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file("VORKEN.OUT"), with_footer(file_reply("A", "A.TXT", "alpha\r\n")) +
                                         with_footer(apology("A", "missing.txt")) +
                                         with_footer(file_reply("A", "BIG.TXT part 1/2", long_line)) +
                                         with_footer(file_reply("A", "BIG.TXT part 2/2", long_line)));
}

TEST(Footer, OneThatCannotBeServedIsLoggedAndLeftOut) {
  const std::pair<const char*, const char*> rows[] = {
      {"missing.txt", " PELDRAN: REASON: no such file: 'C:/FILES/missing.txt'\r\n"},
      {"..\\VORKEN.CFG", " PELDRAN: REASON: it is no name below the served directories\r\n"},
  };
  for (const auto& [name, reason] : rows) {
    SCOPED_TRACE(name);
    // A fresh directory for each row keeps the first row's log and replies out of the second's
    // exact comparisons.
    ScratchDir dir;
    setup(std::string("FOOTER ") + name + "\r\n");
    put("C:/FILES/A.TXT", "alpha\r\n");
    RunResult r = run(ask("A", "a.txt"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file("VORKEN.OUT"), file_reply("A", "A.TXT", "alpha\r\n"));
    // The footer's error and its reason come between the request and its success line, which
    // counts only the 7 bytes of "alpha" and CR LF.
    EXPECT_EQ(log_without_stamps(), logged_request("A", "a.txt") + " PELDRAN: ERROR: can't open '" + name + "'\r\n" +
                                        reason + " File: a.txt sucessfully processed 7 bytes \r\n" + logged_done);
  }
}

}  // namespace
