#include "mail/link_table.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "dos/sys.h"

#include "dos/text_file.h"
#include "testing.h"

namespace {

using testing_support::crlf;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

// The sysop's example table, one pair per line, written the DOS way.
const std::string example_table = crlf(
    "GAMES C:\\BBS\\GAMES\\\n"
    "hamradio D:\\RADIO\\\n"
    "NEWS C:\\NEWS\\\n"
    "DOCS C:\\DOCS\n"
    "G\\CHESS.TXT C:\\BBS\\GAMES\\\n"
    "END\n"
    "OLD C:\\OLD\\\n");

const std::string missing_table_warnings =
    "VEXO: WARNING: Can't open 'VEXO.CFG'\r\n"
    "The file 'VEXO.CFG' MUST exist for VIRTUAL VEXO to function\r\n\r\n";

struct Outcome {
  LinkLookup result = LinkLookup::none;
  std::string name;
  std::string log;          // the run log's bytes after the call
  bool tail_blank = false;  // every byte behind the name's terminator is zero
};

// One call the way the request loop makes it: the name in the caller's field
// (with leftovers of an earlier, longer name behind it) and the run log open
// for appending. The log is closed before its bytes are read back.
Outcome resolve(std::string_view requested) {
  PathText name;
  std::memset(name.text, 'Z', sizeof name.text);
  name.assign(requested);
  dos::TextFile log;
  EXPECT_TRUE(log.open("RUN.LOG", dos::Mode::append));
  Outcome out;
  out.result = resolve_links(name, log);
  EXPECT_TRUE(log.close());
  out.name = std::string(name.view());
  std::size_t end = name.size();
  out.tail_blank = std::all_of(name.text + end, name.text + sizeof name.text, [](char c) { return c == '\0'; });
  out.log = read_file("RUN.LOG");
  std::filesystem::remove("RUN.LOG");
  return out;
}

void expect_resolves(std::string_view requested, std::string_view expected_name, LinkLookup expected_result) {
  Outcome out = resolve(requested);
  EXPECT_EQ(out.result, expected_result);
  EXPECT_EQ(out.name, expected_name);
  EXPECT_TRUE(out.tail_blank);
  EXPECT_EQ(out.log, "") << "the run log is written only when the table is missing";
}

TEST(ResolveLinks, WorkedExamplesOfTheExampleTable) {
  struct Row {
    const char* name;
    const char* after;
    LinkLookup result;
  };
  const Row rows[] = {
      {"GAMES\\CHESS.TXT", "C:\\BBS\\GAMES\\CHESS.TXT", LinkLookup::matched},
      {"games\\chess.txt", "C:\\BBS\\GAMES\\chess.txt", LinkLookup::matched},
      {"HamRadio\\BANDS.TXT", "D:\\RADIO\\BANDS.TXT", LinkLookup::matched},
      {"DOCS\\README.TXT", "C:\\DOCSREADME.TXT", LinkLookup::matched},
      {"NEWS\\", "C:\\NEWS\\", LinkLookup::matched},
      {"NEWS", "C:\\NEWS\\EWS", LinkLookup::matched},
      {"g\\chess.txt", "C:\\BBS\\GAMES\\chess.txt", LinkLookup::matched},
      {"G\\OTHER.TXT", "G\\OTHER.TXT", LinkLookup::none},
      {"\\GAMES\\CHESS.TXT", "\\GAMES\\CHESS.TXT", LinkLookup::none},
      {"OLD\\A.TXT", "OLD\\A.TXT", LinkLookup::none},
      {"MISC\\A.TXT", "MISC\\A.TXT", LinkLookup::none},
  };
  ScratchDir dir;
  write_file("VEXO.CFG", example_table);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    expect_resolves(row.name, row.after, row.result);
  }
}

