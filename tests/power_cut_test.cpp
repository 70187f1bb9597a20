// The power-cut sweep: a run is cut at each of its file operations in turn,
// and the directory is left as a machine that lost its power there could
// leave it (dos/power_cut.h): every file back to the bytes it had at its last
// sync, every directory back to the names it had at its last sync, and for
// each cut also one state, picked with a fixed seed, that keeps part of what
// was not synced. Then normal runs follow until the spool is empty. Every
// request must be answered exactly once by a whole reply (compared byte for
// byte with the reply a run that nothing stopped writes), no reply torn,
// nothing left stranded beside the run's files, and a corrupted message kept
// in VORKEN.BAD once.
//
// The runs swept: a plain batch; one with text behind a Ctrl-Z; one with a
// corrupted message; one that hands its replies to the mailbox's import file,
// in the same file system and in another one; a plain batch whose spool,
// work copy and reply file (which the run makes) lie in three directories,
// each of which then needs syncs of its own; a plain batch with a BBS that
// locks nothing writing a request across the run; and the run that finishes
// a run cut after its batch was recorded, itself cut at each of its
// operations.
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

#include "sweep.h"
#include "testing.h"

namespace {
namespace fs = std::filesystem;
using namespace testing_support;
using namespace sweep;

// No "<" where the reader wants the sender: the reader cannot take it.
const std::string corrupted = "SP W1SRV OTHER\r\nnofile.txt\r\nhi there\r\n/EX\r\n";

enum class Scene { plain, behind_ctrl_z, corrupted_message, hand_off, hand_off_across, apart, finishing, lockless };

// In the `lockless` runs a BBS that locks nothing holds the spool open from
// before the run's first step with half a request written, synced, and
// writes and syncs the rest through the same open just before the cut
// (sweep::LocklessWriter): bytes the BBS made durable behind what the run
// took over, wherever the cut comes. The run must leave that request to a
// later run, which answers it whole and once.
const LocklessWriter* writer_for(Scene scene) {
  static const LocklessWriter held{1, 1000000, newer_requests()[0].text, 21};
  return scene == Scene::lockless ? &held : nullptr;
}

struct Scenario {
  const char* name;
  Scene scene;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

bool hands_off(Scene scene) { return scene == Scene::hand_off || scene == Scene::hand_off_across; }

// A tmpfs over the mailbox's directory, so that the reply file and the
// import file lie in two file systems. Root only.
class MailboxApart {
 public:
  explicit MailboxApart(bool wanted) {
    if (!wanted) return;
    fs::create_directories("mail");
    mounted_ = ::mount("vorken-mail", "mail", "tmpfs", 0, "size=8m") == 0;
  }
  ~MailboxApart() {
    if (mounted_) ::umount("mail");
  }
  MailboxApart(const MailboxApart&) = delete;
  MailboxApart& operator=(const MailboxApart&) = delete;
  bool mounted() const { return mounted_; }

