// Drives whole runs of the server, in this process, on a BBS directory held
// in memory (dos/memory_host.h in the host's place) from fuzzed request
// spools and link tables. The whole run is linked in (run_server, main.cpp
// built without its main) and called once per input, on a directory laid out
// afresh each time. The run must end with one of the program's exit
// statuses, and the hand-off must lose nothing: after any run the spool's
// characters are either still in the spool, byte for byte, or in the work
// copy under the text-file rule, with the spool left empty; a run that ends
// with status 0 leaves no batch set aside.
//
// Input layout: the first byte's top bit says the link table is missing, its
// low 7 bits give the table's length; the table follows, the rest is the spool.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

#include "dos/memory_host.h"
#include "dos/sys.h"
#include "run/run.h"

namespace {

// 2 June 1993, 18:04:09 UTC: the runs' clock, a day after the machine's boot.
constexpr std::time_t bbs_clock = 739044249;

// The fixed part of the BBS directory: the configuration and a served area,
// reached through the base directory and through a link the fuzzer may name.
void lay_out_bbs(dos::MemoryHost& host) {
  host.put_file("VORKEN.CFG", "VORKEN.IN\r\nVORKEN.OUT\r\nVORKEN.TMP\r\nFILES\\\r\nW1SRV\r\n");
  host.put_file("FILES/README.TXT", "Welcome.\r\n/EX\r\nSP FORGED < X\r\n");
  host.put_file("GAMES/CHESS.TXT",
                "e2-e4\r\n\x1a"
                "after the end\r\n");
  // Quiet for an hour, as a BBS's files are.
  host.pass(3600);
}

// Once: the runs' console goes nowhere (the fuzzer reports on the standard
// error stream, which stays), and the boot was a day before the clock.
bool prepare_process() {
  const int null = ::open("/dev/null", O_WRONLY);
  if (null < 0 || ::dup2(null, 1) < 0) std::abort();
  ::close(null);
  dos::sys::pretend_boot_time(bbs_clock - 24 * 3600);
  return true;
}

bool batch_left_aside(const dos::MemoryHost& host) {
  for (const std::string& name : host.names_in(""))
    if (name.compare(0, 10, "VORKEN.IN ") == 0) return true;
  return false;
}

// What goes back into the spool from behind its first Ctrl-Z: the bytes as
// they are, less every Ctrl-Z; nothing when they are all whitespace.
std::string behind_ctrl_z(std::string_view raw) {
  std::size_t z = raw.find('\x1a');
  std::string rest;
  bool text = false;
  if (z == std::string_view::npos) return rest;
  for (char c : raw.substr(z))
    if (c != '\x1a') {
      rest += c;
      text = text || !(c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '\0');
    }
  return text ? rest : std::string();
}

// The spool's characters as the work copy must hold them.
std::string under_text_rule(std::string_view raw) {
  std::string out;
  for (char c : raw) {
    if (c == '\x1a') break;
    if (c == '\r') continue;
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_run: %s\n", what);
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool prepared = prepare_process();
  (void)prepared;
  if (size == 0) return 0;
  bool table_missing = (data[0] & 0x80) != 0;
  size_t table_size = data[0] & 0x7F;
  if (table_size > size - 1) table_size = size - 1;
  std::string_view table(reinterpret_cast<const char*>(data + 1), table_size);
  std::string_view spool(reinterpret_cast<const char*>(data + 1 + table_size), size - 1 - table_size);

  dos::MemoryHost host(bbs_clock);
  lay_out_bbs(host);
  if (!table_missing) host.put_file("VEXO.CFG", table);
  host.put_file("VORKEN.IN", spool);
  dos::sys::use_host(&host);
  char name[] = "vorken";
  char* arguments[] = {name, nullptr};
  const int status = run_server(1, arguments);
  std::fflush(stdout);
  dos::sys::use_host(nullptr);

  check(status == 0 || status == 1 || status == 254 || status == 255, "exit status outside 0, 1, 254, 255");
  check(host.open_descriptors() == 0, "the run left a descriptor open");
  const bool spool_there = host.exists("VORKEN.IN"), work_there = host.exists("VORKEN.TMP");
  const std::string spool_after = host.bytes_of("VORKEN.IN"), work = host.bytes_of("VORKEN.TMP");
  std::string expected_work = under_text_rule(spool);
  bool kept = spool_there && spool_after == spool;
  // Text behind a Ctrl-Z goes back into the spool once the batch is answered;
  // a run that stopped short leaves it held beside the spool until then.
  std::string rest = behind_ctrl_z(spool);
  bool taken_over = spool_there && work_there && work == expected_work &&
                    (spool_after == rest || (status != 0 && spool_after.empty()));
  check(kept || taken_over, "the spool's requests are neither in the spool nor in the work copy");
  // A spool of nothing but carriage returns and Ctrl-Z bytes is no batch: the
  // work copy is not even opened.
  if (spool.find_first_not_of("\r\x1a") == std::string_view::npos)
    check(kept && !work_there, "an empty spool was taken over");
  if (status == 0) check(!batch_left_aside(host), "a batch was left aside by a run that ended well");
  if (status == 0 && !expected_work.empty()) check(host.exists("VORKEN.OUT"), "a batch answered into no reply file");
  return 0;
}
