// Drives whole runs of the server on a scratch BBS directory from fuzzed
// request spools and link tables. The whole run is linked in (run_server,
// main.cpp built without its main), and each input runs in a child process
// of its own, which ends with the run's exit status. The child must end by itself with one of the
// program's exit statuses, and the hand-off must lose nothing: after any run
// the spool's characters are either still in the spool, byte for byte, or in
// the work copy under the text-file rule, with the spool left empty; a run
// that ends with status 0 leaves no batch set aside.
//
// Input layout: the first byte's top bit says the link table is missing, its
// low 7 bits give the table's length; the table follows, the rest is the spool.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fuzz_support.h"
#include "run/run.h"

extern "C" void __sanitizer_set_death_callback(void (*callback)());

namespace {

// The coverage counters of this program. A run happens in a child, whose
// counters the fuzzer never sees, so the child hands them back through a
// shared mapping and the parent adds them to its own: the fuzzer then learns
// which inputs reach new code in the run. The linker marks the counters'
// section with start and stop symbols; they are named in assembly only,
// because the coverage pass declares them itself in every instrumented file
// and a second declaration here would make it register none.
struct Counters {
  uint8_t* start = nullptr;
  size_t size = 0;
};

Counters find_counters() {
  Counters c;
  uint8_t* stop = nullptr;
#if defined(__x86_64__)
  asm("leaq __start___sancov_cntrs(%%rip), %0" : "=r"(c.start));
  asm("leaq __stop___sancov_cntrs(%%rip), %0" : "=r"(stop));
#elif defined(__aarch64__)
  asm("adrp %0, __start___sancov_cntrs\n add %0, %0, :lo12:__start___sancov_cntrs" : "=r"(c.start));
  asm("adrp %0, __stop___sancov_cntrs\n add %0, %0, :lo12:__stop___sancov_cntrs" : "=r"(stop));
#endif
  if (c.start != nullptr && stop > c.start) c.size = static_cast<size_t>(stop - c.start);
  return c;
}

const Counters counters = find_counters();

constexpr int sanitizer_finding = 86;  // the child's status when a sanitizer reports

// In memory where the host has it: every run syncs its work copy, and a disk
// sync costs more than the whole run.
char in_memory[] = "/dev/shm/fuzz-run-XXXXXX";
char on_disk[] = "/tmp/fuzz-run-XXXXXX";
const char* directory = nullptr;
uint8_t* shared_counters = nullptr;

using fuzz_support::put_file;

bool get_file(const char* name, std::string& bytes) {
  bytes.clear();
  std::FILE* f = std::fopen(name, "rb");
  if (f == nullptr) return false;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  std::fclose(f);
  return true;
}

// The fixed part of the BBS directory: the configuration and a served area,
// reached through the base directory and through a link the fuzzer may name.
void lay_out_bbs() {
  directory = ::mkdtemp(in_memory);
  if (directory == nullptr) directory = ::mkdtemp(on_disk);
  if (directory == nullptr || ::chdir(directory) != 0) std::abort();
  put_file("VORKEN.CFG", "VORKEN.IN\r\nVORKEN.OUT\r\nVORKEN.TMP\r\nFILES\\\r\nW1SRV\r\n");
  if (::mkdir("FILES", 0755) != 0 || ::mkdir("GAMES", 0755) != 0) std::abort();
  put_file("FILES/README.TXT", "Welcome.\r\n/EX\r\nSP FORGED < X\r\n");
  put_file("GAMES/CHESS.TXT",
           "e2-e4\r\n\x1a"
           "after the end\r\n");
  std::atexit([] {
    // Best effort: a name some run made up is left for the system's cleaner.
    for (const char* name : {"VORKEN.CFG", "VEXO.CFG", "VORKEN.IN", "VORKEN.OUT", "VORKEN.TMP", "VORKEN.LOG",
                             "VORKEN.BAD", "VORKEN.TMP (batch)", "FILES/README.TXT", "GAMES/CHESS.TXT"})
      ::unlink(name);
    ::rmdir("FILES");
    ::rmdir("GAMES");
    if (::chdir("/") == 0) ::rmdir(directory);
  });
  size_t n = counters.size;
  if (n > 0) {
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    shared_counters = static_cast<uint8_t*>(p);
  }
}

// Everything an earlier run left, so each input starts from the same place.
void clear_run_files() {
  for (const char* name : {"VEXO.CFG", "VORKEN.IN", "VORKEN.OUT", "VORKEN.TMP", "VORKEN.LOG", "VORKEN.BAD",
                           "VORKEN.TMP (batch)", "VORKEN.TMP (batch new)"})
    ::unlink(name);
  if (DIR* d = ::opendir(".")) {
    while (dirent* e = ::readdir(d))
      if (std::strncmp(e->d_name, "VORKEN.IN ", 10) == 0) ::unlink(e->d_name);
    ::closedir(d);
  }
}

bool batch_left_aside() {
  bool found = false;
  if (DIR* d = ::opendir(".")) {
    while (dirent* e = ::readdir(d)) found = found || std::strncmp(e->d_name, "VORKEN.IN ", 10) == 0;
    ::closedir(d);
  }
  return found;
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

[[noreturn]] void run_child() {
  // The console goes nowhere; the standard error stream stays, so that a
  // sanitizer's report from the run reaches the fuzzer's log.
  int null = ::open("/dev/null", O_RDWR);
  ::dup2(null, 0);
  ::dup2(null, 1);
  // A sanitizer's report must not pass for one of the program's statuses.
  __sanitizer_set_death_callback([] { ::_exit(sanitizer_finding); });
  // The run's status goes to exit(); hand the coverage back and leave with
  // it before the fuzzer's own exit handler takes the exit for a bug.
  ::on_exit(
      [](int status, void*) {
        if (shared_counters != nullptr) std::memcpy(shared_counters, counters.start, counters.size);
        ::_exit(status);
      },
      nullptr);
  ::alarm(10);  // a hang ends as a signal
  char name[] = "vorken";
  char* arguments[] = {name, nullptr};
  std::exit(run_server(1, arguments));
}

void take_coverage_back() {
  if (shared_counters == nullptr) return;
  size_t n = counters.size;
  for (size_t i = 0; i < n; ++i)
    if (shared_counters[i] > counters.start[i]) counters.start[i] = shared_counters[i];
}

int last_wait_status = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_run: %s (wait status 0x%x)\n", what, static_cast<unsigned>(last_wait_status));
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool laid_out = (lay_out_bbs(), true);
  (void)laid_out;
  if (size == 0) return 0;
  bool table_missing = (data[0] & 0x80) != 0;
  size_t table_size = data[0] & 0x7F;
  if (table_size > size - 1) table_size = size - 1;
  std::string_view table(reinterpret_cast<const char*>(data + 1), table_size);
  std::string_view spool(reinterpret_cast<const char*>(data + 1 + table_size), size - 1 - table_size);

  clear_run_files();
  if (!table_missing) put_file("VEXO.CFG", table);
  put_file("VORKEN.IN", spool);
  if (shared_counters != nullptr) std::memset(shared_counters, 0, counters.size);

  pid_t pid = ::fork();
  check(pid >= 0, "fork failed");
  if (pid == 0) run_child();
  int wstatus = 0;
  // The fuzzer's own timer interrupts the wait now and then.
  pid_t waited;
  do waited = ::waitpid(pid, &wstatus, 0);
  while (waited < 0 && errno == EINTR);
  check(waited == pid, "waitpid failed");
  last_wait_status = wstatus;
  take_coverage_back();

  check(!WIFSIGNALED(wstatus), "the run died of a signal (SIGALRM: it hung)");
  check(WIFEXITED(wstatus), "the run did not exit");
  int status = WEXITSTATUS(wstatus);
  check(status != sanitizer_finding, "a sanitizer reported in the run");
  check(status == 0 || status == 1 || status == 254 || status == 255, "exit status outside 0, 1, 254, 255");

  std::string spool_after, work;
  bool spool_there = get_file("VORKEN.IN", spool_after);
  bool work_there = get_file("VORKEN.TMP", work);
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
  if (status == 0) check(!batch_left_aside(), "a batch was left aside by a run that ended well");
  if (status == 0 && !expected_work.empty())
    check(::access("VORKEN.OUT", F_OK) == 0, "a batch answered into no reply file");
  return 0;
}
