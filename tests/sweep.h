// What the fault, crash, signal and power-cut sweeps share: the BBS directory
// they run in, its requests and the whole reply each must get, running the
// fault-injection build, and reading a reply file message by message.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace sweep {

// One request of the spool, and what its reply must carry.
struct Request {
  std::string text;   // the message exactly as the BBS spooled it
  std::string send;   // the reply's send line: requester, home BBS, server
  std::string title;  // the reply's title line
};

// The spool's requests, those the BBS appends between a stopped run and the
// next, and the reply an earlier run left in the reply file.
const std::vector<Request>& requests();
const std::vector<Request>& newer_requests();
const Request& earlier_reply();

// A BBS directory as a sysop leaves it between runs: an earlier run's log,
// work copy and replies the BBS has not imported yet (ended by a DOS
// program's Ctrl-Z), the served area behind a drive entry, and the spool
// holding requests() (or `spool` when given). With `apart` the work copy is
// WORK\VORKEN.TMP and the reply file OUT\VORKEN.OUT, each in another
// directory than the spool, as a mailbox's wiring may have them.
inline constexpr const char* work_apart_dir = "WORK";
inline constexpr const char* replies_apart_dir = "OUT";
void lay_out_bbs(const std::string* spool = nullptr, bool apart = false);

// As the BBS appends: the requests written and synced, since what the BBS
// has not synced is not the run's to keep.
void append_newer_requests();

std::string contents_if_any(const std::string& name);

// How a run of the fault-injection build is stopped at its operation k.
enum class Stop {
  fail,       // the operation fails with EIO
  crash,      // the process ends on the spot, as SIGKILL would end it
  signal,     // a SIGTERM arrives
  power_cut,  // the process ends and the directory loses what was not synced
};

struct Outcome {
  int status = -1;  // exit status, -1 when the run did not exit by itself
  int signal = 0;   // the signal that ended it, SIGALRM for a hang
};

// A BBS that locks nothing, writing one message into the spool while the
// run works (the fault build's VORKEN_WRITER_*, dos/sys.cpp): it opens the
// spool for appending just before operation `at` and writes the first
// `split` bytes of `text`, and the rest through the same open `then`
// operations later, or just before the run ends where that comes first.
// Its waits are counted, not timed, and the run waits 50 ms at most for it:
// the run's operations do not vary with the machine's pace.
struct LocklessWriter {
  long at = 0;
  long then = 0;
  std::string text;
  std::size_t split = 0;
};

// Runs vorken_faulty in the current directory. `k` 0 means no stop; the
// count of operations goes to `count_file`. A power cut leaves the worst
// state a cut can (seed 0) or the one `seed` picks.
Outcome run_faulty(long k, bool from_then_on, const std::string& count_file, Stop how = Stop::fail,
                   unsigned long seed = 0, const LocklessWriter* writer = nullptr);
long read_count(const std::string& count_file);
// The operation at which an unstopped run of vorken_faulty in the current
// directory reads its spool: the first read behind the last descriptor whose
// status flags it sets (the spool is the last file it opens that way). It
// runs the run, which changes the directory. -1 when there is none.
long spool_read_operation();
std::string temp_count_file();  // a fresh file under the temporary directory

// A reply file read message by message against the whole reply each request
// gets from a run that nothing stopped: a message that is not byte for byte
// one of them (cut short, holed, or run into the next) is torn.
// A run whose read of a served file fails sends what it read, with the end
// line: a message that begins as a request's reply and reaches its "/EX"
// line is `short_of_text` (and torn), which only the I/O fault sweep accepts.
struct Replies {
  std::map<std::string, int> whole;  // by send and title line
  std::map<std::string, int> short_of_text;
  int torn = 0;
};
Replies read_replies(std::string_view text);
int times_answered(const Replies& replies, const Request& r);
int times_answered_if_short(const Replies& replies, const Request& r);

}  // namespace sweep
