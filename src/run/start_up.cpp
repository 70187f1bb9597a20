#include "run/start_up.h"

#include <iterator>
#include <sys/stat.h>

#include "dos/chars.h"
#include "dos/directory.h"
#include "dos/sys.h"
#include "mail/corrupted.h"
#include "mail/link_table.h"
#include "mail/message.h"
#include "queue/batch_record.h"
#include "queue/import_file.h"
#include "queue/raw_files.h"
#include "queue/run_lock.h"
#include "queue/spool.h"
#include "queue/spool_file.h"

namespace {

// What the spool may not be, as the reason line names it.
constexpr std::string_view the_configuration = "the configuration";
constexpr std::string_view the_link_table = "the link table";
constexpr std::string_view the_options = "the options file";
constexpr std::string_view the_run_log = "the run log";
constexpr std::string_view the_run_lock = "the run lock";
constexpr std::string_view the_work_copy = "the work copy";
constexpr std::string_view the_batch_record = "the batch record";
constexpr std::string_view the_kept_messages = "the kept corrupted messages";
constexpr std::string_view a_mailbox_lock = "the mailbox's lock";
constexpr std::string_view the_import_file = "the import file";
constexpr std::string_view a_link_into = "a link into the served area";

struct OwnFile {
  std::string_view what;
  std::string name;  // as the run log names it
  std::string path;  // on the host; empty: none
};

// Whether the spool (`spool`, its status `spool_st` where it exists) is the
// own file `own`: by identity where `own` exists, by directory and name,
// letter case ignored, where either does not exist yet. One look at `own`
// in the common case: a name that differs needs no look at its directory.
bool spool_is(const std::string& spool, const struct stat* spool_st, const std::string& own) {
  struct stat st;
  if (spool_st != nullptr && dos::sys::stat(own.c_str(), &st) == 0) return dos::id_of(st) == dos::id_of(*spool_st);
  const std::string_view a = std::string_view(spool).substr(spool.rfind('/') + 1);
  const std::string_view b = std::string_view(own).substr(own.rfind('/') + 1);
  return a.size() == b.size() && dos::same_ignoring_case(a, b) && queue::same_place(spool, own);
}

OwnFile own_file(std::string_view what, const dos::ResolvedFile& file) { return {what, file.name, file.path}; }

}  // namespace

bool open_run_log(Run& run) {
  if (!run.log.open(run_log_name, dos::Mode::append)) return false;
  dos::resolve_file(run_log_name, run.files.run_log);
  run.files.run_log.id = run.log.id();
  return true;
}

// A second run in the directory waits for the first, and gives up touching
// nothing.
Stop lock_directory(Run& run) {
  Stop stop = Stop::another_run;
  switch (queue::lock_for_the_run(run.files.run_log.path, dos::sys::lock_wait(queue::run_lock_wait_ms),
                                  run.run_lock_path, stop.holder, run.run_lock)) {
    case queue::RunLock::taken: return Stop::none;
    case queue::RunLock::held: break;
    case queue::RunLock::unusable: return {Stop::run_lock_unusable, run.run_lock_path};
  }
  stop.file = run.run_lock_path;
  return dos::sys::stop_requested() ? Stop::signal : stop;
}

// The clock is read once, as the run begins its work; every log entry of the
// run shows that time.
Stop read_configuration(Run& run) {
  run.started = dos::sys::wall_clock().tv_sec;
  Stop stop = Stop::entry_too_long;
  dos::FileId read;
  // A name cut at its entry's width would have every later word read as the
  // wrong setting: the run stops before it touches any file so named.
  if (!::read_configuration(configuration_name, run.settings, read, stop.configuration)) {
    if (stop.configuration.fault != ConfigurationFault::too_long) stop.kind = Stop::no_configuration;
    return stop;
  }
  // Resolved once read, so that a stop over a missing configuration names the open that failed.
  dos::resolve_file(configuration_name, run.files.configuration);
  run.files.configuration.id = read;
  dos::resolve_file(link_table_name, run.files.link_table);
  return Stop::none;
}

Stop check_callsign(Run& run) {
  return run.settings.callsign.size() > callsign_max ? Stop::callsign_too_long : Stop::none;
}

