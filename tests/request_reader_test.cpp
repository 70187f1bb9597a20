// Reading request messages out of a work copy, as the BBS spools them.
#include "mail/request_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dos/text_file.h"
#include "testing.h"

namespace {

using testing_support::crlf;

// What one call hands back. Fields a call leaves alone still hold what the
// caller had in them, so they are listed on every call.
struct Call {
  // A work copy that ends inside a body still yields request. It yields end when it stops within
  // the header words or right after a header whose last word is the sender. "SP TOCALL < SENDER
  // EXTRA" with nothing behind it counts as request, although no title was read and the name stays
  // as it was.
  RequestRead result;
  // Filled even when the call returns corrupted or end, so a value here doesn't mean a usable
  // message. In the plain form it is the fourth word: "GARBAGE LINE HERE AND MORE" leaves "AND".
  // In the @ form the fourth word is the BBS, replaced once the sixth word is read, so "SP TOCALL
  // @ LOCAL.BBS <" ends with "LOCAL.BBS" here.
  std::string sender;
  // The last forwarding line with an at sign in its route word decides this. A message without one
  // leaves the value of the message before it, so expected routes run on from call to call in a
  // row.
  std::string route;
  // Slashes are already turned into backslashes here. An empty title is expected as "", which
  // differs from the starting value that marks a name never written; a corrupted header leaves the
  // previous name standing.
  std::string name;
};

// One work copy and the calls made on it in sequence, each continuing where the one before stopped
// reading.
struct Row {
  // Shown as the trace of a failing expectation, so it should tell the rows apart.
  const char* what;
  std::string text;  // line feeds; the work copy gets CR LF
  // The list may stop before the work copy is used up; run_row makes just as many calls as are
  // listed. Rows that go on to an end result also prove that nothing of the last message was left
  // over to be read as another one.
  std::vector<Call> calls;
};

// What the caller's fields hold before the first call: anything the reader
// leaves untouched shows as these.
const char* const no_sender = "NOCALL";
// Has the "@ ADDRESS" shape of a real route, but START.BBS occurs in no message text, so finding
// it afterwards means that no route word was taken.
const char* const no_route = "@ START.BBS";
// Not empty on purpose of comparison: "" is what a message with an empty title must give, while
// this value shows that the reader never got as far as the title.
const char* const no_name = "NONAME";

// Plays one row through the reader. It has to return void because ASSERT_TRUE leaves the function
// with a plain return; that ends this row alone, and the calling loop goes on with the next.
void run_row(const Row& row) {
  SCOPED_TRACE(row.what);
  // Declared ahead of the file object, so it is destroyed after it: the work copy is gone from use
  // before the directory object goes.
  testing_support::ScratchDir dir;
  testing_support::write_file("VORKEN.TMP", crlf(row.text));
  dos::TextFile work;
  ASSERT_TRUE(work.open("VORKEN.TMP", dos::Mode::read));
  // These live outside the loop, so each call starts with what the last one left. That is how a
  // row can check that a message without forwarding lines keeps an earlier route.
  Text sender(no_sender), route(no_route), name(no_name);
  for (std::size_t i = 0; i < row.calls.size(); ++i) {
    SCOPED_TRACE("call " + std::to_string(i + 1));
    const Call& want = row.calls[i];
    // The call comes first because the three fields are its outputs; the checks below look at them
    // after it. EXPECT rather than ASSERT keeps the row going, so one wrong field can show up
    // again in later calls that were meant to leave it alone.
    EXPECT_EQ(read_request(work, sender, route, name), want.result);
    EXPECT_EQ(sender.view(), want.sender);
    EXPECT_EQ(route.view(), want.route);
    EXPECT_EQ(name.view(), want.name);
  }
}

// What remains of a 60-letter word, 49 being the longest text the reader's fields are expected to
// keep. Both strings must stay above the table: namespace-scope objects that need run-time
// construction are built in order of definition, and the table copies from them.
const std::string long49(49, 'L');
// Eleven letters over the limit. The words after it must still be read as separate words, so the
// excess has to be skipped and not handed out as the next word.
const std::string long60(60, 'L');

// The header rows rest on word positions. A third word beginning with an at sign selects the
// longer form, where the separator is the fifth word and the sender the sixth. In "SP TOCALL
// @LOCAL.BBS < SENDER EXTRA" the fifth word is therefore SENDER, which doesn't begin with "<", and
// the result is corrupted with EXTRA as sender. Over-long routes keep 49 characters in total: "@ "
// and 47 letters of address.
const std::vector<Row> messages = {
    {"the usual message: @ form, further words, two R: lines, a text line",
     "SP TOCALL @ LOCAL.BBS < SENDER EXTRA\n"
     "files/readme.txt please\n"
     "R:YYMMDD/HHMM @:RELAY.BBS EXTRA\n"
     "R:YYMMDD/HHMM user@example.com\n"
     "\n"
     "Please send it\n"
     "/EX\n",
     {{RequestRead::request, "SENDER", "@ example.com", "files\\readme.txt"},
      {RequestRead::end, "SENDER", "@ example.com", "files\\readme.txt"},
      {RequestRead::end, "SENDER", "@ example.com", "files\\readme.txt"}}},

    {"a header line that ends with the sender: the title is the next line",
     "SP TOCALL < SENDER\n"
     "readme.txt\n"
     "R:YYMMDD/HHMM @:HOME.BBS\n"
     "/EX\n",
     {{RequestRead::request, "SENDER", "@ HOME.BBS", "readme.txt"},
      {RequestRead::end, "SENDER", "@ HOME.BBS", "readme.txt"}}},

    {"plain form with a further word; no R: line keeps the caller's route",
     "SP TOCALL < SENDER EXTRA\n"
     "a/b/c more words\n"
     "/EX\n",
     {{RequestRead::request, "SENDER", no_route, "a\\b\\c"}, {RequestRead::end, "SENDER", no_route, "a\\b\\c"}}},

    {"other command words, over-long command and separator words",
     "SB TOCALL < ONE\none.txt\n/EX\n"
     "SENDFILE TOCALL <<<< TWO\ntwo.txt\n/EX\n"
     "S TOCALL <X THREE\nthree.txt\n/EX\n",
     {{RequestRead::request, "ONE", no_route, "one.txt"},
      {RequestRead::request, "TWO", no_route, "two.txt"},
      {RequestRead::request, "THREE", no_route, "three.txt"},
      {RequestRead::end, "THREE", no_route, "three.txt"}}},

    {"BBS word joined to the at sign: the @ form reads SENDER as separator",
     "SP TOCALL @LOCAL.BBS < SENDER EXTRA\nname.txt\n/EX\n",
     {{RequestRead::corrupted, "EXTRA", no_route, no_name}}},

    {"no separator in the plain form",
     "SP TOCALL SENDER EXTRA\nname.txt\n/EX\n",
     {{RequestRead::corrupted, "EXTRA", no_route, no_name}}},

    {"no separator in the @ form",
     "SP TOCALL @ LOCAL.BBS SENDER EXTRA\nname.txt\n/EX\n",
     {{RequestRead::corrupted, "EXTRA", no_route, no_name}}},

    {"a separator that begins with > in the plain form: the arrow points the wrong way",
     "SP TOCALL > SENDER EXTRA\nname.txt\n/EX\n",
     {{RequestRead::corrupted, "SENDER", no_route, no_name}}},

    {"a separator that begins with > in the @ form",
     "SP TOCALL @ LOCAL.BBS >SENDER CALL\nname.txt\n/EX\n",
     {{RequestRead::corrupted, "CALL", no_route, no_name}}},

    {"a good message, then one whose header is corrupted",
     "SP TOCALL < ONE\none.txt\nR:1 @:ONE.BBS\n/EX\nGARBAGE LINE HERE AND MORE\n",
     {{RequestRead::request, "ONE", "@ ONE.BBS", "one.txt"}, {RequestRead::corrupted, "AND", "@ ONE.BBS", "one.txt"}}},

    {"two R: lines with further words: the second wins",
     "SP T < S\nn.txt\nR:1 @:FIRST.BBS x\nR:2 @:SECOND.BBS y\n/EX\n",
     {{RequestRead::request, "S", "@ SECOND.BBS", "n.txt"}}},

    {"three R: lines whose route words end their lines: the third wins",
     "SP T < S\nn.txt\nR:1 @:A.BBS\nR:2 @:B.BBS\nR:3 @:C.BBS\nHello there\n/EX\n",
     {{RequestRead::request, "S", "@ C.BBS", "n.txt"}}},

    {"the R: line after a one-word R: line is examined",
     "SP T < S\nn.txt\nR:1 @:A.BBS\nR:2 @:B.BBS\nR:3 NOAT\nHello there\n/EX\n",
     {{RequestRead::request, "S", "@ B.BBS", "n.txt"}}},

    {"R: line right before /EX: each message by its own call",
     "SP FILESRV < ONE\na.txt\nR:1 @:ONE.BBS\n/EX\n"
     "SP FILESRV < TWO\nb.txt\nR:1 @:TWO.BBS\n/EX\n",
     {{RequestRead::request, "ONE", "@ ONE.BBS", "a.txt"},
      {RequestRead::request, "TWO", "@ TWO.BBS", "b.txt"},
      {RequestRead::end, "TWO", "@ TWO.BBS", "b.txt"}}},

    {"a message without R: lines keeps the route of the one before",
     "SP FILESRV < ONE\na.txt\nR:1 @:ONE.BBS\n/EX\n"
     "SP FILESRV < TWO\nb.txt\njust text\n/EX\n",
     {{RequestRead::request, "ONE", "@ ONE.BBS", "a.txt"}, {RequestRead::request, "TWO", "@ ONE.BBS", "b.txt"}}},

    {"an R: word alone on its line sets no route",
     "SP T < S\nn.txt\nR:1\n@:NEXT.BBS\n/EX\n"
     "SP T < S2\nm.txt\nR:1\n/EX\n",
     {{RequestRead::request, "S", no_route, "n.txt"},
      {RequestRead::request, "S2", no_route, "m.txt"},
      {RequestRead::end, "S2", no_route, "m.txt"}}},

    {"a route word without an at sign leaves the route",
     "SP T < S\nn.txt\nR:1 @:KEPT.BBS\nR:2 NOWHERE more\n/EX\n",
     {{RequestRead::request, "S", "@ KEPT.BBS", "n.txt"}}},

    {"a one-word first body line: the next line is still examined",
     "SP T < S\nn.txt\nThanks\nR:1 @:SEEN.BBS\n/EX\n"
     "SP T < S2\nm.txt\nThanks\n/EX\n",
     {{RequestRead::request, "S", "@ SEEN.BBS", "n.txt"}, {RequestRead::request, "S2", "@ SEEN.BBS", "m.txt"}}},

    {"user wording with an upper-case E second does not end the message",
     "SP FILESRV < ONE\na.txt\nHELLO\nYES please\nBEST regards\nSEND ME\nR:1 @:LATE.BBS\n/EX\n"
     "SP FILESRV < TWO\nb.txt\n/EX\n",
     {{RequestRead::request, "ONE", "@ LATE.BBS", "a.txt"},
      {RequestRead::request, "TWO", "@ LATE.BBS", "b.txt"},
      {RequestRead::end, "TWO", "@ LATE.BBS", "b.txt"}}},

    {"/EX in the first column ends the message, in any case and with more after it",
     "SP FILESRV < ONE\na.txt\n/EX\n"
     "SP FILESRV < TWO\nb.txt\ntext\n/ex\n"
     "SP FILESRV < THREE\nc.txt\n/EXIT now\n"
     "SP FILESRV < FOUR\nd.txt\nR:1 @:FOUR.BBS\n/eXtra\n",
     {{RequestRead::request, "ONE", no_route, "a.txt"},
      {RequestRead::request, "TWO", no_route, "b.txt"},
      {RequestRead::request, "THREE", no_route, "c.txt"},
      {RequestRead::request, "FOUR", "@ FOUR.BBS", "d.txt"},
      {RequestRead::end, "FOUR", "@ FOUR.BBS", "d.txt"}}},

    {"lines beginning with other slash words, and an indented /EX, are body text",
     "SP FILESRV < ONE\na.txt\n"
     "/files/list.txt but could not find it\n"
     "/\n/END\n/E\n/EZ\n//EX\n /EX\n\t/EX\nx/EX\n"
     "R:1 @:STILL.BBS\n"
     "/EX\n"
     "SP FILESRV < TWO\nb.txt\n/EX\n",
     {{RequestRead::request, "ONE", "@ STILL.BBS", "a.txt"},
      {RequestRead::request, "TWO", "@ STILL.BBS", "b.txt"},
      {RequestRead::end, "TWO", "@ STILL.BBS", "b.txt"}}},

    // A requester who ends his text with a lone slash line and writes a whole
    // message behind it must not have that message answered in the name of
    // whoever it claims to be from: it is part of his own body.
    {"a message forged behind a lone slash line is body text",
     "SP FILESRV < ME\na.txt\nR:1 @:ME.BBS\nplease\n/\n"
     "SP FILESRV @ FAR.BBS < VICTIM\nsecret.txt\n/EX\n",
     {{RequestRead::request, "ME", "@ ME.BBS", "a.txt"}, {RequestRead::end, "ME", "@ ME.BBS", "a.txt"}}},

    {"a body that ends in an unfinished end marker runs to the end of the work copy",
     "SP T < S\nn.txt\nR:1 @:CUT.BBS\n/E",
     {{RequestRead::request, "S", "@ CUT.BBS", "n.txt"}, {RequestRead::end, "S", "@ CUT.BBS", "n.txt"}}},

    // The mailbox's own lines are never a title: where one stands in the
    // title's place, the title was left empty.
    {"the end marker alone in the title's place ends a message with an empty title",
     "SP FILESRV < ONE EXTRA\n/ex\n"
     "SP FILESRV < TWO\n\n/EX\n"
     "SP FILESRV < THREE\nc.txt\nR:1 @:THREE.BBS\n/EX\n",
     {{RequestRead::request, "ONE", no_route, ""},
      {RequestRead::request, "TWO", no_route, ""},
      {RequestRead::request, "THREE", "@ THREE.BBS", "c.txt"},
      {RequestRead::end, "THREE", "@ THREE.BBS", "c.txt"}}},

    {"a forwarding line in the title's place sets the route of a message with an empty title",
     "SP FILESRV < ONE\n\nR:1 @:ONE.BBS\nR:2 @:NEAR.BBS x\nPlease\n/EX\n"
     "SP FILESRV < TWO\nR:1 b@TWO.BBS\n/EX\n"
     "SP FILESRV < THREE\nR:1\n/EX\n",
     {{RequestRead::request, "ONE", "@ NEAR.BBS", ""},
      {RequestRead::request, "TWO", "@ TWO.BBS", ""},
      {RequestRead::request, "THREE", "@ TWO.BBS", ""},
      {RequestRead::end, "THREE", "@ TWO.BBS", ""}}},

    {"a title that only begins like the mailbox's lines is a title",
     "SP T < S\n/files/x.txt\n/EX\nSP T < S2\nRx:1\n/EX\nSP T < S3\n/E\n/EX\n"
     "SP T < S4\n/extra/y.txt\nR:1 @:FOUR.BBS\n/EX\n",
     {{RequestRead::request, "S", no_route, "\\files\\x.txt"},
      {RequestRead::request, "S2", no_route, "Rx:1"},
      {RequestRead::request, "S3", no_route, "\\E"},
      {RequestRead::request, "S4", "@ FOUR.BBS", "\\extra\\y.txt"},
      {RequestRead::end, "S4", "@ FOUR.BBS", "\\extra\\y.txt"}}},

    {"words after /EX on its line belong to no message",
     "SP FILESRV < ONE\na.txt\n/EX SP FILESRV < WRONG\n"
     "SP FILESRV < TWO\nb.txt\n/EX\n",
     {{RequestRead::request, "ONE", no_route, "a.txt"},
      {RequestRead::request, "TWO", no_route, "b.txt"},
      {RequestRead::end, "TWO", no_route, "b.txt"}}},

    {"blank lines, indentation and repeated blanks change nothing (the end marker is in its column)",
     "\n  \n\t\n"
     "  SP   TOCALL \t @   LOCAL.BBS   <   SENDER   EXTRA  \n"
     "\n\n"
     "   files/readme.txt    please\n"
     "\n"
     "   R:1    @:HOME.BBS    x\n"
     "\n\n"
     "  text line\n"
     "\n"
     "/EX  \n"
     "\n  \n",
     {{RequestRead::request, "SENDER", "@ HOME.BBS", "files\\readme.txt"},
      {RequestRead::end, "SENDER", "@ HOME.BBS", "files\\readme.txt"}}},

    {"empty work copy",
     "",
     {{RequestRead::end, no_sender, no_route, no_name}, {RequestRead::end, no_sender, no_route, no_name}}},

    {"only whitespace", "  \n\n\t \n \v\f\n", {{RequestRead::end, no_sender, no_route, no_name}}},

    {"fewer than four words", "SP TOCALL <", {{RequestRead::end, no_sender, no_route, no_name}}},

    {"a header line as the last line", "SP TOCALL < SENDER\n\n  \n", {{RequestRead::end, "SENDER", no_route, no_name}}},

    {"an @ form header cut short after the separator",
     "SP TOCALL @ LOCAL.BBS <",
     {{RequestRead::end, "LOCAL.BBS", no_route, no_name}}},

    {"an @ form header as the last line",
     "SP TOCALL @ LOCAL.BBS < SENDER\n",
     {{RequestRead::end, "SENDER", no_route, no_name}}},

    {"the end of the work copy comes before the separator test",
     "SP TOCALL @ LOCAL.BBS X",
     {{RequestRead::end, "LOCAL.BBS", no_route, no_name}}},

    {"the work copy ends after a header line with a further word",
     "SP TOCALL < SENDER EXTRA\n",
     {{RequestRead::request, "SENDER", no_route, no_name}, {RequestRead::end, "SENDER", no_route, no_name}}},

    {"the work copy ends in the body, without an end marker",
     "SP T < S\nn.txt\nR:1 @:CUT.BBS\nsome text",
     {{RequestRead::request, "S", "@ CUT.BBS", "n.txt"}, {RequestRead::end, "S", "@ CUT.BBS", "n.txt"}}},

    {"the work copy ends right after an R: word",
     "SP T < S\nn.txt\nR:1 @:CUT.BBS x\nR:2   ",
     {{RequestRead::request, "S", "@ CUT.BBS", "n.txt"}, {RequestRead::end, "S", "@ CUT.BBS", "n.txt"}}},

    {"a Ctrl-Z ends the work copy",
     "SP T < S\nn.txt\n/EX\n\x1a SP T < AFTER\nm.txt\n/EX\n",
     {{RequestRead::request, "S", no_route, "n.txt"}, {RequestRead::end, "S", no_route, "n.txt"}}},

    {"over-long sender, name and body words are cut, word boundaries kept",
     "SP TOCALL < " + long60 + " EXTRA\n" + long60 + "/x.txt more\n" + "R:" + long60 + " @:HOME.BBS\n/EX\n",
     {{RequestRead::request, long49, "@ HOME.BBS", long49}}},

    {"an over-long route word is cut",
     "SP T < S\nn.txt\nR:1 @" + long60 +
         "\n/EX\n"
         "SP T < S2\nm.txt\nR:1 @:" +
         long60 + "\n/EX\n",
     {{RequestRead::request, "S", "@ " + std::string(47, 'L'), "n.txt"},
      {RequestRead::request, "S2", "@ " + std::string(47, 'L'), "m.txt"}}},

    {"an over-long addressee changes nothing",
     "SP " + long60 + " < SENDER\nn.txt\n/EX\n",
     {{RequestRead::request, "SENDER", no_route, "n.txt"}}},
};

// Rows share nothing, since run_row gives each its own directory, file and fields; they can be
// added or reordered freely.
TEST(RequestReader, ReadsMessages) {
  for (const Row& row : messages) run_row(row);
}

// Each BBS on the way writes its address in its own form; the reply is always
// routed as "@ ADDRESS".
TEST(RequestReader, NormalisesRouteWords) {
  struct RouteRow {
    // Placed after the "R:" word of the forwarding line, and used again as the row's trace label.
    const char* word;
    // Equals no_route where the word has no at sign, meaning the caller's route must come back
    // untouched.
    const char* route;
  };
  const RouteRow rows[] = {
      {"@:HOME.BBS", "@ HOME.BBS"},          {"@HOME.BBS", "@ HOME.BBS"},   {"user@HOME.BBS", "@ HOME.BBS"},
      {"user@example.com", "@ example.com"}, {"X@:HOME.BBS", "@ HOME.BBS"}, {"@", "@ "},
      {"a@b@HOME.BBS", "@ b@HOME.BBS"},      {"@@HOME.BBS", "@ @HOME.BBS"}, {"NOAT.BBS", no_route},
  };
  for (const RouteRow& r : rows) {
    // The route word ends its line and the end marker follows at once, so the reader must take the
    // word without running on into the marker.
    std::string text = std::string("SP T < S\nn.txt\nR:YYMMDD/HHMM ") + r.word + "\n/EX\n";
    run_row({r.word, text, {{RequestRead::request, "S", r.route, "n.txt"}}});
  }
}

// Before the first R: line of a run the caller's route is empty, and it stays
// empty rather than turning into a stray blank.
TEST(RequestReader, EmptyRouteStaysEmpty) {
  testing_support::ScratchDir dir;
  testing_support::write_file("VORKEN.TMP", crlf("SP T < S\nn.txt\n/EX\n"));
  dos::TextFile work;
  ASSERT_TRUE(work.open("VORKEN.TMP", dos::Mode::read));
  // Default-constructed rather than seeded, which is why this test doesn't go through run_row: the
  // starting route there is never empty.
  Text sender, route, name;
  EXPECT_EQ(read_request(work, sender, route, name), RequestRead::request);
  // Putting "@ " in front without having found a route word would show here.
  EXPECT_EQ(route.view(), "");
  EXPECT_EQ(sender.view(), "S");
}

// A body that holds a 7PLUS error report hands it back whole, LF line
// ends; a forwarding line, the end marker and the next message are read as
// ever around it.
TEST(RequestReader, KeepsAnErrorReportInTheBody) {
  // Both marker lines, with their leading blank, belong to the expected text. It is written out
  // with CR LF through crlf and compared with plain line feeds.
  const std::string report =
      " go_text. TEST.ERR\n7PLUS error report: TEST.BIN 08A /TEST.BIN/ 36000\n02\n00A FFF\n"
      "[1AC29084]\n00\nCRC 6FBF\n stop_text.\n";
  // Each row is the body of a first message that is followed by a second one without a report.
  struct ReportRow {
    const char* what;
    // Goes between a fixed HOME.BBS forwarding line and the end marker, so it needs its own final
    // line feed to keep "/EX" in the first column.
    std::string body;
    // Empty where the body holds none. A report without its closing line is still handed back as
    // far as it goes, and one that is too long is cut at report_limit: the opening line takes 12
    // characters with its line feed, leaving report_limit - 12 of the x's.
    std::string report;
    // The route after the first message: HOME.BBS from the fixed line, unless the body brings a
    // later forwarding line, as the NEAR.BBS row does.
    std::string route;
  } rows[] = {
      {"no report", "Please\n go_text\n", "", "@ HOME.BBS"},
      {"a report, an indented forwarding line before it, text behind it",
       "   R:930602/1900Z @:NEAR.BBS\n" + report + "thanks\n", report, "@ NEAR.BBS"},
      {"the first report only", report + report, report, "@ HOME.BBS"},
      {"cut short by the end marker", " go_text. TEST.ERR\n02\n", " go_text. TEST.ERR\n02\n", "@ HOME.BBS"},
      {"longer than a report can be", " go_text. X\n" + std::string(report_limit, 'x') + "\n",
       (" go_text. X\n" + std::string(report_limit, 'x')).substr(0, report_limit), "@ HOME.BBS"},
  };
  for (const ReportRow& row : rows) {
    SCOPED_TRACE(row.what);
    testing_support::ScratchDir dir;
    // The second message shows that the end marker is still found behind a whole, an unfinished or
    // an over-long report.
    testing_support::write_file("VORKEN.TMP", crlf("SP SRV < A\ntest.bin\nR:930602/1804Z @:HOME.BBS\n" + row.body +
                                                   "/EX\nSP SRV < B\nnext.txt\n/EX\n"));
    dos::TextFile work;
    ASSERT_TRUE(work.open("VORKEN.TMP", dos::Mode::read));
    Text sender, route, name;
    // Starts with other text so that the row without a report proves the reader empties the string
    // and doesn't merely leave it alone.
    std::string kept = "stale";
    EXPECT_EQ(read_request(work, sender, route, name, nullptr, &kept), RequestRead::request);
    EXPECT_EQ(kept, row.report);
    EXPECT_EQ(route.view(), row.route);
    // The same string is passed again, still holding the first message's report in most rows; the
    // second message must not inherit it.
    EXPECT_EQ(read_request(work, sender, route, name, nullptr, &kept), RequestRead::request);
    EXPECT_EQ(sender.view(), "B");
    EXPECT_EQ(kept, "");
  }
}

// The conversion works in place on the Text, so each row builds a fresh one.
TEST(SlashesToBackslashes, TurnsSlashesIntoBackslashes) {
  struct SlashRow {
    std::string in;
    std::string out;
  };
  // Backslashes already present stay as they are. The last row is 49 characters long with its
  // slash at the very end, the longest text the reader rows expect, so a loop that stops one
  // character early fails there.
  const SlashRow rows[] = {
      {"a/b/c", "a\\b\\c"},
      {"", ""},
      {"README.TXT", "README.TXT"},
      {"//x\\y/", "\\\\x\\y\\"},
      {std::string(48, 'd') + "/", std::string(48, 'd') + "\\"},
  };
  for (const SlashRow& r : rows) {
    Text t(r.in);
    slashes_to_backslashes(t);
    // Adds the input to a failure message, as these rows have no trace of their own.
    EXPECT_EQ(t.view(), r.out) << r.in;
  }
}

// What stands behind the terminator is no part of the name.
TEST(SlashesToBackslashes, StopsAtTheTerminator) {
  Text t("a/b/c");
  // The shorter text is expected to overwrite only the front of the buffer: "a/b/c" becomes "a", a
  // terminator, then the old "b/c".
  t.assign("a");
  slashes_to_backslashes(t);
  EXPECT_EQ(t.view(), "a");
  // Index 3 lies beyond the view, at the second slash of the first text. It must still be a slash,
  // which holds only if assign leaves the old characters there and the conversion stops at index
  // 1.
  EXPECT_EQ(t[3], '/');
}

}  // namespace
