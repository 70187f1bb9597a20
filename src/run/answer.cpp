#include "run/answer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "dos/directory.h"
#include "dos/file_bytes.h"
#include "dos/names.h"
#include "dos/resolved_file.h"
#include "dos/sys.h"
#include "dos/text_file.h"
#include "mail/binary_rule.h"
#include "mail/help_text.h"
#include "mail/link_table.h"
#include "mail/listing.h"
#include "mail/parts.h"
#include "mail/reply.h"
#include "mail/request_kind.h"
#include "mail/search.h"
#include "mail/senders.h"
#include "mail/seven_plus.h"
#include "mail/uuencode.h"

namespace {

constexpr std::string_view request_accepted = "\n\n Request accepted on ";  // + time stamp text + " "
constexpr std::string_view wants_file = " wants file: ";
constexpr std::string_view cant_open_request = " PELDRAN: ERROR: can't open '";  // + name + "'\n"
// served_file + name + served_count + length + served_bytes
constexpr std::string_view served_count = " sucessfully processed ";
constexpr std::string_view served_bytes = " bytes \n";
// A binary file sent encoded: served_file + name + served_count + length + served_as + encoding + " \n".
constexpr std::string_view served_as = " bytes as ";
constexpr std::string_view uuencode_name = "uuencode";
constexpr std::string_view seven_plus_name = "7PLUS";
// A returned 7PLUS error report answered with its correction, the bytes
// being those its lines carry: " File: NAME sucessfully processed N bytes
// as 7PLUS correction of L lines in P pieces ".
constexpr std::string_view correction_head = " bytes as 7PLUS correction of ";  // served_count + bytes + this + lines
constexpr std::string_view correction_lines = " lines in ";                     // + pieces + correction_tail
constexpr std::string_view correction_tail = " pieces \n";
// One that gets no correction: " PELDRAN: ERROR: 7PLUS error report for 'NAME' WHY: not answered".
constexpr std::string_view report_head = " PELDRAN: ERROR: 7PLUS error report for '";  // + name + "' " + why
constexpr std::string_view report_malformed = "is damaged (its CRC line)";
constexpr std::string_view report_other_file = "is for another file (name or size)";
constexpr std::string_view report_changed = "is for an older version of the file (time stamp)";
constexpr std::string_view report_tail = ": not answered \n";
// The mark of a correction piece's title: "TITLE correction test.c01".
constexpr std::string_view correction_mark = " correction ";
// A file over the size cap: " PELDRAN: ERROR: too large to send 'NAME' SIZE bytes, limit LIMIT".
constexpr std::string_view too_large = " PELDRAN: ERROR: too large to send '";  // + name + "' "
constexpr std::string_view too_large_limit = " bytes, limit ";                  // size + this + limit + "\n"
// A file that changed while its parts were sent: " PELDRAN: ERROR: 'NAME' changed while it was sent: not sent".
constexpr std::string_view changed_head = " PELDRAN: ERROR: '";  // + name + changed_tail
constexpr std::string_view changed_tail = "' changed while it was sent: its parts are taken back \n";
// A file reply that did not fit on the disk: " PELDRAN: ERROR: no room to send 'NAME' now".
constexpr std::string_view no_room = " PELDRAN: ERROR: no room to send '";  // + name + no_room_tail
constexpr std::string_view no_room_tail = "' now: taken back, the requester is told it is too large to send now \n";
// A request past the limit per sender: " PELDRAN: ERROR: over the limit of N requests, not sent 'NAME'".
constexpr std::string_view over_limit = " PELDRAN: ERROR: over the limit of ";  // + limit
constexpr std::string_view over_limit_tail = " requests, not sent '";           // + name + "'\n"
// A listing sent: " File: NAME listed SHOWN of ALL entries ".
constexpr std::string_view listed = " listed ";  // served_file + name + this + shown + listed_of + all + listed_tail
constexpr std::string_view listed_of = " of ";
constexpr std::string_view listed_tail = " entries \n";
// A message of more requests than MAXFILES: " PELDRAN: ERROR: more than N requests in one message, K not answered".
constexpr std::string_view not_answered_head = " PELDRAN: ERROR: more than ";   // + limit
constexpr std::string_view not_answered_middle = " requests in one message, ";  // + count + not_answered_tail
constexpr std::string_view not_answered_tail = " not answered \n";
constexpr std::string_view not_answered_title = "NOT ANSWERED";
// The help: its reply's title, and the log line of the built-in text: " File: HELP the server's own help".
constexpr std::string_view help_title = "HELP";
constexpr std::string_view own_help = " the server's own help \n";
// Why a requested file was not opened, on the line after "can't open": a
// user's typo reads " PELDRAN: REASON: no such file: 'C:/FILES/X.TXT'", with the
// host path tried; a file that is there but cannot be read is the sysop's to
// mend: " PELDRAN: WARNING: can't read 'PATH': HOST'S WORDS".
constexpr std::string_view reason_head = " PELDRAN: REASON: ";
constexpr std::string_view no_such_file = "no such file: '";       // + host path + "'\n"
constexpr std::string_view not_regular = "not a regular file: '";  // + host path + "'\n"
constexpr std::string_view outside = "it is no name below the served directories\n";
constexpr std::string_view own_file = "it is one of the server's own files\n";
constexpr std::string_view cant_read = " PELDRAN: WARNING: can't read '";  // + host path + "': " + host's words
// A base directory or link target that is not there makes every request
// below it an apology, which a sysop could not tell from users' typos:
// "PELDRAN: WARNING: the base directory 'C:\FILE\' does not exist: 'C:/FILE'",
// "PELDRAN: WARNING: the target 'D:\RADIO\' of the link HAMRADIO does not exist: 'D:/RADIO'".
constexpr std::string_view base_missing = "PELDRAN: WARNING: the base directory '";  // + base + missing_tail
constexpr std::string_view target_missing = "PELDRAN: WARNING: the target '";        // + target + of_link + key
constexpr std::string_view of_link = "' of the link ";
constexpr std::string_view missing_tail = " does not exist: '";  // + host path + "'\n"

// The server's own files are never served: the run log holds every user's
// requests, the kept messages and the import file other users' text, and the
// configuration and link table show the machine's layout; the locks are the
// run's. The spool is looked up afresh, since the BBS may replace it while
// the run goes on; the link table is the one this request's resolve_links
// just looked at.
auto server_files(Run& run) {
  return std::array{run.log.id(),
                    run.work.id(),
                    run.reply.id(),
                    run.files.configuration.id,
                    run.files.options.id,
                    dos::id_at(run.files.spool.path),
                    link_table_id(),
                    run.files.corrupted.id,
                    run.spool_lock.held,
                    run.reply_lock.held,
                    dos::id_at(run.files.import.path)};
}

bool is_server_file(Run& run, const dos::TextFile& file) {
  dos::FileId id = file.id();
  for (const dos::FileId& own : server_files(run))
    if (id == own) return true;
  return false;
}

// How a served file went out.
enum class Sent { sent, too_many_parts, changed, torn };

// How a served file is sent: as its text, or encoded where the options ask
// for binary files to be and the binary rule takes it for one.
enum class Encoding { text, seven_plus, uuencode };

Encoding encoding_of(const Run& run, const dos::TextFile& requested, long long length) {
  if (run.options.binary == Binary::off || binary_rule::kind_of(requested, length) != binary_rule::Kind::binary)
    return Encoding::text;
  return run.options.binary == Binary::seven_plus ? Encoding::seven_plus : Encoding::uuencode;
}

// How binary files go out, as the log line and the help name it.
std::string_view encoding_name(Binary how) { return how == Binary::seven_plus ? seven_plus_name : uuencode_name; }

// The encoders read the served file's bytes as they stand.
seven_plus::ReadAt bytes_of(const dos::TextFile& requested) {
  return [&requested](long long offset, unsigned char* out, std::size_t n) {
    return dos::read_bytes_at(requested, offset, out, n);
  };
}

// A file longer than a part goes out as one reply per part, each whole in
// itself. Every title carries the count, so the file is read once into its
// layout, the length of each part, before the first part goes out; a file
// that needs more parts than the options allow is not sent at all. Should
// the file shrink before its last part is sent, the parts already written
// would promise parts that never come: they are taken back out of the reply
// file, and the requester is told to ask again. The last part takes
// whatever is left, should the file have grown.
Sent send_file(Run& run, const reply::Address& to, dos::TextFile& requested) {
  std::vector<long long>& layout = run.workspace.layout;
  layout.clear();
  if (run.options.part_size > 0) {
    parts::Scout scout(requested, run.options.part_size, run.workspace.block);
    for (long long length = scout.next(); length > 0; length = scout.next()) {
      if (static_cast<long long>(layout.size()) == run.options.max_parts) return Sent::too_many_parts;
      layout.push_back(length);
    }
    requested.rewind();
  }
  if (layout.size() <= 1) {
    reply::write_file_reply(run.reply, to, requested);
    return Sent::sent;
  }
  const long long start = run.reply.length();
  const Text title(to.title);
  const std::size_t count = layout.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (requested.peek() == dos::end_of_file && start >= 0 && run.reply.truncate_to(start)) return Sent::changed;
    const reply::PartTitle marked =
        reply::part_title(title, static_cast<long long>(i + 1), static_cast<long long>(count));
    reply::Address part = to;
    part.title = marked.view();
    reply::write_file_reply(run.reply, part, requested, i + 1 == count ? -1 : layout[i]);
  }
  return Sent::sent;
}