// The options file is optional: without it every option stays off. One
// that is there but cannot be used stops the run before the spool is
// touched, since running without the operator's limits is no safe guess.
Stop read_options(Run& run) {
  dos::ResolvedFile& options = run.files.options;
  dos::resolve_file(options_name, options);
  if (options.missing) return Stop::none;
  dos::TextFile file;
  if (!file.open_path(options.path, dos::Mode::read)) return Stop::options_unreadable;
  options.id = file.id();
  Stop stop = Stop::bad_options;
  if (parse_options(file, run.options, stop.options)) return Stop::none;
  if (stop.options.fault == OptionsFault::unreadable) stop.kind = Stop::options_unreadable;
  return stop;
}

// The spool is taken over and made again empty: were it one of the server's
// own files, that file would be emptied (an empty configuration, link table
// or options next time) or its text answered as requests. A spool that is a
// symbolic link leading into the served area (the base directory, or a
// target of the link table) is one that anybody who may write there can
// point at any file the run may read. Either stops the run before anything
// is touched. Compared by identity, and by name, letter case ignored, for
// files that do not exist yet.
Stop check_spool(Run& run) {
  const RunFiles& f = run.files;
  const std::string& named = f.spool.path;
  OwnFile own[] = {
      own_file(the_configuration, f.configuration),
      own_file(the_link_table, f.link_table),
      own_file(the_options, f.options),
      own_file(the_run_log, f.run_log),
      {the_run_lock, run.run_lock_path, run.run_lock_path},
      own_file(the_work_copy, f.work),
      {the_batch_record, run.record_place.record, run.record_place.record},
      own_file(the_kept_messages, f.corrupted),
      {a_mailbox_lock, run.spool_lock.path, run.spool_lock.path},
      {a_mailbox_lock, run.reply_lock.path, run.reply_lock.path},
      {a_mailbox_lock, run.handoff.lock.path, run.handoff.lock.path},
      {the_import_file, f.import.name, run.hand_off ? run.handoff.import : ""},
  };
  // The spool as named, and the file a link in its place leads to.
  const std::string& target = run.spool_place.spool;
  struct stat named_st, target_st;
  const bool named_there = dos::sys::stat(named.c_str(), &named_st) == 0;
  const bool target_there = target != named && dos::sys::stat(target.c_str(), &target_st) == 0;
  for (const OwnFile& file : own) {
    if (file.path.empty()) continue;
    if (spool_is(named, named_there ? &named_st : nullptr, file.path) ||
        (target != named && spool_is(target, target_there ? &target_st : nullptr, file.path))) {
      Stop stop = Stop::spool_is_own;
      stop.clash = {file.what, file.name};
      return stop;
    }
  }
  struct stat st;
  if (dos::sys::lstat(named.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::string served = ".";
    if (!run.settings.base_directory.empty() && !dos::host_path(run.settings.base_directory.view(), served))
      return Stop::none;
    if (queue::lies_below(run.spool_place.spool, served)) {
      Stop stop = Stop::spool_is_own;
      stop.clash = {a_link_into, std::string(run.settings.base_directory.view())};
      return stop;
    }
    if (!read_link_table()) return Stop::none;
    for (std::size_t i = 0; i < link_count(); ++i) {
      const Link& link = link_at(i);
      std::string area;
      if (dos::host_path(link.target, area) && queue::lies_below(run.spool_place.spool, area)) {
        Stop stop = Stop::spool_is_own;
        stop.clash = {a_link_into, link.target};
        return stop;
      }
    }
  }
  return Stop::none;
}

// The work copy and the reply file hold the batch and its answers: a device,
// FIFO or directory in their place would swallow them (or block the run), so
// the run stops before it touches the spool.
//
// Here the configured files are resolved, each once: a name that cannot
// exist on this host gets no path, and fails where the file is first used.
Stop check_run_files(Run& run) {
  RunFiles& f = run.files;
  if (!dos::resolve_file(run.settings.spool_name.view(), f.spool) ||
      !queue::find_spool_place(f.spool.path, run.spool_place))
    return Stop::spool_missing;
  run.spool_place.end_line = message::end_marker;
  dos::resolve_file(run.settings.work_name.view(), f.work);
  if (!queue::regular_or_absent(f.work.path) || !queue::find_record_place(f.work.path, run.record_place))
    return Stop::work_copy_failed;
  dos::resolve_file(run.settings.reply_name.view(), f.reply);
  if (!queue::regular_or_absent(f.reply.path)) return Stop::reply_file_failed;
  if (!dos::resolve_file(corrupted_messages_name(run.settings.work_name.view()).view(), f.corrupted))
    return Stop::work_copy_failed;
  return Stop::none;
}