 private:
  bool mounted_ = false;
};

bool can_mount() {
  ScratchDir probe;
  MailboxApart mail(true);
  return mail.mounted();
}

// The batch record, beside the work copy, and the reply file.
std::string record_name(Scene scene) {
  return scene == Scene::apart ? std::string(work_apart_dir) + "/VORKEN.TMP (batch)" : "VORKEN.TMP (batch)";
}
std::string reply_name(Scene scene) {
  return scene == Scene::apart ? std::string(replies_apart_dir) + "/VORKEN.OUT" : "VORKEN.OUT";
}

// The directory before the run that is cut.
void lay_out(Scene scene) {
  const std::vector<Request>& r = requests();
  std::string spool;
  if (scene == Scene::behind_ctrl_z)
    spool = r[0].text + r[1].text + "\x1a" + r[2].text + r[3].text;
  else if (scene == Scene::corrupted_message)
    spool = r[0].text + corrupted + r[1].text + r[2].text + r[3].text;
  else
    for (const Request& each : r) spool += each.text;
  lay_out_bbs(&spool, scene == Scene::apart);
  // The reply file is made by the run, in its own directory: its name is on
  // the disk only once that directory is synced.
  if (scene == Scene::apart) ::unlink(reply_name(scene).c_str());
  if (!hands_off(scene)) return;
  fs::create_directories("mail");
  write_file("mail/dirmes.sys", "");
  write_file("VORKEN.OPT", "IMPORT MAIL\\MAIL.IN\r\n");
}

// The mailbox's import: it reads its import file and deletes it, while no
// lock says that somebody is writing it.
void mailbox_imports(std::string& imported) {
  if (!file_exists("mail/mail.in") || file_exists("mail/mail.lck")) return;
  imported += read_file("mail/mail.in");
  ::unlink("mail/mail.in");
}

struct Figures {
  long operations = 0;
  long cuts = 0;
  long runs = 0;
  long lost = 0;
  long doubled = 0;
  long torn = 0;
  long stranded = 0;
  long bad_status = 0;
};

// True once nothing waits: the spool is empty, no batch is recorded, and no
// reply waits for the import file.
bool settled(Scene scene) {
  if (!contents_if_any("VORKEN.IN").empty() || file_exists(record_name(scene))) return false;
  return !hands_off(scene) || contents_if_any("VORKEN.OUT").empty();
}

// What a run may leave beside its files only while it works (the run lock
// stays: it is taken again by every run).
std::vector<std::string> stranded_names() {
  std::vector<std::string> names;
  for (const char* dir : {".", "mail", work_apart_dir, replies_apart_dir}) {
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (std::string(dir) == "." && name == "VORKEN.LOG (lock)") continue;
      const bool own = name.find(" (") != std::string::npos || name.find("power cut") != std::string::npos ||
                       upper(entry.path().extension().string()) == ".LCK";
      const bool mailbox = std::string(dir) == "." || std::string(dir) == work_apart_dir ||
                           std::string(dir) == replies_apart_dir || name == "dirmes.sys" || name == "mail.in";
      if (own || !mailbox) names.push_back(std::string(dir) + "/" + name);
    }
  }
  return names;
}

// Normal runs until nothing waits, then the checks.
void finish_and_check(Scene scene, const std::string& where, std::string imported, const std::string& count_file,
                      Figures& f) {
  Outcome last;
  for (int i = 0; i < 5; ++i) {
    last = run_faulty(0, false, count_file);
    ++f.runs;
    if (hands_off(scene)) mailbox_imports(imported);
    if (last.status == 0 && settled(scene)) break;
  }
  if (last.status != 0 || !settled(scene)) {
    ++f.bad_status;
    ADD_FAILURE() << where << ": the normal runs after it ended with " << last.status << " signal " << last.signal
                  << (settled(scene) ? "" : ", and requests or replies still wait");
  }
  const Replies replies = read_replies(imported + contents_if_any("mail/mail.in") + contents_if_any(reply_name(scene)));
  std::vector<const Request*> expected;
  if (scene != Scene::apart) expected.push_back(&earlier_reply());
  for (const Request& r : requests()) expected.push_back(&r);
  if (scene == Scene::finishing)
    for (const Request& r : newer_requests()) expected.push_back(&r);
  if (scene == Scene::lockless) expected.push_back(&newer_requests()[0]);
  for (const Request* r : expected) {
    const int answers = times_answered(replies, *r);
    if (answers == 0) ++f.lost;
    if (answers > 1) ++f.doubled;
    EXPECT_EQ(answers, 1) << where << ": " << r->send << r->title;
  }
  if (replies.torn > 0) {
    f.torn += replies.torn;
    ADD_FAILURE() << where << ": " << replies.torn << " torn replies";
  }
  for (const std::string& name : stranded_names()) {
    ++f.stranded;
    ADD_FAILURE() << where << ": left " << name;
  }
  if (scene == Scene::corrupted_message) {
    const std::string kept = contents_if_any("VORKEN.BAD");
    if (kept.empty()) ++f.lost;
    if (kept.size() > corrupted.size()) ++f.doubled;
    EXPECT_EQ(kept, corrupted) << where << ": VORKEN.BAD";
  }
}

unsigned long seed_for(Scene scene, long k) {
  return static_cast<unsigned long>(k) * 2654435761UL + static_cast<unsigned long>(scene) + 1;
}

// Under the sanitizers a run takes several times as long, so there the
// sweep cuts at every fourth operation only, in one state each (the worst
// and a seeded one by turns): the model and the recovery's paths still run
// under the sanitizers, in a few minutes, and the release build sweeps all.
#if defined(__SANITIZE_ADDRESS__)
constexpr long k_step = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr long k_step = 4;
#else
constexpr long k_step = 1;
#endif
#else
constexpr long k_step = 1;
#endif

// The worst state a cut at k leaves, and one picked by the seed.
template <typename Cut>
void for_both_states(Scene scene, long k, const Cut& cut) {
  for (unsigned long seed : {0UL, seed_for(scene, k)}) {
    if (k_step > 1 && (seed == 0) != ((k / k_step) % 2 == 0)) continue;
    cut(seed, "k=" + std::to_string(k) + " seed=" + std::to_string(seed));
  }
}

long operations_of_a_normal_run(Scene scene, const std::string& count_file) {
  ScratchDir dir;
  MailboxApart mail(scene == Scene::hand_off_across);
  lay_out(scene);
  // A batch with a corrupted message ends its first run with status 254.
  const int status = run_faulty(0, false, count_file).status;
  return status == 0 || (status == 254 && scene == Scene::corrupted_message) ? read_count(count_file) : 0;
}

void print(const char* what, const Figures& f) {
  std::printf(
      "power-cut sweep, %s: operations %ld%s, cuts %ld, runs %ld, lost %ld, doubled %ld, torn %ld, stranded %ld, "
      "other statuses %ld\n",
      what, f.operations, k_step > 1 ? " (every fourth cut, under the sanitizers)" : "", f.cuts, f.runs, f.lost,
      f.doubled, f.torn, f.stranded, f.bad_status);
  EXPECT_EQ(f.lost + f.doubled + f.torn + f.stranded + f.bad_status, 0);
}

class PowerCut : public ::testing::TestWithParam<Scenario> {};

TEST_P(PowerCut, EveryCutIsFinishedByTheNextRunsLosingAndDoublingNothing) {
  const Scene scene = GetParam().scene;
  if (scene == Scene::hand_off_across && !can_mount()) GTEST_SKIP() << "no tmpfs can be mounted here (not root?)";
  const std::string count_file = temp_count_file();
  Figures f;
  f.operations = operations_of_a_normal_run(scene, count_file);
  ASSERT_GT(f.operations, 0);
  for (long k = 1; k <= f.operations; k += k_step) {
    for_both_states(scene, k, [&](unsigned long seed, const std::string& where) {
      ScratchDir dir;
      MailboxApart mail(scene == Scene::hand_off_across);
      lay_out(scene);
      run_faulty(k, false, count_file, Stop::power_cut, seed, writer_for(scene));
      ++f.cuts;
      ++f.runs;
      // Every other cut, the mailbox imports before the next run.
      std::string imported;
      if (hands_off(scene) && k % 2 == 0) mailbox_imports(imported);
      finish_and_check(scene, where, imported, count_file, f);
    });
  }
  ::unlink(count_file.c_str());
  print(GetParam().name, f);
}

INSTANTIATE_TEST_SUITE_P(Runs, PowerCut,
                         ::testing::Values(Scenario{"PlainBatch", Scene::plain},
                                           Scenario{"TextBehindACtrlZ", Scene::behind_ctrl_z},
                                           Scenario{"CorruptedMessage", Scene::corrupted_message},
                                           Scenario{"HandOffInOneFileSystem", Scene::hand_off},
                                           Scenario{"HandOffAcrossTwoFileSystems", Scene::hand_off_across},
                                           Scenario{"SpoolWorkCopyAndRepliesApart", Scene::apart},
                                           Scenario{"ALocklessWriterHoldingTheSpool", Scene::lockless}),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- The run that finishes a cut run ------------------------------------------

// A run cut at k1, with the BBS appending newer requests after it.
void lay_out_cut_run(long k1, const std::string& count_file) {
  lay_out(Scene::plain);
  run_faulty(k1, false, count_file, Stop::power_cut);
  append_newer_requests();
}

// The first and the last cut that leave a recorded batch behind: the next
// run then has the whole batch to answer again, or its every reply.
std::vector<long> cuts_that_leave_a_record(long operations, const std::string& count_file) {
  auto leaves_record = [&](long k) {
    ScratchDir dir;
    lay_out(Scene::plain);
    run_faulty(k, false, count_file, Stop::power_cut);
    return file_exists("VORKEN.TMP (batch)");
  };
  long first = 0, last = 0;
  for (long k = 1; k <= operations && first == 0; ++k)
    if (leaves_record(k)) first = k;
  for (long k = operations; k >= 1 && last == 0; --k)
    if (leaves_record(k)) last = k;
  return {first, last};
}

TEST(PowerCutRecovery, TheRunThatFinishesACutRunIsItselfSafeToCut) {
  const std::string count_file = temp_count_file();
  const std::vector<long> first_cuts =
      cuts_that_leave_a_record(operations_of_a_normal_run(Scene::plain, count_file), count_file);
  for (long k1 : first_cuts) {
    ASSERT_GT(k1, 0) << "no cut leaves a recorded batch";
    Figures f;
    {
      ScratchDir probe;
      lay_out_cut_run(k1, count_file);
      ASSERT_EQ(run_faulty(0, false, count_file).status, 0);
      f.operations = read_count(count_file);
    }
    for (long k2 = 1; k2 <= f.operations; k2 += k_step) {
      for_both_states(Scene::finishing, k2, [&](unsigned long seed, const std::string& where) {
        ScratchDir dir;
        lay_out_cut_run(k1, count_file);
        run_faulty(k2, false, count_file, Stop::power_cut, seed);
        f.cuts += 2;
        f.runs += 2;
        finish_and_check(Scene::finishing, "k1=" + std::to_string(k1) + " " + where, {}, count_file, f);
      });
    }
    print(("the run after a cut at " + std::to_string(k1)).c_str(), f);
  }
  ::unlink(count_file.c_str());
}

}  // namespace
