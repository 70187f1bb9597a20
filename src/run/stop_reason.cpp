#include "run/stop_reason.h"

#include <cstring>
#include <string>

#include "dos/directory.h"
#include "dos/sys.h"

namespace {

// "PELDRAN: REASON: STEP 'FILE': CALL 'PATH': HOST'S WORDS", or with the
// run's own words after the file where no host call failed.
constexpr std::string_view reason_head = "PELDRAN: REASON: ";
constexpr std::string_view console_reason_head = "VORKEN: REASON: ";
constexpr std::string_view not_there = "it does not exist";
constexpr std::string_view no_drive = "its drive has no entry in the server's directory";

// What a stop's reason line names: the step, the file, and the run's own
// words for the cause, used where no host call failed (or where the cause is
// the run's own, `own_cause`).
struct Why {
  std::string_view step;
  std::string_view file;
  std::string own_words;
  bool own_cause = false;
  bool missing_counts = false;  // a name that is not there can be the cause
};

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// The host's words for the last failed call, "CALL 'PATH': strerror".
std::string host_words(const dos::sys::Failure& f) {
  std::string words = f.call;
  if (!f.path.empty()) words += " " + quoted(f.path);
  return words + ": " + std::strerror(f.error);
}

std::string line(std::string_view head, const Why& why, const StopCause& cause) {
  std::string text(head);
  text += why.step;
  if (!why.file.empty()) text += " " + quoted(why.file);
  text += ": ";
  if (why.own_cause) return text + why.own_words + "\n";
  if (cause.failed.call != nullptr) return text + host_words(cause.failed) + "\n";
  // A name that was not there is the cause only where the file is missing
  // still: a lookup asks for the name as written before it looks for it in
  // any letter case.
  std::string missing = cause.missing.call != nullptr ? host_words(cause.missing) : std::string(not_there);
  if (why.missing_counts && dos::drive_is_missing(why.file)) return text + std::string(no_drive) + "\n";
  if (why.missing_counts && dos::is_missing(why.file)) return text + missing + "\n";
  return text + why.own_words + "\n";
}

std::string count(long long n) { return std::string(decimal(n).view()); }

Why why_of(const Run& run, const Stop& stop) {
  const std::string_view file = stop.file;
  switch (stop.kind) {
    case Stop::none:
    case Stop::done:
    case Stop::nothing_to_take: break;
    case Stop::another_run:
      return {
          "waiting for the lock on", file,
          (stop.holder < 0 ? std::string("another run") : "process " + count(stop.holder)) + " held it for ten seconds",
          true};
    case Stop::spool_rights: return {"giving the spool", file, "its rights cannot be given"};
    case Stop::spool_is_own:
      return {"reaching the spool", file, "it is " + std::string(stop.clash.what) + " " + quoted(stop.clash.name),
              true};
    case Stop::run_lock_unusable: return {"taking the lock", file, "it is no regular file"};
    case Stop::signal: return {"stopped", {}, "a stopping signal (SIGTERM, SIGINT or SIGHUP) came", true};
    case Stop::no_configuration: return {"opening", file, "it is no readable file", false, true};
    case Stop::entry_too_long:
      return {"reading", file,
              "entry " + count(stop.configuration.entry) + " is longer than its " +
                  count(static_cast<long long>(stop.configuration.width)) + " characters",
              true};
    case Stop::callsign_too_long: {
      const Settings& s = run.settings;
      return {"reading", file,
              "the callsign " + quoted(s.callsign.view()) + " has " + count(static_cast<long long>(s.callsign.size())) +
                  " characters, " + count(static_cast<long long>(callsign_max)) + " at most",
              true};
    }
    case Stop::options_unreadable: return {"reading", file, "it is no readable file", false, true};
    case Stop::bad_options: return {"reading", file, "line " + count(stop.options.line) + " cannot be used", true};
    case Stop::spool_missing:
      return {"reaching the spool", file, "it is no regular file, or one of the server's own files", false, true};
    case Stop::work_copy_failed:
      return {"writing the work copy", file, "it is read-only, no regular file, or another of the server's files",
              false, true};
    case Stop::record_unreadable:
      return {"reading the batch record", file, "it does not read as a batch record of this server"};
    case Stop::spool_not_recreated: return {"emptying the spool", file, "it is read-only"};
    case Stop::reply_file_failed:
      return {"writing the reply file", file, "it is read-only, no regular file, or another of the server's files",
              false, true};
    case Stop::lock_not_plain: return {"taking the lock", file, "it is no plain file", true};
    case Stop::import_not_plain: return {"handing the replies to", file, "it is no plain file", true};
    case Stop::import_no_directory: return {"handing the replies to", file, "it is in no directory that exists", true};
    case Stop::import_is_own: return {"handing the replies to", file, "it is one of the server's own files", true};
    case Stop::corrupted_request: {
      // A read that failed stopped the reader; otherwise the message was no request.
      const dos::sys::Failure& f = stop.cause.failed;
      bool read_failed = f.call != nullptr && std::strcmp(f.call, "read") == 0;
      return {"reading a request in", file, "its header line has no '<' before the sender", !read_failed};
    }
  }
  return {};
}

}  // namespace

void log_reason(Run& run, const Stop& stop) {
  Why why = why_of(run, stop);
  if (why.step.empty()) return;
  log_line(run, line(reason_head, why, stop.cause));
}

std::string run_log_reason(const StopCause& cause) {
  return line(console_reason_head, {"opening", run_log_name, "it is read-only", false, true}, cause);
}