// The name an encoded file goes out under, which the requester's decoder
// writes: the requested name's last component.
std::string_view file_name_of(const PathText& resolved) {
  const std::string_view name = resolved.view();
  const std::size_t last = name.find_last_of("\\/:");
  return last == std::string_view::npos ? name : name.substr(last + 1);
}

// An encoded file goes out as one reply per piece (a part, a piece of a
// correction), `title_of` giving piece N's title and `write_piece` its
// lines. Should the file change or fail to be read while they are written
// (a short read; its size or time stamp moved from `before`), every piece
// of it is taken back out of the reply file, as the parts of a text are.
// Where the decoder reads the pieces' lines as one run of data (`joined`:
// uuencode parts, saved to one file or joined by uudeview), a footer between
// two pieces would be read as data: only the last piece carries it, below
// the end line, where the decoders stop reading.
Sent send_encoded(Run& run, const reply::Address& to, const dos::TextFile& requested, long long pieces, bool joined,
                  const dos::FileStamp& before, const std::function<reply::PartTitle(long long number)>& title_of,
                  const std::function<bool(long long number)>& write_piece) {
  const long long start = run.reply.length();
  bool whole = true;
  for (long long number = 1; whole && number <= pieces; ++number) {
    const reply::PartTitle title = title_of(number);
    reply::Address piece = to;
    piece.title = title.view();
    if (joined && number < pieces) piece.footer = nullptr;
    reply::begin_encoded_reply(run.reply, piece);
    whole = write_piece(number);
    reply::end_encoded_reply(run.reply, piece);
  }
  if (whole && dos::stamp_of(requested) == before) return Sent::sent;
  return start >= 0 && run.reply.truncate_to(start) ? Sent::changed : Sent::torn;
}

