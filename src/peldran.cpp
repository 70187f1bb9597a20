// PELDRAN: one run of the VORKEN server.
//
// A run takes the whole request spool over, answers every request in it with a
// reply message for the BBS to import, and records everything in the run log.
// main() below is the run's table of contents; each stage is a helper here.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "dos/spool.h"
#include "dos/text_file.h"
#include "dos/words.h"
#include "field.h"

namespace {

// ---- The texts a run writes, byte for byte ---------------------------------

constexpr std::string_view version = "1.00";
constexpr std::string_view banner =
    "\nZELMOT -  PACKET Quorvex (VORKEN) Server  -  Version 1.00\n"
    "Copyright (C) 2026 the VORKEN developers. Released 2026-12-21.\n\n";

constexpr std::string_view config_name = "VORKEN.CFG";
constexpr std::string_view log_name = "VORKEN.LOG";

// Fatal stops.
constexpr std::string_view fatal_cant_open = "PELDRAN: FATAL ERROR: can't open '";  // + name + "'\n"
constexpr std::string_view console_cant_open = "VORKEN: FATAL ERROR: can't open '";
constexpr std::string_view must_exist = "This file MUST exist for the VORKEN Server to function\n\n";
constexpr std::string_view check_log = "VORKEN: FATAL ERROR:  Please check VORKEN.LOG for errors!!\n\n";
constexpr std::string_view callsign_too_long = "PELDRAN: Callsign to long! Do NOT use HADDR in VORKEN.CFG\n";
constexpr std::string_view disk_full_or_read_only = "Disk is probably FULL, or file '";  // + name + "' is READ-ONLY\n\n"
constexpr std::string_view is_read_only = "' is READ-ONLY\n\n";
constexpr std::string_view set_read_only = "The file '";  // + name + "' is set to READ-ONLY\n\n"
constexpr std::string_view is_set_read_only = "' is set to READ-ONLY\n\n";

constexpr std::string_view no_files = " \n No files to process \n";

// Exit statuses.
constexpr int status_done = 0;
constexpr int status_no_reply_file = 1;
constexpr int status_fatal = 255;

// The spool is moved here while it is taken over.
constexpr std::string_view aside_suffix = ".TAKEN";
// How long the take-over waits for a BBS that still has the spool open.
constexpr int writer_wait_ms = 5000;

// ---- The run's settings and open files -------------------------------------

struct Run {
  Text spool_name{"VORKEN.IN"};
  Text reply_name{"VORKEN.OUT"};
  Text work_name{"VORKEN.TMP"};
  Text base_directory;
  Text callsign;
  std::time_t started = 0;

