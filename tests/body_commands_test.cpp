// Requests in a message's body (MAXFILES): which lines are requests, that a
// body never changes what the title gives, and whole runs answering them.
#include "mail/body_commands.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "bbs.h"
#include "dos/text_file.h"
#include "mail/request_reader.h"

namespace {
using namespace bbs;

// Turns the commands in the body on, with HELP and FIND as asked. At most `keep` requests are
// stored; the default of 20 is more than any row of the table below asks for.
body::Requests body_language(bool help = false, bool find = false, std::size_t keep = 20) {
  body::Requests more;
  more.language = {true, help, find};
  more.keep = keep;
  return more;
}

// Flattens each kept request to its command's number, a space and its name, so one comparison of
// vectors checks commands, names and order together.
std::vector<std::string> names_of(const body::Requests& more) {
  std::vector<std::string> out;
  for (const body::Request& r : more.kept)
    out.push_back(std::to_string(static_cast<int>(r.command)) + " " + std::string(r.name.view()));
  return out;
}

// Reads the first message of `text` with `more`; the title's name is returned.
std::string read_one(const std::string& text, body::Requests* more, std::string* route = nullptr) {
  // Writes into the current directory, so the caller must have made its ScratchDir first.
  write_file("VORKEN.TMP", crlf(text));
  dos::TextFile work;
  // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function returning a
  // string doesn't allow.
  EXPECT_TRUE(work.open("VORKEN.TMP", dos::Mode::read));
  Text sender, r, name;
  EXPECT_EQ(read_request(work, sender, r, name, more), RequestRead::request);
  if (route != nullptr) *route = std::string(r.view());
  return std::string(name.view());
}

// The prefixes names_of writes, taken from the enum so that the expected rows hold whatever
// numbers the commands have.
const std::string get = std::to_string(static_cast<int>(body::Command::get));
const std::string list = std::to_string(static_cast<int>(body::Command::list));
const std::string find = std::to_string(static_cast<int>(body::Command::find));
const std::string help = std::to_string(static_cast<int>(body::Command::help));

TEST(BodyCommands, WhichLinesAreRequests) {
  struct Row {
    const char* what;
    std::string body;
    bool help, find;
    std::vector<std::string> kept;
    // Counts every request in the body, also those past `keep`, so it can be larger than the size
    // of `kept`.
    long long count;
  } rows[] = {
      {"commands in any case, text between, indented ones",
       "Hello,\nget a/b.txt\nGeT c.txt more words\n  LIST docs\ndir *.TXT\nlist\nDIR games\\\nThanks\n",
       false,
       false,
       {get + " a\\b.txt", get + " c.txt", list + " docs\\", list + " *.TXT", list + " *", list + " games\\"},
       6},
      {"END and QUIT end the commands; a signature may follow",
       "GET a.txt\nend\nGET sig.txt\n",
       false,
       false,
       {get + " a.txt"},
       1},
      {"QUIT too", "GET a.txt\nQuit now\nGET sig.txt\n", false, false, {get + " a.txt"}, 1},
      {"words that only begin like commands are text",
       "GETTING a.txt\nlisten\nDIRECT x\nENDING\nGET\nfind x\nhelp\n?\nGet a.txt\n",
       false,
       false,
       {get + " a.txt"},
       1},
      {"HELP, ? and FIND where the options make them commands",
       "help\n?\nFIND  Ham   radio  \nFind\n",
       true,
       true,
       {help + " help", help + " ?", find + " FIND Ham radio", find + " Find"},
       4},
      {"forwarding lines among the commands still set the route",
       "GET a.txt\nR:1 @:LATER.BBS\nGET b.txt\n",
       false,
       false,
       {get + " a.txt", get + " b.txt"},
       2},
      {"only the first `keep` are kept, every one counted",
       "GET 1\nGET 2\nGET 3\nGET 4\nGET 5\n",
       false,
       false,
       {get + " 1", get + " 2", get + " 3"},
       5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ScratchDir dir;
    // A row that expects fewer requests kept than counted gets exactly that number as its limit:
    // the last row keeps 3 of 5, so `keep` is 3. The other rows use 20 and lose nothing.
    body::Requests more =
        body_language(row.help, row.find, row.kept.size() < static_cast<std::size_t>(row.count) ? row.kept.size() : 20);
    std::string route;
    // The title is always x.txt and the header's forwarding line names HOME.BBS, so each row also
    // shows that its body leaves the title's name alone.
    EXPECT_EQ(read_one("SP T < S\nx.txt\nR:1 @:HOME.BBS\n\n" + row.body + "/EX\n", &more, &route), "x.txt");
    EXPECT_EQ(names_of(more), row.kept);
    EXPECT_EQ(more.count, row.count);
    // The last forwarding line wins, even one between two commands: the row with LATER.BBS in its
    // body must end on that route, the others on the header's.
    EXPECT_EQ(route, std::string(row.body).find("LATER") != std::string::npos ? "@ LATER.BBS" : "@ HOME.BBS");
  }
}

TEST(BodyCommands, TitleFindTakesTheRestOfTheTitleLine) {
  ScratchDir dir;
  body::Requests more = body_language(false, true);
  // With commands in the body off, the GET line below is plain text and the count stays 0, while a
  // FIND in the title still works: the two switches are independent.
  more.language.body = false;
  EXPECT_EQ(read_one("SP T < S\nfind  ham radio\nGET a.txt\n/EX\n", &more), "find");
  // The name is the title's first word alone; title_find holds the whole line with its run of
  // spaces cut to one.
  EXPECT_EQ(more.title_find.view(), "find ham radio");
  EXPECT_EQ(more.count, 0);
  // Without FIND ON the title is a name like any other.
  more.language.find = false;
  // The same `more` is used again and still holds the first message's search, so the empty
  // title_find expected next also shows that each read clears it.
  EXPECT_EQ(read_one("SP T < S\nfind ham\n/EX\n", &more), "find");
  EXPECT_EQ(more.title_find.view(), "");
}

// Whatever the body holds, reading it for commands gives every message the
// sender, route and name that reading its title alone gives, and finds the
// next message where that reading does: random bodies of command words,
// forwarding lines, slash lines and text, in random case.
TEST(BodyCommands, ABodyNeverChangesWhatTheTitleGives) {
  // A fixed seed gives the same bodies in every run, so a failure can be repeated.
  std::mt19937 random(1921);
  // Pieces are joined with nothing between them, so commands also turn up in mid-line. The newline
  // stands three times among the 27 to break lines often enough.
  const std::vector<std::string> pieces = {"GET ",  "get ", "LIST",        "dir ",         "FIND ", "HELP", "?",
                                           "END",   "quit", "R:1 @:A.BBS", "R:2 b@B.BBS ", "R:",    "/EX",  "/ex",
                                           "/AB",   " /EX", "/x",          "x.txt",        "a/b",   "  ",   "\t",
                                           "hello", "E",    "SP T < X",    "\n",           "\n",    "\n"};
  for (int round = 0; round < 300; ++round) {
    std::string text;
    for (int m = 0; m < 4; ++m) {
      text += "SP T" + std::to_string(m) + " < S" + std::to_string(m) + "\nt" + std::to_string(m) + ".txt\n";
      const int n = static_cast<int>(random() % 30);
      for (int i = 0; i < n; ++i) text += pieces[random() % pieces.size()];
      // The newline in front puts the end line on a line of its own even when the last piece left
      // one open. A random /EX may still end the message earlier; both readers must then agree on
      // what follows.
      text += "\n/EX\n";
    }
    SCOPED_TRACE(text);
    ScratchDir dir;
    write_file("VORKEN.TMP", crlf(text));
    // Two separate opens of one file, so each reader moves its own position.
    dos::TextFile plain, read_for_commands;
    ASSERT_TRUE(plain.open("VORKEN.TMP", dos::Mode::read));
    ASSERT_TRUE(read_for_commands.open("VORKEN.TMP", dos::Mode::read));
    // Keeps only 5 requests, fewer than a body of up to 29 pieces can hold, so reading on past a
    // full list is tried as well.
    body::Requests more = body_language(true, true, 5);
    Text s1, r1, n1, s2, r2, n2;
    for (;;) {
      const RequestRead a = read_request(plain, s1, r1, n1);
      const RequestRead b = read_request(read_for_commands, s2, r2, n2, &more);
      ASSERT_EQ(a, b);
      EXPECT_EQ(s1.view(), s2.view());
      EXPECT_EQ(r1.view(), r2.view());
      EXPECT_EQ(n1.view(), n2.view());
      // Both must stop at the same offset after every message. A difference ends the test here,
      // since every later message would then differ too.
      ASSERT_EQ(plain.tell(), read_for_commands.tell());
      // Checked last, so the result that ends the file is compared between the two readers as
      // well.
      if (a != RequestRead::request) break;
    }
  }
}

// ---- Whole runs ---------------------------------------------------------------

std::string message(std::string_view sender, std::string_view title, std::string_view body) {
  // The body must be empty or end in a newline, or the end line would be joined to its last line
  // and not end the message.
  return crlf("SP SRVCAL < " + std::string(sender) + "\n" + std::string(title) +
              "\nR:930602/1804Z @:HOME.BBS [Home] #:101\n\n" + std::string(body) + "/EX\n");
}

// The one reply for all requests of a message past the limit: `names` are listed in order, and
// `more` counts those beyond the list. With `more` at 0 that line is left out.
std::string not_answered(std::string_view sender, long long limit, const std::vector<std::string>& names,
                         long long more) {
  std::string text = "\n \n Sorry the server answers at most " + std::to_string(limit) +
                     " requests in one message. \n These were not answered: \n";
  for (const std::string& n : names) text += "   " + n + " \n";
  if (more > 0) text += "   and " + std::to_string(more) + " more \n";
  text += " Please ask for them in another message. \n Thank you... \n \n\n/EX\n";
  return head(sender, "NOT ANSWERED") + crlf(text);
}

// CHESS.TXT lies outside C:/FILES on purpose: a request for games/chess.txt reaches it, and the
// log then shows its full path.
void served_files(std::string_view options) {
  setup(options);
  put("C:/FILES/A.TXT", "alpha\r\n");
  put("C:/FILES/B.TXT", "beta\r\n");
  put("C:/FILES/DOCS/C.TXT", "gamma\r\n");
  put("C:/GAMES/CHESS.TXT", "e2-e4\r\n");
}

// `bytes` is the size with its line end: "alpha\r\n" counts 7, "beta\r\n" 6.
std::string served(std::string_view name, int bytes) {
  return " File: " + std::string(name) + " sucessfully processed " + std::to_string(bytes) + " bytes \r\n";
}

TEST(BodyRequests, EachGetsItsReplyAndThoseOverTheLimitOneMore) {
  ScratchDir dir;
  served_files("MAXFILES 3\r\n");
  // The title counts towards the limit: a.txt, b.txt and chess.txt use up A's 3, and the next
  // three are refused. END keeps signature.txt from being a request at all. "Greetings" in B's
  // body only begins like GET, and C's body is answered although its title names no file.
  RunResult r =
      run(message("A", "a.txt",
                  "Hello, please send:\nget b.txt\n  Get games/chess.txt\nLIST docs\ndir *.txt\n"
                  "GET missing.txt\nEND\nGET signature.txt\n73 de A\n") +
          message("B", "b.txt", "Hello there,\nGreetings and regards\n") + message("C", "Files", "GET docs\\c.txt\n"));
  EXPECT_EQ(r.status, 0);
  // Replies keep the order of the requests, with the refusal after A's answers and before B's. A
  // refused name is never looked up: missing.txt is only listed, with no apology of its own.
  EXPECT_EQ(read_file("VORKEN.OUT"), file_reply("A", "A.TXT", "alpha\r\n") + file_reply("A", "B.TXT", "beta\r\n") +
                                         file_reply("A", "GAMES\\CHESS.TXT", "e2-e4\r\n") +
                                         not_answered("A", 3, {"docs\\", "*.txt", "missing.txt"}, 0) +
                                         file_reply("B", "B.TXT", "beta\r\n") + apology("C", "Files") +
                                         file_reply("C", "DOCS\\C.TXT", "gamma\r\n"));
  // The three refused requests share one error line and get no request lines.
  EXPECT_EQ(log_without_stamps(), logged_request("A", "a.txt") + served("a.txt", 7) + logged_request("A", "b.txt") +
                                      served("b.txt", 6) + logged_request("A", "games\\chess.txt") +
                                      served("C:\\GAMES\\chess.txt", 7) +
                                      " PELDRAN: ERROR: more than 3 requests in one message, 3 not answered \r\n" +
                                      logged_request("B", "b.txt") + served("b.txt", 6) + logged_request("C", "Files") +
                                      " PELDRAN: ERROR: can't open 'Files'\r\n"
                                      " PELDRAN: REASON: no such file: 'C:/FILES/Files'\r\n" +
                                      logged_request("C", "docs\\c.txt") + served("docs\\c.txt", 7) + logged_done);
}

// The reply past the limit names the first few and counts the rest; the
// limit per sender counts every request of a body.
TEST(BodyRequests, ManyOverTheLimitAndTheLimitPerSender) {
  ScratchDir dir;
  served_files("MAXFILES 2\r\nMAXREQUESTS 2\r\n");
  std::string body;
  for (int i = 1; i <= 13; ++i) body += "GET n" + std::to_string(i) + "\n";
  // The first message uses up both requests the sender has. In the second, a.txt and n1 are within
  // the limit per message but over the one per sender, so each gets that refusal. The 12 from n2
  // to n13 are over the limit per message.
  RunResult r = run(message("A", "a.txt", "GET b.txt\n") + message("A", "a.txt", body));
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> named;
  // Ten names are listed, n2 to n11; n12 and n13 appear only as the 2 more.
  for (int i = 2; i <= 11; ++i) named.push_back("n" + std::to_string(i));
  const std::string over = crlf(
      "\n \n Sorry the server could not process your request \n for the file: A.TXT \n\n"
      " The server answers at most 2 requests from one user \n at a time. Please ask for this file again later. \n"
      " Thank you... \n \n\n/EX\n");
  const std::string over_n1 = crlf(
      "\n \n Sorry the server could not process your request \n for the file: N1 \n\n"
      " The server answers at most 2 requests from one user \n at a time. Please ask for this file again later. \n"
      " Thank you... \n \n\n/EX\n");
  EXPECT_EQ(read_file("VORKEN.OUT"), file_reply("A", "A.TXT", "alpha\r\n") + file_reply("A", "B.TXT", "beta\r\n") +
                                         head("A", "A.TXT") + over + head("A", "N1") + over_n1 +
                                         not_answered("A", 2, named, 2));
}

// With the option off a body's commands are text, byte for byte as ever.
TEST(BodyRequests, OffTheBodyIsText) {
  ScratchDir dir;
  served_files("");
  // B.TXT exists, so a GET taken for a request would show up as a second reply and as more lines
  // in the log.
  RunResult r = run(message("A", "a.txt", "GET b.txt\nLIST *\n"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file("VORKEN.OUT"), file_reply("A", "A.TXT", "alpha\r\n"));
  EXPECT_EQ(log_without_stamps(), logged_request("A", "a.txt") + served("a.txt", 7) + logged_done);
}

}  // namespace