// The parts of a file are titled "TITLE part N/M"; a file of one part
// keeps the request's title.
std::function<reply::PartTitle(long long)> part_titles(const reply::Address& to, long long parts) {
  return [title = Text(to.title), parts](long long number) {
    return parts > 1 ? reply::part_title(title, number, parts) : reply::PartTitle(title.view());
  };
}

// The encoders hand their lines out as text of whole lines.
std::function<void(std::string_view lines)> encoded_lines(Run& run) {
  return [&run](std::string_view lines) { reply::write_encoded_lines(run.reply, lines); };
}

// A binary file, uuencoded: whole, or with PARTSIZE in parts of as many
// lines as a part's characters hold. `cap` is set to what the parts the
// options allow hold.
Sent send_uuencoded(Run& run, const reply::Address& to, dos::TextFile& requested, const PathText& resolved,
                    long long& cap) {
  const dos::FileStamp before = dos::stamp_of(requested);
  const uuencode::Plan plan = uuencode::plan(before.size, run.options.part_size);
  cap = plan.lines_per_part * static_cast<long long>(uuencode::line_bytes) * run.options.max_parts;
  if (plan.parts > run.options.max_parts) return Sent::too_many_parts;
  const std::string_view name = file_name_of(resolved);
  const uuencode::ReadAt read = bytes_of(requested);
  const uuencode::TextOut out = encoded_lines(run);
  if (!run.workspace.uuencoded) run.workspace.uuencoded = std::make_unique<uuencode::Buffers>();
  return send_encoded(run, to, requested, plan.parts, true, before, part_titles(to, plan.parts), [&](long long number) {
    return uuencode::write_part(name, plan, number, read, out, *run.workspace.uuencoded);
  });
}

