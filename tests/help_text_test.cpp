// The help (HELP ON): the built-in text and what it tells of the options in
// force, the sysop's own text (HELPFILE) served as any file is, and a help
// file that cannot be served answered as a request for it would be.
#include "mail/help_text.h"

#include <gtest/gtest.h>

#include <string>

#include "bbs.h"

namespace {
using namespace bbs;

std::string help_reply(std::string_view sender, const std::string& text) {
  return head(sender, "HELP") + crlf(text + "\n/EX\n");
}

const std::string help_start =
    "\n \n How to ask the SRVCAL file server for files \n\n"
    " Send a private message to SRVCAL whose title names the file, \n"
    " such as DOCS\\README.TXT or docs/readme.txt, letters in any case. \n";

TEST(Help, TheBuiltInTextTellsWhatIsInForce) {
  struct Row {
    const char* options;
    std::string text;
  } rows[] = {
      {"HELP ON\r\n", help_start + " Listings of directories are not sent here. \n"
                                   " A title HELP or ? gets this text. \n"
                                   " Files come whole, one message each. \n"
                                   " Files are sent as text. \n Thank you... \n \n"},
      {"HELP ON\r\nBINARY 7PLUS\r\n", help_start + " Listings of directories are not sent here. \n"
                                                   " A title HELP or ? gets this text. \n"
                                                   " Files come whole, one message each. \n"
                                                   " Binary files (archives, programs, pictures) are sent as 7PLUS, \n"
                                                   " text files as text. \n Thank you... \n \n"},
      {"HELP ON\r\nLISTINGS ON\r\nLISTMAX 50\r\nMAXFILES 5\r\nPARTSIZE 8000\r\nMAXPARTS 20\r\nMAXSIZE 200000\r\n"
       "MAXREQUESTS 4\r\n",
       help_start + " A title that names a directory (DOCS\\) or holds a mask (DOCS\\*.TXT, or *\n"
                    " for the top) gets a listing of at most 50 entries: in a mask * stands for \n"
                    " any run of characters and ? for any one. \n"
                    " One message may ask for 5 things: its title, and lines of its \n"
                    " text that begin with a command word: \n"
                    "   GET name      a file \n"
                    "   LIST mask     a listing (DIR mask the same) \n"
                    "   HELP          this text \n"
                    "   END           the last command: a signature may follow \n"
                    " A title HELP or ? gets this text. \n"
                    " Files longer than 8000 characters come in parts of at most that \n"
                    " many, one message each, at most 20 parts. \n"
                    " Files of more than 200000 bytes are not sent. \n"
                    " At most 4 requests from one user are answered at a time. \n"
                    " Files are sent as text. \n Thank you... \n \n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.options);
    ScratchDir dir;
    setup(row.options);
    RunResult r = run(ask("A", "help") + ask("B", "?"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file("VORKEN.OUT"), help_reply("A", row.text) + help_reply("B", row.text));
    EXPECT_EQ(log_without_stamps(), logged_request("A", "help") + " File: HELP the server's own help \r\n" +
                                        logged_request("B", "?") + " File: HELP the server's own help \r\n" +
                                        logged_done);
  }
}

// HELPFILE's text goes out as any served file does (guarded, in parts, under
// the cap); one that is missing, reaches outside the base directory or is a
// server file gets the log line and the apology a request for it would get.
TEST(Help, TheSysopsOwnTextAndOneThatCannotBeServed) {
  struct Row {
    const char* options;
    std::string reply;
    std::string logged;
  } rows[] = {
      {"HELP ON\r\nHELPFILE info\\help.txt\r\n",
       file_reply("A", "HELP", "Ask for files by name.\r\n /EX is no end\r\n"),
       " File: info\\help.txt sucessfully processed 39 bytes \r\n"},
      {"HELP ON\r\nHELPFILE missing.txt\r\n", apology("A", "HELP"),
       " PELDRAN: ERROR: can't open 'missing.txt'\r\n"
       " PELDRAN: REASON: no such file: 'C:/FILES/missing.txt'\r\n"},
      {"HELP ON\r\nHELPFILE ..\\VORKEN.CFG\r\n", apology("A", "HELP"),
       " PELDRAN: ERROR: can't open '..\\VORKEN.CFG'\r\n"
       " PELDRAN: REASON: it is no name below the served directories\r\n"},
      {"HELP ON\r\nHELPFILE own.log\r\n", apology("A", "HELP"),
       " PELDRAN: ERROR: can't open 'own.log'\r\n"
       " PELDRAN: REASON: it is one of the server's own files\r\n"},
      {"HELPFILE info\\help.txt\r\n", apology("A", "help"),
       " PELDRAN: ERROR: can't open 'help'\r\n PELDRAN: REASON: no such file: 'C:/FILES/help'\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.options);
    ScratchDir dir;
    setup(row.options);
    put("C:/FILES/info/help.txt", "Ask for files by name.\r\n/EX is no end\r\n");
    // The run log seen from the base directory is still the run log.
    std::filesystem::create_symlink("../../VORKEN.LOG", "C:/FILES/own.log");
    RunResult r = run(ask("A", "help"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file("VORKEN.OUT"), row.reply);
    EXPECT_EQ(log_without_stamps(), logged_request("A", "help") + row.logged + logged_done);
  }
}

// HELP in the body is a request of its own; a message that ends before its
// title asks for nothing and gets the help.
TEST(Help, InTheBodyAndForAMessageThatAsksForNothing) {
  ScratchDir dir;
  setup("HELP ON\r\nHELPFILE help.txt\r\nMAXFILES 3\r\n");
  put("C:/FILES/help.txt", "Ask.\r\n");
  put("C:/FILES/A.TXT", "alpha\r\n");
  RunResult r = run(crlf("SP SRVCAL < A\na.txt\nR:1 @:HOME.BBS\nHelp\n/EX\n") + crlf("SP SRVCAL < B EXTRA\n"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file("VORKEN.OUT"), file_reply("A", "A.TXT", "alpha\r\n") + file_reply("A", "HELP", "Ask.\r\n") +
                                         testing_support::file_reply("B", "", "help", "Ask.\r\n"));
}

// A message whose title was left empty, the forwarding lines or the end
// line standing in its place, asks for nothing: with HELP ON it gets the
// help, without it the apology, and the message behind it is answered too.
TEST(Help, AMessageWithAnEmptyTitleAsksForNothing) {
  const std::string spool = crlf(
      "SP SRVCAL < A\n\nR:1 @:HOME.BBS\nPlease\n/EX\n"
      "SP SRVCAL < B\n\n/EX\n"
      "SP SRVCAL < C\na.txt\nR:1 @:HOME.BBS\n/EX\n");
  const std::string served_help = " File: help.txt sucessfully processed 6 bytes \r\n";
  const std::string no_name =
      " PELDRAN: ERROR: can't open ''\r\n PELDRAN: REASON: it is no name below the served directories\r\n";
  const std::string served_a = " File: a.txt sucessfully processed 7 bytes \r\n";
  // B's message has no forwarding line, so no route.
  const std::string logged_b = "\r\n\r\n Request accepted on TIME\r\n B  wants file:  \r\n";
  struct Row {
    const char* options;
    std::string replies;
    std::string logged;
  } rows[] = {
      {"HELP ON\r\nHELPFILE help.txt\r\n",
       file_reply("A", "HELP", "Ask.\r\n") + testing_support::file_reply("B", "", "help", "Ask.\r\n") +
           file_reply("C", "A.TXT", "alpha\r\n"),
       logged_request("A", "") + served_help + logged_b + served_help + logged_request("C", "a.txt") + served_a},
      {"", apology("A", "") + testing_support::apology("B", "", "") + file_reply("C", "A.TXT", "alpha\r\n"),
       logged_request("A", "") + no_name + logged_b + no_name + logged_request("C", "a.txt") + served_a},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.options);
    ScratchDir dir;
    setup(row.options);
    put("C:/FILES/help.txt", "Ask.\r\n");
    put("C:/FILES/A.TXT", "alpha\r\n");
    EXPECT_EQ(run(spool).status, 0);
    EXPECT_EQ(read_file("VORKEN.OUT"), row.replies);
    EXPECT_EQ(log_without_stamps(), row.logged + logged_done);
  }
}

}  // namespace