  dos::TextFile log;
  dos::TextFile spool;
  dos::TextFile work;
  dos::TextFile reply;
};

// Ending the process writes out and closes every stream still open, so the
// lines a stop has just logged reach the file.
[[noreturn]] void end_run(Run& run, int status) {
  std::fflush(stdout);
  run.reply.close();
  run.work.close();
  run.spool.close();
  run.log.close();
  std::exit(status);
}

void log_line(Run& run, std::string_view a, std::string_view b = {}, std::string_view c = {}) {
  run.log.write(a);
  run.log.write(b);
  run.log.write(c);
}

void console(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// The common shape of a fatal stop over a named file: "can't open 'NAME'"
// and the line that tells the operator why.
[[noreturn]] void fatal_open(Run& run, int status, std::string_view name, std::string_view why,
                             std::string_view why_tail = {}, bool tell_console = false) {
  log_line(run, fatal_cant_open, name, "'\n");
  if (why_tail.empty())
    log_line(run, why);
  else
    log_line(run, why, name, why_tail);
  if (tell_console) console(check_log);
  end_run(run, status);
}

// ---- Start-up ---------------------------------------------------------------

void open_run_log(Run& run) {
  if (!run.log.open(log_name, dos::Mode::append)) {
    std::fflush(stdout);
    std::fprintf(stderr, "%.*s%.*s'\n", static_cast<int>(console_cant_open.size()), console_cant_open.data(),
                 static_cast<int>(log_name.size()), log_name.data());
    std::exit(status_fatal);
  }
}

// VORKEN.CFG holds five words: spool, reply file, work copy, base directory,
// server callsign. A word longer than its entry's width is split, and the
// rest becomes the next entry, as the BBS's own tools read it.
void read_configuration(Run& run) {
  dos::TextFile config;
  if (!config.open(config_name, dos::Mode::read)) fatal_open(run, status_fatal, config_name, must_exist, {}, true);
  struct Entry {
    Text* field;
    std::size_t width;
  } entries[] = {{&run.spool_name, 20}, {&run.reply_name, 20}, {&run.work_name, 20},
                 {&run.base_directory, 40}, {&run.callsign, 10}};
  for (const Entry& entry : entries) {
    if (dos::read_word(config, entry.field->storage(), entry.width) == 0) break;
    dos::skip_whitespace(config);
  }
  config.close();
}

void check_callsign(Run& run) {
  if (run.callsign.size() >= 7) {
    log_line(run, callsign_too_long);
    end_run(run, status_fatal);
  }
}

// ---- Spool hand-off ---------------------------------------------------------

[[noreturn]] void spool_missing(Run& run) {
  fatal_open(run, status_fatal, run.spool_name.view(), must_exist, {}, true);
}

[[noreturn]] void work_copy_failed(Run& run) {
  fatal_open(run, status_fatal, run.work_name.view(), disk_full_or_read_only, is_read_only);
}

[[noreturn]] void spool_not_recreated(Run& run) {
  fatal_open(run, status_fatal, run.spool_name.view(), set_read_only, is_set_read_only);
}

[[noreturn]] void reply_file_failed(Run& run) {
  run.work.close();
  fatal_open(run, status_no_reply_file, run.reply_name.view(), disk_full_or_read_only, is_read_only);
}

PathText aside_name(const Run& run) {
  PathText name(run.spool_name.view());
  name.append(aside_suffix);
  return name;
}

// A run that died while it held the spool aside left its batch there; it goes
// back into the spool, ahead of what the BBS appended since, before anything else.
void recover_earlier_batch(Run& run) {
  PathText aside = aside_name(run);
  if (dos::exists(aside.view()) && !dos::put_back(aside.view(), run.spool_name.view())) spool_missing(run);
}

// True when the spool holds at least one character under the text-file rule.
bool open_spool(Run& run) {
  if (!run.spool.open(run.spool_name.view(), dos::Mode::read) || run.spool.id() == run.log.id()) spool_missing(run);
  if (run.spool.get() == dos::end_of_file) return false;
  run.spool.rewind();
  return true;
}

// The reply file opens before the spool is emptied, so that a reply file the
// run cannot write leaves the requests in the spool for the next run.
void open_reply_file(Run& run) {
  if (!run.reply.open(run.reply_name.view(), dos::Mode::append, {&run.log, &run.spool})) reply_file_failed(run);
}

void copy_text(dos::TextFile& from, dos::TextFile& to) {
  static char block[64 * 1024];
  while (std::size_t n = from.read(block, sizeof block)) to.write(std::string_view(block, n));
}

// Moves every request of the spool into the work copy and leaves the spool
// empty for the BBS. The spool is let go only once the work copy is on disk:
// until then the requests stay where the BBS put them.
void take_over_spool(Run& run) {
  if (!run.work.open(run.work_name.view(), dos::Mode::read_write, {&run.log, &run.spool, &run.reply}))
    work_copy_failed(run);
  copy_text(run.spool, run.work);

  // A read-only spool cannot be emptied; its requests stay in it.
  if (run.spool.is_read_only()) {
    run.spool.close();
    spool_not_recreated(run);
  }
  PathText aside = aside_name(run);
  if (!dos::set_aside(run.spool, run.spool_name.view(), aside.view(), writer_wait_ms)) {
    run.spool.close();
    spool_not_recreated(run);
  }
  // Whatever the BBS appended while the copy ran, up to its last writer's close.
  run.spool.resume_after_eof();
  copy_text(run.spool, run.work);
  bool spool_read = !run.spool.error();
  run.spool.close();

  // A spool that could not be read to its end is given back whole.
  if (!spool_read) {
    dos::put_back(aside.view(), run.spool_name.view());
    spool_missing(run);
  }
  if (!run.work.sync()) {
    dos::put_back(aside.view(), run.spool_name.view());
    work_copy_failed(run);
  }
  if (!dos::create_if_missing(run.spool_name.view())) {
    dos::put_back(aside.view(), run.spool_name.view());
    spool_not_recreated(run);
  }
  dos::remove(aside.view());
  run.work.rewind();
}

}  // namespace

int main() {
  static Run run;

  console(banner);
  open_run_log(run);
  run.started = std::time(nullptr);
  read_configuration(run);
  check_callsign(run);

  recover_earlier_batch(run);
  if (!open_spool(run)) {
    console(no_files);
    end_run(run, status_done);
  }
  open_reply_file(run);
  take_over_spool(run);

  end_run(run, status_done);
}