// A binary file as 7PLUS parts, each part one reply, of the lines PARTSIZE
// gives as 7PLUS's own -sb would (138 without it). 7PLUS numbers at most
// 255 parts; a file that needs more, or more than MAXPARTS, is not sent.
Sent send_seven_plus(Run& run, const reply::Address& to, dos::TextFile& requested, const PathText& resolved,
                     long long& cap) {
  const dos::FileStamp before = dos::stamp_of(requested);
  const seven_plus::Plan plan = seven_plus::plan(before.size, seven_plus::lines_per_part(run.options.part_size));
  const long long allowed = std::min<long long>(run.options.max_parts, seven_plus::max_parts);
  cap = plan.block * allowed;
  if (plan.parts > allowed) return Sent::too_many_parts;
  const seven_plus::File file{file_name_of(resolved), before.size, before.modified};
  const seven_plus::ReadAt read = bytes_of(requested);
  const seven_plus::TextOut out = encoded_lines(run);
  return send_encoded(
      run, to, requested, plan.parts, false, before, part_titles(to, plan.parts),
      [&](long long number) { return seven_plus::write_part(file, plan, static_cast<int>(number), read, out); });
}

std::string_view report_fault_text(seven_plus::ReportFault fault) {
  switch (fault) {
    case seven_plus::ReportFault::other_file: return report_other_file;
    case seven_plus::ReportFault::changed: return report_changed;
    default: return report_malformed;
  }
}

// The file's bytes the lines a report lists carry: 62 a code line, fewer
// in the file's last.
long long bytes_corrected(const seven_plus::ErrorReport& report, long long size) {
  constexpr long long per_line = 62;
  long long bytes = 0;
  for (const seven_plus::Missing& m : report.missing) {
    const long long at = (static_cast<long long>(m.part) - 1) * per_line * report.lines + per_line * m.line;
    bytes += std::clamp(size - at, 0LL, per_line);
  }
  return bytes;
}

// A requester whose decoder lost lines sends its error report back under
// the file's name: it is answered with the correction for just those
// lines, made from the file served, each piece of it (as the encoder
// splits it: the decoder reads a piece only from a file of its own) a reply
// titled with the name the piece is saved under. A report that is damaged,
// for another file or for an older version of this one gets a reply that
// says which.
Sent send_correction(Run& run, const reply::Address& to, dos::TextFile& requested, const PathText& resolved,
                     const std::string& text) {
  seven_plus::ErrorReport& report = run.workspace.report;
  report = {};
  const dos::FileStamp before = dos::stamp_of(requested);
  const seven_plus::File file{file_name_of(resolved), before.size, before.modified};
  seven_plus::ReportFault fault = seven_plus::read_error_report(text, report);
  if (fault == seven_plus::ReportFault::none) fault = seven_plus::check_error_report(report, file);
  if (fault != seven_plus::ReportFault::none) {
    log_line(run, report_head, resolved.view(), "' ", report_fault_text(fault), report_tail);
    reply::write_report_fault(run.reply, to, fault);
    return Sent::sent;
  }
  const seven_plus::Names names = seven_plus::names_of(file.name);
  const long long pieces = seven_plus::correction_pieces(report);
  const seven_plus::ReadAt read = bytes_of(requested);
  const seven_plus::TextOut out = encoded_lines(run);
  const auto title_of = [&names, title = Text(to.title)](long long number) {
    Text mark(correction_mark);
    mark.append(seven_plus::correction_file_name(names, static_cast<int>(number - 1)).view());
    return reply::marked_title(title, mark.view());
  };
  const Sent sent = send_encoded(run, to, requested, pieces, false, before, title_of, [&](long long number) {
    return seven_plus::write_correction(file, report, static_cast<int>(number - 1), read, out);
  });
  if (sent == Sent::sent) {
    log_line(run, served_file, resolved.view(), served_count, decimal(bytes_corrected(report, file.size)).view());
    log_line(run, correction_head, decimal(static_cast<long long>(report.missing.size())).view(), correction_lines,
             decimal(pieces).view(), correction_tail);
  }
  return sent;
}

