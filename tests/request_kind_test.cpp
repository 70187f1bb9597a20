// A request classified once: the link table, the served area's bounds and
// the listing rules each settle their part of it from the name as delivered.
#include "mail/request_kind.h"

#include <gtest/gtest.h>
#include <string>

#include "dos/text_file.h"
#include "testing.h"

namespace {

using request_kind::Kind;
using testing_support::crlf;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

struct Classified {
  request_kind::Request request;
  std::string log;  // what the lookup wrote to the run log
};

Classified classify(body::Command command, std::string_view name, std::string_view base) {
  dos::TextFile log;
  EXPECT_TRUE(log.open("RUN.LOG", dos::Mode::append));
  Classified out;
  request_kind::classify({command, Text(name)}, base, log, out.request);
  EXPECT_TRUE(log.close());
  out.log = read_file("RUN.LOG");
  std::remove("RUN.LOG");
  return out;
}

TEST(RequestKind, EachNameIsClassifiedOnceWithWhereItIsLookedForAndItsListing) {
  ScratchDir dir;
  write_file("VEXO.CFG", crlf("GAMES C:\\BBS\\GAMES\\\nOLD* C:\\OLD\\\nEND\n"));
  using C = body::Command;
  struct Row {
    C command;
    const char* name;
    const char* base;
    Kind kind;
    const char* resolved;
    const char* path;
    bool listable;
    // The listing, where listable: directory, mask, prefix, top.
    const char* directory;
    const char* mask;
    const char* prefix;
    bool top;
  } rows[] = {
      // A plain name: the file, or where the host has a directory there, its listing.
      {C::get, "README.TXT", "FILES\\", Kind::file, "README.TXT", "FILES\\README.TXT", true, "FILES\\README.TXT", "",
       "README.TXT\\", false},
      {C::get, "DOCS/A.TXT", "", Kind::file, "DOCS/A.TXT", "DOCS/A.TXT", true, "DOCS/A.TXT", "", "DOCS/A.TXT\\", false},
      // A separator at the end: the directory.
      {C::get, "DOCS\\", "FILES\\", Kind::directory, "DOCS\\", "FILES\\DOCS\\", true, "FILES\\DOCS\\", "", "DOCS\\",
       false},
      {C::list, "DOCS\\", "FILES\\", Kind::directory, "DOCS\\", "FILES\\DOCS\\", true, "FILES\\DOCS\\", "", "DOCS\\",
       false},
      // A wildcard in the last component: a mask, at the top with the link table's keys.
      {C::get, "*.TXT", "FILES\\", Kind::mask, "*.TXT", "FILES\\*.TXT", true, "FILES\\", "*.TXT", "", true},
      {C::get, "DOCS\\R?AD*", "FILES\\", Kind::mask, "DOCS\\R?AD*", "FILES\\DOCS\\R?AD*", true, "FILES\\DOCS\\",
       "R?AD*", "DOCS\\", false},
      {C::get, "*.*", "C:", Kind::mask, "*.*", "C:*.*", true, "C:", "*.*", "", true},
      // A base directory that names cannot join gets no listing of a mask.
      {C::get, "*.TXT", "FILES", Kind::mask, "*.TXT", "FILES*.TXT", false, "", "", "", false},
      // Through a link: looked for at its target, the listing's names as the requester wrote them.
      {C::get, "GAMES\\CHESS.TXT", "FILES\\", Kind::file, "C:\\BBS\\GAMES\\CHESS.TXT", "C:\\BBS\\GAMES\\CHESS.TXT",
       true, "C:\\BBS\\GAMES\\CHESS.TXT", "", "GAMES\\CHESS.TXT\\", false},
      {C::get, "games\\*.*", "FILES\\", Kind::mask, "C:\\BBS\\GAMES\\*.*", "C:\\BBS\\GAMES\\*.*", true,
       "C:\\BBS\\GAMES\\", "*.*", "games\\", false},
      {C::get, "GAMES\\", "FILES\\", Kind::directory, "C:\\BBS\\GAMES\\", "C:\\BBS\\GAMES\\", true, "C:\\BBS\\GAMES\\",
       "", "GAMES\\", false},
      // A name without a separator that a link rewrote as a whole leads to no listing.
      {C::get, "GAMES", "FILES\\", Kind::file, "C:\\BBS\\GAMES\\AMES", "C:\\BBS\\GAMES\\AMES", false, "", "", "",
       false},
      {C::get, "OLD*", "FILES\\", Kind::mask, "C:\\OLD\\LD*", "C:\\OLD\\LD*", false, "", "", "", false},
      // Refused: empty, rooted, on a drive, or through a parent, the link's rewriting notwithstanding.
      {C::get, "", "FILES\\", Kind::refused, "", "FILES\\", false, "", "", "", false},
      {C::get, "\\ETC\\PASSWD", "FILES\\", Kind::refused, "\\ETC\\PASSWD", "FILES\\\\ETC\\PASSWD", false, "", "", "",
       false},
      {C::get, "C:AUTOEXEC.BAT", "FILES\\", Kind::refused, "C:AUTOEXEC.BAT", "FILES\\C:AUTOEXEC.BAT", false, "", "", "",
       false},
      {C::get, "DOCS\\..\\..\\X", "FILES\\", Kind::refused, "DOCS\\..\\..\\X", "FILES\\DOCS\\..\\..\\X", false, "", "",
       "", false},
      {C::get, "GAMES\\..\\..\\X", "FILES\\", Kind::refused, "C:\\BBS\\GAMES\\..\\..\\X", "C:\\BBS\\GAMES\\..\\..\\X",
       false, "", "", "", false},
      {C::list, "..\\*", "FILES\\", Kind::refused, "..\\*", "FILES\\..\\*", false, "", "", "", false},
      // Commands: looked for nowhere.
      {C::help, "HELP", "FILES\\", Kind::help, "HELP", "", false, "", "", "", false},
      {C::help, "?", "FILES\\", Kind::help, "?", "", false, "", "", "", false},
      {C::find, "FIND GAMES\\ RADIO", "FILES\\", Kind::find, "FIND GAMES\\ RADIO", "", false, "", "", "", false},
  };
  // Each row classified afresh, and into the request the row before it
  // left, as the run reuses one.
  request_kind::Request reused;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("name '") + row.name + "' under '" + row.base + "'");
    const Classified fresh = classify(row.command, row.name, row.base);
    EXPECT_EQ(fresh.log, "");
    dos::TextFile log;
    ASSERT_TRUE(log.open("RUN.LOG", dos::Mode::append));
    request_kind::classify({row.command, Text(row.name)}, row.base, log, reused);
    log.close();
    const request_kind::Request& again = reused;
    for (const request_kind::Request* r : {&fresh.request, &again}) {
      EXPECT_EQ(r->kind, row.kind);
      EXPECT_EQ(r->resolved.view(), row.resolved);
      EXPECT_EQ(r->path.view(), row.path);
      EXPECT_EQ(r->listable, row.listable);
      if (!row.listable) continue;
      EXPECT_EQ(r->listing.directory, row.directory);
      EXPECT_EQ(r->listing.mask, row.mask);
      EXPECT_EQ(r->listing.prefix, row.prefix);
      EXPECT_EQ(r->listing.top, row.top);
    }
  }
}

// Without a link table every request but the help says so in the run log,
// each time, and is served from the base directory.
TEST(RequestKind, AMissingLinkTableIsWarnedOfByEveryLookup) {
  ScratchDir dir;
  const std::string warnings = crlf(
      "VEXO: WARNING: Can't open 'VEXO.CFG'\n"
      "The file 'VEXO.CFG' MUST exist for VIRTUAL VEXO to function\n\n");
  const Classified get = classify(body::Command::get, "GAMES\\A.TXT", "FILES\\");
  EXPECT_EQ(get.request.kind, Kind::file);
  EXPECT_EQ(get.request.path.view(), "FILES\\GAMES\\A.TXT");
  EXPECT_EQ(get.log, warnings);
  EXPECT_EQ(classify(body::Command::get, "..\\A.TXT", "FILES\\").log, warnings);
  EXPECT_EQ(classify(body::Command::find, "FIND X", "FILES\\").log, warnings);
  EXPECT_EQ(classify(body::Command::help, "HELP", "FILES\\").log, "");
}

}  // namespace
