// Searches (FIND ON): every word in a file's name or description, across the
// base directory and the link targets, capped at LISTMAX, never a server
// file or anything outside the served areas.
#include "mail/search.h"

#include <gtest/gtest.h>

#include <string>

#include "bbs.h"

namespace {
using namespace bbs;

// Words come back in capitals with the run of blanks dropped, and each may be met by the name or
// by the description.
TEST(SearchWords, EveryWordInTheNameOrTheDescriptionInAnyCase) {
  const std::vector<std::string> words = search::words_of("ham  Band");
  EXPECT_EQ(words, (std::vector<std::string>{"HAM", "BAND"}));
  EXPECT_TRUE(search::holds_every_word("HAMBAND.TXT", "", words));
  EXPECT_TRUE(search::holds_every_word("plan.txt", "the ham radio band plan", words));
  // The two words are split: HAM is in the name, BAND only inside "bands", so a match need not be
  // a whole word.
  EXPECT_TRUE(search::holds_every_word("ham.txt", "bands", words));
  EXPECT_FALSE(search::holds_every_word("ham.txt", "the plan", words));
  // A word is found after false starts in either case, at the very end, and
  // one that begins with no letter is found as it stands.
  struct Row {
    std::string_view words, text;
    bool holds;
  } rows[] = {
      {"ham", "Hh hAx hHaM", true},
      {"ham", "xyzHA", false},
      {"ham", "xyzham", true},
      {"ham", "HA", false},
      {"73", "de N0CALL 73", true},
      {"73", "7 3", false},
      {"\xe9t\xe9", "L'\xc9T\xc9 l'\xe9T\xe9", true},
  };
  // The name is empty, so the text alone decides.
  for (const Row& row : rows)
    EXPECT_EQ(search::holds_every_word("", row.text, search::words_of(row.words)), row.holds) << row.text;
  // Ten words go in and words_max come out; the surplus is dropped.
  EXPECT_EQ(search::words_of("a b c d e f g h i j").size(), search::words_max);
}

// Builds one expected line of a listing: size "4" gets eight blanks in front to fill nine columns.
// The size must not exceed nine characters, or the unsigned subtraction wraps. The date is fixed,
// so every file expected here must carry it.
std::string hit(std::string_view name, std::string_view size, std::string_view description) {
  std::string s(name);
  // A name of 16 or more is kept whole and pushes the later columns right, as the 19 characters of
  // HAM\DEEP\HAMLOG.TXT do.
  if (s.size() < 16) s += std::string(16 - s.size(), ' ');
  s += " " + std::string(9 - size.size(), ' ') + std::string(size) + "  1993-06-02";
  if (!description.empty()) s += "  " + std::string(description);
  // The cut to 79 comes before the CR LF, so a long description cannot cost the line its end.
  return s.substr(0, 79) + "\r\n";
}

std::string hits_reply(std::string_view title, const std::string& lines) {
  return head("A", title) + "\r\n" + lines + "\r\n/EX\r\n";
}

TEST(Search, FindsInTheBaseAndTheLinkTargetsAndNothingElse) {
  ScratchDir dir;
  setup("FIND ON\r\nDESCRIPTIONS ON\r\nLISTMAX 3\r\nMAXFILES 4\r\n");
  write_file("secret-ham.txt", "outside\r\n");
  put("C:/FILES/README.TXT", "r\r\n");
  // The entry's lower-case name must still find BANDPLAN.TXT, and the line starting with |
  // continues ANTENNA.TXT's description, which alone gives that file its "ham bands".
  put("C:/FILES/HAM/FILES.BBS", crlf("bandplan.txt Ham radio band plan\nANTENNA.TXT  Dipole for\n  | ham bands\n"));
  put("C:/FILES/HAM/BANDPLAN.TXT", "b\r\n");
  put("C:/FILES/HAM/ANTENNA.TXT", "an\r\n");
  put("C:/FILES/HAM/DEEP/HAMLOG.TXT", "log\r\n");
  put("C:/FILES/GAMES/HAMX.TXT", "hidden by the link of that name\r\n");
  put("C:/GAMES/HAMSTER.TXT", "h\r\n");
  // The target is read from the link's own directory, so it leads out of C: to the run log. Its
  // name holds "ham", so counting it would raise the total of 4 below.
  std::filesystem::create_symlink("../../VORKEN.LOG", "C:/FILES/ham.log");
  std::filesystem::create_symlink("../../VORKEN.CFG", "C:/FILES/HAM/cfg-ham.txt");
  // The second message asks four things, its title and three lines after the R: line, each
  // answered on its own.
  RunResult r = run(ask("A", "find ham") +
                    crlf("SP SRVCAL < A\nFind BAND plan\nR:1 @:HOME.BBS\nFIND cfg\n"
                         "find ham antenna\nFIND\n/EX\n") +
                    ask("A", "find hamster"));
  EXPECT_EQ(r.status, 0);
  // Four files match "ham"; those under the base directory come first, so LISTMAX 3 leaves out
  // GAMES\HAMSTER.TXT. A search without words gets the same apology as one without hits.
  EXPECT_EQ(read_file("VORKEN.OUT"),
            hits_reply("FIND HAM", hit("HAM\\ANTENNA.TXT", "4", "Dipole for ham bands") +
                                       hit("HAM\\BANDPLAN.TXT", "3", "Ham radio band plan") +
                                       hit("HAM\\DEEP\\HAMLOG.TXT", "5", "") +
                                       " Files left out: 1. Please ask with more words. \r\n") +
                hits_reply("FIND BAND PLAN", hit("HAM\\BANDPLAN.TXT", "3", "Ham radio band plan")) +
                apology("A", "FIND cfg") +
                hits_reply("FIND HAM ANTENNA", hit("HAM\\ANTENNA.TXT", "4", "Dipole for ham bands")) +
                apology("A", "FIND") + hits_reply("FIND HAMSTER", hit("GAMES\\HAMSTER.TXT", "3", "")));
  EXPECT_EQ(log_without_stamps(),
            logged_request("A", "find ham") + " File: find ham listed 3 of 4 entries \r\n" +
                logged_request("A", "Find BAND plan") + " File: Find BAND plan listed 1 of 1 entries \r\n" +
                logged_request("A", "FIND cfg") + " PELDRAN: ERROR: can't open 'FIND cfg'\r\n" +
                logged_request("A", "find ham antenna") + " File: find ham antenna listed 1 of 1 entries \r\n" +
                logged_request("A", "FIND") + " PELDRAN: ERROR: can't open 'FIND'\r\n" +
                logged_request("A", "find hamster") + " File: find hamster listed 1 of 1 entries \r\n" + logged_done);
}

// Off, a title FIND is a name like any other.
TEST(Search, OffFindIsAName) {
  ScratchDir dir;
  setup("LISTINGS ON\r\n");
  put("C:/FILES/HAM.TXT", "h\r\n");
  RunResult r = run(ask("A", "find ham"));
  EXPECT_EQ(r.status, 0);
  // The name ends at the blank, so "find" is looked up and HAM.TXT, which a search would have
  // listed, stays unmentioned.
  EXPECT_EQ(read_file("VORKEN.OUT"), apology("A", "find"));
}

}  // namespace