// A file reply is written out at once: one that does not fit on the disk
// (or under a file-size limit) is cut back out of the reply file, so that
// the replies before it stay whole, and the requester is told the file is
// too large to send now. Left in, the torn reply would fail the batch's
// sync, and every run would fail on the same request again. Only when even
// the short reply cannot be written does the run stop.
Stop no_room_for(Run& run, const reply::Address& to, long long start, const PathText& resolved) {
  if (!run.reply.truncate_to(start)) return Stop::reply_file_failed;
  log_line(run, no_room, resolved.view(), no_room_tail);
  reply::write_no_room(run.reply, to);
  return run.reply.flush() ? Stop::none : Stop::reply_file_failed;
}

// Serves an open requested file, unless it is over the size cap or would
// need more parts than the options allow.
Stop serve(Run& run, const reply::Address& to, dos::TextFile& requested, const PathText& resolved,
           const std::string& report = {}) {
  // Written out first: what earlier replies left in the buffer is theirs.
  const long long start = run.reply.length();
  if (start < 0 || run.reply.write_failed()) return Stop::reply_file_failed;
  const long long parts_hold = run.options.part_size * run.options.max_parts;
  long long cap = run.options.max_size;
  Sent sent = Sent::too_many_parts;
  const long long length = requested.length();
  const Encoding encoding = encoding_of(run, requested, length);
  const bool correction = encoding == Encoding::seven_plus && !report.empty();
  if (correction) {
    sent = send_correction(run, to, requested, resolved, report);
  } else if ((cap <= 0 || length <= cap) && encoding == Encoding::text) {
    sent = send_file(run, to, requested);
    cap = parts_hold;
  } else if (cap <= 0 || length <= cap) {
    sent = encoding == Encoding::seven_plus ? send_seven_plus(run, to, requested, resolved, cap)
                                            : send_uuencoded(run, to, requested, resolved, cap);
  }
  if (sent == Sent::torn) return Stop::reply_file_failed;
  if (!run.reply.flush()) return no_room_for(run, to, start, resolved);
  if (sent == Sent::sent && correction) {
    // Logged as it went out.
  } else if (sent == Sent::sent && encoding == Encoding::text) {
    log_line(run, served_file, resolved.view(), served_count, decimal(requested.length()).view(), served_bytes);
  } else if (sent == Sent::sent) {
    log_line(run, served_file, resolved.view(), served_count, decimal(length).view(), served_as);
    log_line(run, encoding_name(run.options.binary), " \n");
  } else if (sent == Sent::changed) {
    log_line(run, changed_head, resolved.view(), changed_tail);
    reply::write_changed(run.reply, to);
  } else {
    log_line(run, too_large, resolved.view(), "' ", decimal(length).view(), too_large_limit);
    log_line(run, decimal(cap).view(), "\n");
    reply::write_too_large(run.reply, to, length, cap);
  }
  return Stop::none;
}

// Where the options send binary files encoded, a listing says which of its
// files go so: each is opened and its first block looked at.
void mark_binary_files(Workspace& room, const listing::Request& request, std::vector<reply::ListingLine>& entries) {
  dos::TextFile& file = room.listed;
  std::string& name = room.listed_name;
  for (reply::ListingLine& line : entries) {
    if (line.directory) continue;
    name = request.directory;
    if (!name.empty() && name.back() != '\\' && name.back() != '/') name.push_back('\\');
    name.append(line.name.view().substr(std::min(request.prefix.size(), line.name.size())));
    line.binary =
        file.open(name, dos::Mode::read) && binary_rule::kind_of(file, line.size) == binary_rule::Kind::binary;
    file.close();
  }
}

