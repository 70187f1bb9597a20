/*
 * Holds the table queue::queue_states to the places that repeat it in prose and code. The tests
 * read the project's own sources as text: HACKING.md is cut into cells and compared with the table
 * field by field, and recovery.cpp and the queue's headers are searched for the functions each row
 * names. The order of the rows counts in both comparisons, so moving a row means moving it in the
 * document and in `mend` too.
 */
#include "queue/states.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A file that cannot be opened fails the test but still returns, as an empty string.
std::string source_file(const std::string& name) {
  std::ifstream in(std::string(VORKEN_SOURCE_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The cells of each numbered row of HACKING.md's table of the queue's states.
std::vector<std::vector<std::string>> hacking_rows() {
  const std::string text = source_file("HACKING.md");
  const std::size_t from = text.find("## The queue's states");
  EXPECT_NE(from, std::string::npos);
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(text.substr(from));
  std::string line;
  while (std::getline(lines, line)) {
    // A row counts if a digit stands at index 2, as in "| 1 | ...". Headings and the rule under
    // them are passed over before the first such row; after it, the first other line ends the
    // table.
    if (line.size() < 4 || line[0] != '|' || line[2] < '0' || line[2] > '9') {
      if (!rows.empty()) break;
      continue;
    }
    std::vector<std::string> cells;
    // Each cell runs up to the next " |", and the next starts 3 further on, behind blank, bar and
    // blank. A cell therefore cannot contain " |" itself.
    for (std::size_t at = 2, bar; (bar = line.find(" |", at)) != std::string::npos; at = bar + 3)
      cells.push_back(line.substr(at, bar - at));
    rows.push_back(cells);
  }
  return rows;
}

// The functions a row's `maker` names, "a, b".
std::vector<std::string> makers_of(const queue::QueueState& state) {
  std::vector<std::string> names;
  std::string_view rest = state.maker;
  for (std::size_t comma; (comma = rest.find(", ")) != std::string_view::npos; rest.remove_prefix(comma + 2))
    names.emplace_back(rest.substr(0, comma));
  names.emplace_back(rest);
  return names;
}

TEST(QueueStates, HackingsTableIsTheCodesTable) {
  const auto rows = hacking_rows();
  // Must stop the test on a mismatch, as the loop indexes both tables with one `i`.
  ASSERT_EQ(rows.size(), std::size(queue::queue_states));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const queue::QueueState& state = queue::queue_states[i];
    ASSERT_EQ(rows[i].size(), 6u) << "row " << i + 1;
    EXPECT_EQ(rows[i][0], std::to_string(i + 1));
    EXPECT_EQ(rows[i][1], state.names) << "row " << i + 1;
    EXPECT_EQ(rows[i][2], state.made_by) << "row " << i + 1;
    EXPECT_EQ(rows[i][3], state.means) << "row " << i + 1;
    EXPECT_EQ(rows[i][4], state.next_run) << "row " << i + 1;
    std::string code;
    // Rebuilds the sixth cell: makers "a, b" with step "s" give `a`, `b`; `s`, backquotes
    // included.
    for (const std::string& maker : makers_of(state)) code += (code.empty() ? "`" : ", `") + maker + "`";
    EXPECT_EQ(rows[i][5], code + "; `" + std::string(state.step) + "`") << "row " << i + 1;
  }
}

TEST(QueueStates, EachRowsSuffixesAreTheNamesItDescribes) {
  for (const queue::QueueState& state : queue::queue_states)
    for (std::string_view suffix : state.suffixes) {
      // Unused places in `suffixes` are empty, and remove_prefix must not be called on an empty
      // view.
      if (suffix.empty()) continue;
      // " (open " is the head of "(open I N)": the blank in front of it is
      // the one behind the file's own name.
      suffix.remove_prefix(1);
      if (suffix.back() == ' ') suffix.remove_suffix(1);
      EXPECT_NE(state.names.find(suffix), std::string_view::npos) << state.names << " lacks " << suffix;
    }
}

// The switch of recovery.cpp's `mend` returns each state's step, in the
// table's order; a state it lacks does not build (-Wswitch).
TEST(QueueStates, EachRowNamesItsMakerAndTheStepThatMendsIt) {
  const std::string recovery = source_file("src/queue/recovery.cpp");
  std::string headers;
  for (const char* header : {"spool.h", "batch_record.h", "lock_file.h", "import_file.h", "run_lock.h"})
    headers += source_file(std::string("src/queue/") + header);
  std::size_t at = recovery.find("bool mend(");
  ASSERT_NE(at, std::string::npos);
  for (const queue::QueueState& state : queue::queue_states) {
    // The search goes on from the last hit, which enforces the order. It starts at the hit and not
    // behind it, so neighbouring rows with the same step may share one return. Once a step is
    // missing, `at` is npos and the rows after it fail as well.
    at = recovery.find(": return " + std::string(state.step) + "(places, r);", at);
    EXPECT_NE(at, std::string::npos) << state.step << " out of its row's place in mend";
    for (const std::string& maker : makers_of(state))
      EXPECT_NE(headers.find(" " + maker + "("), std::string::npos) << maker << " is no function of the queue's";
  }
}

}  // namespace