// Tables of every shape the sysop may write, each with one requested name.
TEST(ResolveLinks, TableShapes) {
  const std::string long_key(60, 'K');
  const std::string key_prefix(49, 'K');
  const std::string wide_target = "W:\\" + std::string(200, 'w') + "\\";
  const std::string overlong_target(3000, 'x');
  struct Row {
    const char* what;
    std::string table;
    std::string name;
    std::string after;
    LinkLookup result;
  };
  const Row rows[] = {
      {"slash after the first directory", example_table, "GAMES/CHESS.TXT", "C:\\BBS\\GAMES\\CHESS.TXT",
       LinkLookup::matched},
      {"only the first directory counts", example_table, "NEWS\\GAMES\\X.TXT", "C:\\NEWS\\GAMES\\X.TXT",
       LinkLookup::matched},
      {"a later directory is not looked up", example_table, "DIR\\GAMES\\X.TXT", "DIR\\GAMES\\X.TXT", LinkLookup::none},
      {"slash and backslash mixed", example_table, "GAMES/SUB\\X.TXT", "C:\\BBS\\GAMES\\SUB\\X.TXT",
       LinkLookup::matched},
      {"one-character name gives the target alone", "A T:\\A\\\n", "A", "T:\\A\\", LinkLookup::matched},
      {"one-letter directory is compared as the whole name", "G X:\\\n", "G\\OTHER.TXT", "G\\OTHER.TXT",
       LinkLookup::none},
      {"key with a leading separator", "\\GAMES\\CHESS.TXT C:\\\n", "\\GAMES\\CHESS.TXT", "C:\\GAMES\\CHESS.TXT",
       LinkLookup::matched},
      {"END ends the table", crlf("END\nGAMES C:\\G\\\n"), "GAMES\\F", "GAMES\\F", LinkLookup::none},
      {"ENDING ends the table", crlf("ENDING C:\\E\\\nGAMES C:\\G\\\n"), "GAMES\\F", "GAMES\\F", LinkLookup::none},
      {"END as the last word", "NEWS N:\\\nEND", "GAMES\\F", "GAMES\\F", LinkLookup::none},
      {"pairs before END are used", "NEWS N:\\\nEND", "NEWS\\F", "N:\\F", LinkLookup::matched},
      {"end in small letters is a key", "end E:\\\n", "END\\A.TXT", "E:\\A.TXT", LinkLookup::matched},
      {"End in mixed case is a key", "End E:\\\n", "end\\a.txt", "E:\\a.txt", LinkLookup::matched},
      {"endgame is a key", "endgame G:\\\n", "ENDGAME\\X", "G:\\X", LinkLookup::matched},
      {"last pair with a line end", crlf("A X:\\\nGAMES C:\\G\\\n"), "GAMES\\F", "C:\\G\\F", LinkLookup::matched},
      {"last pair without a line end", crlf("A X:\\\nGAMES C:\\G\\"), "GAMES\\F", "C:\\G\\F", LinkLookup::matched},
      {"odd last word pairs with the previous target", crlf("OTHER O:\\\nGAMES"), "GAMES\\F", "O:\\F",
       LinkLookup::matched},
      {"odd last word with a line end", crlf("OTHER O:\\\nGAMES\n"), "GAMES\\F", "O:\\F", LinkLookup::matched},
      {"a lone key is no pair", "GAMES", "GAMES\\F", "GAMES\\F", LinkLookup::none},
      {"a lone key with a line end is no pair", crlf("GAMES\n"), "GAMES\\F", "GAMES\\F", LinkLookup::none},
      {"first of two equal keys wins", crlf("GAMES A:\\\ngames B:\\\n"), "GAMES\\F", "A:\\F", LinkLookup::matched},
      {"empty table", "", "GAMES\\F", "GAMES\\F", LinkLookup::none},
      {"only whitespace", " \r\n\t\v\f\r\n", "GAMES\\F", "GAMES\\F", LinkLookup::none},
      {"zero bytes are whitespace", std::string("\0GAMES\0C:\\G\\\0", 13), "GAMES\\F", "C:\\G\\F", LinkLookup::matched},
      {"Ctrl-Z ends the table", crlf("GAMES C:\\G\\\n\x1aNEWS N:\\\n"), "NEWS\\F", "NEWS\\F", LinkLookup::none},
      {"lone carriage returns are dropped", "GA\rMES C:\\\rG\\\n", "GAMES\\F", "C:\\G\\F", LinkLookup::matched},
      {"pairing goes by words, not lines", crlf("GAMES\nC:\\G\\ NEWS N:\\\n"), "NEWS\\F", "N:\\F", LinkLookup::matched},
      {"a third word on a line is a key", crlf("AA B: CC\nD:\\\n"), "CC\\F", "D:\\F", LinkLookup::matched},
      {"only a-z fold, not bytes above 0x7F", "\xe9t X:\\\n", "\xc9T\\F", "\xc9T\\F", LinkLookup::none},
      {"bytes above 0x7F equal themselves", "\xe9t X:\\\n", "\xe9T\\F", "X:\\F", LinkLookup::matched},
      {"an overlong key keeps the pairing", long_key + " T:\\\nGAMES C:\\\n", "GAMES\\F", "C:\\F", LinkLookup::matched},
      {"an overlong key never matches", long_key + " T:\\\n", key_prefix + "\\F", key_prefix + "\\F", LinkLookup::none},
      {"a wide target is kept whole", "GAMES " + wide_target + "\n", "GAMES\\F.TXT", wide_target + "F.TXT",
       LinkLookup::matched},
      {"an overlong target does not match", "GAMES " + overlong_target + "\n", "GAMES\\F", "GAMES\\F",
       LinkLookup::none},
      {"the scan goes on past an overlong target", "GAMES " + overlong_target + "\nGAMES C:\\\n", "GAMES\\F", "C:\\F",
       LinkLookup::matched},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ScratchDir dir;
    write_file("VEXO.CFG", row.table);
    expect_resolves(row.name, row.after, row.result);
  }
}