// True when the request could have a listing and got it: a directory or a
// mask, or a plain name the host has a directory at.
bool send_listing(Run& run, const reply::Address& to, const request_kind::Request& asked) {
  std::vector<reply::ListingLine>& entries = run.workspace.entries;
  const listing::Request& request = asked.listing;
  long long left_out = 0;
  const auto own = server_files(run);
  if (!run.options.listings || !asked.listable) return false;
  dos::DirectoryEntry e;
  if (asked.kind == request_kind::Kind::file &&
      (!dos::describe(asked.path.view(), e) || e.kind != dos::EntryKind::directory))
    return false;
  const descriptions::Directory* described =
      run.options.descriptions ? &run.descriptions.of(request.directory, own) : nullptr;
  if (!listing::gather(request, own, run.options.listing_entries, entries, left_out, described) || entries.empty())
    return false;
  if (run.options.binary != Binary::off) mark_binary_files(run.workspace, request, entries);
  reply::write_listing(run.reply, to, entries, left_out, described != nullptr);
  const long long shown = static_cast<long long>(entries.size());
  log_line(run, served_file, asked.resolved.view(), listed, decimal(shown).view(), listed_of);
  log_line(run, decimal(shown + left_out).view(), listed_tail);
  return true;
}

// The host path a DOS name is tried at first, as the sysop would look for it.
std::string tried_path(std::string_view name) {
  std::string host;
  if (!dos::path_as_written(name, host)) host.assign(name);
  return host;
}

// Once a run, with its first request (the link table is read then): each
// directory requests are served from that is not there.
void warn_missing_directories(Run& run) {
  run.directories_checked = true;
  const std::string_view base = run.settings.base_directory.view();
  if (!base.empty() && dos::is_missing(base))
    log_line(run, base_missing, base, "'", missing_tail, tried_path(base) + "'\n");
  // A large table names a few directories under many keys: each is looked
  // for once, and every key of a missing one gets its line.
  std::unordered_map<std::string_view, bool> missing;
  for (std::size_t i = 0; i < link_count(); ++i) {
    const Link& link = link_at(i);
    const auto [at, first] = missing.try_emplace(link.target, false);
    if (first) at->second = dos::is_missing(link.target);
    if (at->second)
      log_line(run, target_missing, link.target, of_link, link.key,
               std::string(missing_tail) + tried_path(link.target) + "'\n");
  }
}

// Why `path` did not open, from the failures of its open alone: the host's
// failure other than a missing name, or a name there that is no regular
// file, or the name missing.
std::string why_not_opened(std::string_view path, const dos::sys::Failure& failed) {
  if (failed.call != nullptr) {
    const std::string host = !failed.path.empty() ? failed.path : tried_path(path);
    return std::string(cant_read) + host + "': " + std::strerror(failed.error) + "\n";
  }
  const dos::FileVersion version = dos::file_version(path);
  std::string host;
  if (version.id.valid && !version.regular && dos::host_path(path, host))
    return std::string(reason_head) + std::string(not_regular) + host + "'\n";
  return std::string(reason_head) + std::string(no_such_file) + tried_path(path) + "'\n";
}

// Opens the file a request or an option names, for reading; where it does
// not open, `why` gets the reason line. Its failures are its own: a file
// nobody can read is no cause of the stage's stop.
bool open_to_serve(dos::TextFile& file, std::string_view path, std::string& why) {
  dos::sys::Failures failures;
  bool opened = false;
  {
    dos::sys::FailureWatch watch(failures);
    opened = file.open(path, dos::Mode::read);
  }
  if (!opened) why = why_not_opened(path, failures.failed);
  return opened;
}

// The apology for a request that got nothing, with the line that says why.
Stop apologise(Run& run, const reply::Address& to, std::string_view resolved, const std::string& why) {
  log_line(run, cant_open_request, resolved, "'\n");
  log_line(run, why);
  reply::write_apology(run.reply, to);
  return Stop::none;
}