TEST(ResolveLinks, MissingTableWarnsOnEveryCall) {
  ScratchDir dir;
  for (int call = 0; call < 2; ++call) {
    Outcome out = resolve("GAMES\\CHESS.TXT");
    EXPECT_EQ(out.result, LinkLookup::no_table);
    EXPECT_EQ(out.name, "GAMES\\CHESS.TXT");
    EXPECT_TRUE(out.tail_blank);
    EXPECT_EQ(out.log, missing_table_warnings);
  }
}

TEST(ResolveLinks, TableThatIsNoFileCountsAsMissing) {
  ScratchDir dir;
  std::filesystem::create_directory("VEXO.CFG");
  Outcome out = resolve("GAMES\\CHESS.TXT");
  EXPECT_EQ(out.result, LinkLookup::no_table);
  EXPECT_EQ(out.name, "GAMES\\CHESS.TXT");
  EXPECT_EQ(out.log, missing_table_warnings);
}

// The sysop may edit, remove or restore the table while a run goes on.
TEST(ResolveLinks, ChangeToTheTableTakesEffectOnTheNextCall) {
  ScratchDir dir;
  write_file("VEXO.CFG", crlf("GAMES C:\\OLD\\\n"));
  expect_resolves("GAMES\\F", "C:\\OLD\\F", LinkLookup::matched);
  write_file("VEXO.CFG", crlf("GAMES C:\\NEW\\\n"));
  expect_resolves("GAMES\\F", "C:\\NEW\\F", LinkLookup::matched);
  write_file("VEXO.CFG", crlf("END\nGAMES C:\\NEW\\\n"));
  expect_resolves("GAMES\\F", "GAMES\\F", LinkLookup::none);
  std::filesystem::remove("VEXO.CFG");
  EXPECT_EQ(resolve("GAMES\\F").result, LinkLookup::no_table);
  write_file("VEXO.CFG", crlf("GAMES C:\\BACK\\\n"));
  expect_resolves("GAMES\\F", "C:\\BACK\\F", LinkLookup::matched);
}

// Ten thousand pairs K0 to K9999, then GAMES with the target given.
std::string large_table(std::string_view games_target) {
  std::string table;
  for (int i = 0; i < 10000; ++i) table += "K" + std::to_string(i) + " C:\\T" + std::to_string(i % 10) + "\\\r\n";
  return table + "GAMES " + std::string(games_target) + "\r\n";
}

// The table's modification time set far back, the same every time.
void set_old_times() {
  timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, "VEXO.CFG", times, 0), 0);
}