// A request for a file, a directory or a mask, or one refused; the 7PLUS
// error report its message's body held, if any. Whatever the name's kind,
// a file the host has at its path is what it gets.
Stop answer_name(Run& run, const reply::Address& to, const request_kind::Request& asked, const std::string& report) {
  dos::TextFile& requested = run.workspace.requested;
  if (!run.directories_checked) warn_missing_directories(run);
  if (asked.kind == request_kind::Kind::refused)
    return apologise(run, to, asked.resolved.view(), std::string(reason_head) + std::string(outside));
  std::string why = std::string(reason_head) + std::string(own_file);
  if (open_to_serve(requested, asked.path.view(), why)) {
    if (!is_server_file(run, requested)) {
      const Stop stop = serve(run, to, requested, asked.resolved, report);
      requested.close();
      return stop;
    }
  }
  requested.close();
  if (send_listing(run, to, asked)) return Stop::none;
  return apologise(run, to, asked.resolved.view(), why);
}

// A file the options name, served from the base directory under the rules
// of any requested file: below it, and none of the server's own. False, and
// the file closed, when it cannot be served; `why` then holds the reason
// line a request for it would get.
bool open_named_file(Run& run, const Text& name, PathText& path, dos::TextFile& file, std::string& why) {
  path.assign(run.settings.base_directory.view());
  path.append(name.view());
  const bool below = dos::stays_below(name.view());
  why = std::string(reason_head) + std::string(below ? own_file : outside);
  if (below && open_to_serve(file, path.view(), why)) {
    if (!is_server_file(run, file)) return true;
  }
  file.close();
  return false;
}

// The help: the sysop's text where HELPFILE names one, served as any file
// is (and answered as a request for it would be when it cannot be), or the
// built-in text about what is in force here.
Stop answer_help(Run& run, const reply::Address& to) {
  PathText& path = run.workspace.help_path;
  PathText& resolved = run.workspace.help_resolved;
  dos::TextFile& text = run.workspace.help;
  const Options& o = run.options;
  if (o.help_name.empty()) {
    help::write_help(
        run.reply, to,
        {o.listings, o.listing_entries, o.descriptions, o.find, o.max_files, o.part_size, o.max_parts, o.max_size,
         o.requests_per_sender, o.binary == Binary::off ? std::string_view() : encoding_name(o.binary)});
    log_line(run, served_file, help_title, own_help);
    return Stop::none;
  }
  resolved.assign(o.help_name.view());
  std::string why;
  if (open_named_file(run, o.help_name, path, text, why)) {
    const Stop stop = serve(run, to, text, resolved);
    text.close();
    return stop;
  }
  return apologise(run, to, resolved.view(), why);
}

// A search over every served area; one without words, or without a hit,
// gets the apology.
Stop answer_find(Run& run, const reply::Address& to, const Text& line) {
  std::vector<reply::ListingLine>& hits = run.workspace.hits;
  const std::vector<std::string> words = search::words_of(body::find_words(line.view()));
  long long left_out = 0;
  hits.clear();
  if (!words.empty()) {
    const auto own = server_files(run);
    const std::vector<search::Area> areas = search::served_areas(run.settings.base_directory.view());
    search::find(areas, words, own, run.options.descriptions ? &run.descriptions : nullptr, run.options.listing_entries,
                 hits, left_out);
  }
  if (hits.empty()) {
    log_line(run, cant_open_request, line.view(), "'\n");
    reply::write_apology(run.reply, to);
    return Stop::none;
  }
  reply::write_listing(run.reply, to, hits, left_out, run.options.descriptions, true);
  const long long shown = static_cast<long long>(hits.size());
  log_line(run, served_file, line.view(), listed, decimal(shown).view(), listed_of);
  log_line(run, decimal(shown + left_out).view(), listed_tail);
  return Stop::none;
}

// The footer for the next reply, open at its start, or null where there is
// none; one that cannot be served is logged as a request for it would be,
// and the reply goes out without it.
dos::TextFile* open_footer(Run& run) {
  PathText& path = run.workspace.footer_path;
  dos::TextFile& footer = run.workspace.footer;
  footer.close();
  if (run.options.footer_name.empty()) return nullptr;
  std::string why;
  if (open_named_file(run, run.options.footer_name, path, footer, why)) return &footer;
  log_line(run, cant_open_request, run.options.footer_name.view(), "'\n");
  log_line(run, why);
  return nullptr;
}

// One request of a message, with its lines in the run log and its reply.
Stop answer_request(Run& run, const Text& sender, const Text& route, const body::Request& request,
                    const std::string& report = {}) {
  const Text& name = request.name;
  log_line(run, request_accepted, run.time_stamp.view(), " ");
  log_line(run, sender.view(), " ", route.view(), wants_file, name.view());
  log_line(run, " \n");
  const Text title = request.command == body::Command::help ? Text(help_title) : reply::title_of(name);
  const reply::Address to{sender.view(), route.view(), title.view(), run.settings.callsign.view(), open_footer(run)};
  if (run.options.requests_per_sender > 0 &&
      count_request(run.senders, sender.view()) > run.options.requests_per_sender) {
    log_line(run, over_limit, decimal(run.options.requests_per_sender).view(), over_limit_tail, name.view(), "'\n");
    reply::write_over_limit(run.reply, to, run.options.requests_per_sender);
    return Stop::none;
  }
  request_kind::Request& asked = run.workspace.asked;
  request_kind::classify(request, run.settings.base_directory.view(), run.log, asked);
  switch (asked.kind) {
    case request_kind::Kind::help: return answer_help(run, to);
    case request_kind::Kind::find: return answer_find(run, to, name);
    default: return answer_name(run, to, asked, report);
  }
}

// What a message's title asks for. Where the body may hold requests, a
// message whose title holds no word asks only for those; one that asks for
// nothing at all gets the help, where there is one.
body::Request title_request(const Text& name, const body::Language& language, const body::Requests* more) {
  const long long in_body = more != nullptr ? more->count : 0;
  if (more != nullptr && !more->title_find.empty()) return {body::Command::find, more->title_find};
  if (body::is_help(name.view(), language) || (name.empty() && in_body == 0 && language.help))
    return {body::Command::help, name};
  if (name.empty() && in_body > 0) return {};
  return {body::Command::get, name};
}

// The requests of a message past MAXFILES get one reply that names them.
Stop answer_not_answered(Run& run, const Text& sender, const Text& route, const body::Requests& more,
                         std::size_t from) {
  std::vector<Text>& names = run.workspace.not_answered;
  names.clear();
  for (std::size_t i = from; i < more.kept.size() && names.size() < reply::not_answered_named; ++i)
    names.push_back(more.kept[i].name);
  const long long not_answered = more.count - static_cast<long long>(from);
  const long long unnamed = not_answered - static_cast<long long>(names.size());
  log_line(run, not_answered_head, decimal(run.options.max_files).view(), not_answered_middle,
           decimal(not_answered).view(), not_answered_tail);
  const reply::Address to{sender.view(), route.view(), not_answered_title, run.settings.callsign.view(),
                          open_footer(run)};
  reply::write_not_answered(run.reply, to, run.options.max_files, names, unnamed);
  return Stop::none;
}

}  // namespace

bool message_language(const Options& options, body::Requests& requests) {
  requests.language = body::Language{options.max_files > 0, options.help, options.find};
  requests.keep = static_cast<std::size_t>(options.max_files) + reply::not_answered_named;
  return requests.language.body || requests.language.find;
}

Stop answer_message(Run& run, const Text& sender, const Text& route, const Text& name, const body::Requests* more,
                    const std::string& report) {
  const body::Request title = title_request(name, body::Language{false, run.options.help}, more);
  if (more == nullptr) return answer_request(run, sender, route, title, report);
  // The title counts as the first request; the body's follow in the order written.
  long long room = run.options.max_files;
  if (title.command != body::Command::none) {
    if (Stop stop = answer_request(run, sender, route, title, report); stop != Stop::none) return stop;
    --room;
  }
  std::size_t next = 0;
  for (; next < more->kept.size() && room > 0; ++next, --room)
    if (Stop stop = answer_request(run, sender, route, more->kept[next]); stop != Stop::none) return stop;
  if (static_cast<long long>(next) < more->count) return answer_not_answered(run, sender, route, *more, next);
  return Stop::none;
}