// Long enough for time stamps just set to lie back far enough to be trusted.
void quiet_spell() { ::usleep(150'000); }

// A table that has been quiet a while is held: a call looks at the file once
// and reads nothing, whatever the table's size. Every way a sysop may change
// it still takes effect at the next call, even one that keeps its size and
// puts its modification time back (only the change time then tells).
TEST(ResolveLinks, AHeldTableIsLookedAtOnceAndEveryChangeIsSeen) {
  ScratchDir dir;
  dos::TextFile log;
  ASSERT_TRUE(log.open("RUN.LOG", dos::Mode::append));
  auto operations = [&log](std::string_view requested) {
    PathText name(requested);
    long before = dos::sys::operations_done();
    resolve_links(name, log);
    return dos::sys::operations_done() - before;
  };
  write_file("VEXO.CFG", large_table("C:\\OLD\\"));
  set_old_times();
  quiet_spell();
  expect_resolves("GAMES\\F", "C:\\OLD\\F", LinkLookup::matched);
  EXPECT_EQ(operations("GAMES\\F"), 1);
  EXPECT_EQ(operations("K9999\\F"), 1);
  expect_resolves("k9999\\F", "C:\\T9\\F", LinkLookup::matched);
  expect_resolves("K10000\\F", "K10000\\F", LinkLookup::none);

  const bool root = ::geteuid() == 0;  // root reads a file without read rights
  struct Step {
    const char* what;
    void (*change)();
    std::string after;
    LinkLookup result;
  } steps[] = {
      {"rewritten in place, same size and times",
       [] {
         write_file("VEXO.CFG", large_table("C:\\NEW\\"));
         set_old_times();
       },
       "C:\\NEW\\F", LinkLookup::matched},
      {"replaced by another file",
       [] {
         write_file("NEXT.CFG", "GAMES C:\\NEXT\\\r\n");
         ASSERT_EQ(::rename("NEXT.CFG", "VEXO.CFG"), 0);
       },
       "C:\\NEXT\\F", LinkLookup::matched},
      {"made unreadable", [] { ASSERT_EQ(::chmod("VEXO.CFG", 0), 0); }, root ? "C:\\NEXT\\F" : "GAMES\\F",
       root ? LinkLookup::matched : LinkLookup::no_table},
      {"made readable again", [] { ASSERT_EQ(::chmod("VEXO.CFG", 0644), 0); }, "C:\\NEXT\\F", LinkLookup::matched},
      {"removed", [] { std::filesystem::remove("VEXO.CFG"); }, "GAMES\\F", LinkLookup::no_table},
      {"put back", [] { write_file("VEXO.CFG", "GAMES C:\\BACK\\\r\n"); }, "C:\\BACK\\F", LinkLookup::matched},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    // Right after the change, and again once it has been quiet a while.
    for (int look = 0; look < 2; ++look, quiet_spell()) {
      Outcome out = resolve("GAMES\\F");
      EXPECT_EQ(out.result, step.result);
      EXPECT_EQ(out.name, step.after);
    }
  }
}

// Each file operation of a call fails in turn, as on a failing disk: the call
// still ends, with a known result, and never rewrites the name with what it
// half read. The last key straddles the end of the first block the stream
// reads, so one of the faults cuts it to "GA" at the end of what was delivered.
TEST(ResolveLinks, FailingTableOperationsNeverGarbleTheName) {
  const std::size_t block = dos::TextFile::buffer_size;
  std::string table;
  while (table.size() + 8 <= block - 2) table += "XX Y:\\\r\n";
  table.append(block - 2 - table.size(), ' ');
  table += "GAMES C:\\G\\\r\n";
  ASSERT_EQ(table.compare(block - 2, 5, "GAMES"), 0) << "the key must straddle the stream's buffer";
  struct Row {
    const char* name;
    const char* after;  // when the call meets no fault
    LinkLookup result;
  };
  const Row rows[] = {
      {"GAMES\\F", "C:\\G\\F", LinkLookup::matched},
      {"GA\\F", "GA\\F", LinkLookup::none},
  };
  ScratchDir dir;
  write_file("VEXO.CFG", table);
  dos::TextFile log;
  ASSERT_TRUE(log.open("RUN.LOG", dos::Mode::append));
  for (const Row& row : rows) {
    PathText name;
    LinkLookup result = LinkLookup::none;
    testing_support::for_each_failing_operation(
        true,
        [&] {
          name.assign(row.name);
          result = resolve_links(name, log);
        },
        [&](long k, bool met) {
          SCOPED_TRACE(std::string(row.name) + " fault at operation " + std::to_string(k));
          if (!met || result == row.result) {
            EXPECT_EQ(result, row.result);
            EXPECT_EQ(name, row.after);
            return;
          }
          EXPECT_TRUE(result == LinkLookup::none || result == LinkLookup::no_table) << static_cast<int>(result);
          EXPECT_EQ(name, row.name);
        });
  }
  EXPECT_TRUE(log.close());
}

}  // namespace
