// One request message out of the work copy.
//
// A request message as the BBS spools it:
//
//   SP FILESRV @ LOCAL.BBS < SENDER ...   header: command, addressee, optional "@ BBS",
//                                          "<", the sender's callsign
//   files/readme.txt ...                   title: the requested name first
//   R:YYMMDD/HHMM @:HOME.BBS ...          forwarding lines, one per BBS on the way
//   free text
//   /EX                                    end marker
//
// Blank lines and extra blanks in the header and title carry no meaning. In
// the header, after every word the whitespace behind it is passed over, and
// whether that crossed a line end says whether the word was the last on its
// line: "the rest of the line" is only ever the rest of the line the word
// stood on, so a line that merely follows a one-word line is never lost. The
// body is read line by line from each line's first column, since that is
// where the mailbox looks for the end of a message.
#include "mail/request_reader.h"

#include <algorithm>
#include <string_view>

#include "dos/chars.h"
#include "dos/words.h"
#include "mail/message.h"

namespace {

// Of the command word and the separator only a few characters are ever looked
// at, so they get fields of their own width; longer words are still consumed whole.
using CommandWord = Field<4>;
using SeparatorWord = Field<2>;

struct Reader {
  dos::TextFile& in;
  bool line_ended = false;  // the last word was the last of its line
};

// Reads a word and passes the whitespace behind it. False when the work copy
// ended before any character of a word; the field then keeps what it held.
template <std::size_t N>
bool take_word(Reader& r, Field<N>& field) {
  bool got = dos::read_whole_word(r.in, field.storage()) > 0;
  r.line_ended = dos::skip_whitespace(r.in);
  return got;
}

// Drops what is left of the line the last word stood on.
void finish_line(Reader& r) {
  if (!r.line_ended) dos::discard_line(r.in);
  r.line_ended = true;
}

// The header up to the sender. A header that the end of the work copy cuts
// short, or that nothing follows, is no request: a message the BBS has not
// finished spooling must not be answered as one from the wrong callsign.
RequestRead read_header(Reader& r, Text& sender) {
  CommandWord command;
  Text addressee;
  SeparatorWord third, fifth;
  take_word(r, command);
  take_word(r, addressee);
  take_word(r, third);
  take_word(r, sender);
  if (r.in.eof()) return RequestRead::end;
  if (third[0] == message::bbs_mark) {
    // "@ BBS" names the addressee's BBS; the BBS word lands in the sender
    // first and the real sender follows the "<" behind it.
    take_word(r, fifth);
    take_word(r, sender);
    if (r.in.eof()) return RequestRead::end;
  }
  // Anything else here means the reading is not at the start of a message.
  if (!message::has_header_shape(third.view(), fifth.view())) return RequestRead::corrupted;
  return RequestRead::request;
}

// A forwarding line's route word names a BBS on the way, in whatever form that
// BBS writes it: @:HOME.BBS, @HOME.BBS, user@HOME.BBS. The reply goes out as
// "@:HOME.BBS" (the colon becomes the blank at the end of the read). A word
// with no at sign names no BBS, and the route stays as it was.
void take_route(const Text& word, Text& route) {
  std::string_view w = word.view();
  std::size_t at = w.find('@');
  if (at == std::string_view::npos) return;
  w.remove_prefix(at);
  Text scratch;
  if (w.size() >= 2 && w[1] == ':') {
    scratch.assign(w);
  } else {
    // "@" + the word puts a second at sign where the colon goes.
    scratch.assign("@");
    scratch.append(w);
    scratch[1] = ':';
  }
  route = scratch;
}

bool is_route_line(const Text& word) { return word[0] == 'R' && word[1] == ':'; }

// The mailbox ends a message at a line that begins, in its first column, with
// /EX in any case (/EX, /ex, /EXIT), and nowhere else: every other line,
// /files/list.txt or an indented /EX among them, is the user's text. Ending at
// any other slash line would read the rest of the user's text as messages of
// their own, answered in the name of whoever they say they are from. Consumes
// what it looks at; a line that begins with a slash is no forwarding line.
bool is_end_line(dos::TextFile& in) {
  for (char want : message::end_marker) {
    int c = in.peek();
    if (c == dos::end_of_file || dos::to_upper(static_cast<char>(c)) != want) return false;
    in.get();
  }
  return true;
}

// A body line whose first word begins with R: is a forwarding line, and its
// next word on the same line names a BBS on the way. An R: word alone on its
// line has no route word; the next line is another line of the body. The
// reading stands at the line's first word.
void read_route_word(dos::TextFile& in, Text& route) {
  if (dos::skip_blanks(in)) return;
  Text word;
  dos::read_whole_word(in, word.storage());
  take_route(word, route);
}

void read_forwarding_line_from(dos::TextFile& in, Text& route) {
  Text word;
  dos::read_whole_word(in, word.storage());
  if (is_route_line(word)) read_route_word(in, route);
}

void read_forwarding_line(dos::TextFile& in, Text& route) {
  if (dos::skip_blanks(in) || in.peek() != 'R') return;
  read_forwarding_line_from(in, route);
}

// The words behind the reading up to the end of its line, one blank between
// two, after `into`'s text; what does not fit the field is passed over.
void take_rest_of_line(dos::TextFile& in, Text& into) {
  Text word;
  while (!dos::skip_blanks(in)) {
    dos::read_whole_word(in, word.storage());
    if (!into.empty()) into.append(" ");
    into.append(word.view());
  }
}

// A request in the body: the command word and what follows it on its line.
// A GET without a name asks for nothing.
void take_command(dos::TextFile& in, body::Command command, const Text& word, body::Requests& more) {
  body::Request request{command, {}};
  Text argument;
  if (command == body::Command::find) {
    request.name = word;
    take_rest_of_line(in, request.name);
  } else if (command == body::Command::help) {
    request.name = word;
  } else {
    if (!dos::skip_blanks(in)) dos::read_whole_word(in, argument.storage());
    slashes_to_backslashes(argument);
    if (command == body::Command::get && argument.empty()) return;
    request.name = command == body::Command::list ? body::list_name(argument.view()) : argument;
  }
  if (more.kept.size() < more.keep) more.kept.push_back(request);
  ++more.count;
}

// A body line read for commands, from its first column. False once it is
// the END or QUIT that ends them.
bool read_command_line(dos::TextFile& in, Text& route, body::Requests& more) {
  if (dos::skip_blanks(in)) return true;
  if (in.peek() == 'R') {
    read_forwarding_line_from(in, route);
    return true;
  }
  Text word;
  dos::read_whole_word(in, word.storage());
  const body::Command command = body::command_of(word.view(), more.language);
  if (command == body::Command::end) return false;
  if (command != body::Command::none) take_command(in, command, word, more);
  return true;
}

// The body lines worth a look, by their first character: the end marker's
// slash, the R of a forwarding line, and the blank in front of an indented
// one. A long body is passed over a buffer at a time, the rest unread.
struct BodyLineStarts {
  bool first[256] = {};
  constexpr BodyLineStarts() {
    for (int c = 0; c < 256; ++c) first[c] = c == '/' || c == 'R' || (dos::is_whitespace(c) && c != '\n');
  }
};
constexpr BodyLineStarts body_line_starts;

// A 7PLUS error report's first and last lines, as the decoder writes them.
constexpr std::string_view report_start = " go_text.";
constexpr std::string_view report_end = " stop_text.";

// Consumes what it looks at while it matches, as is_end_line does; a line
// that turns out no report's start is still looked at as a forwarding line
// or a command (what it consumed were blanks) or is neither.
bool is_report_start(dos::TextFile& in) {
  for (char want : report_start) {
    if (in.peek() != static_cast<unsigned char>(want)) return false;
    in.get();
  }
  return true;
}

// Appends the rest of the line and a line feed, within report_limit.
void append_line(dos::TextFile& in, std::string& report) {
  for (int c = in.get(); c != dos::end_of_file && c != '\n'; c = in.get())
    if (report.size() < report_limit) report.push_back(static_cast<char>(c));
  if (report.size() < report_limit) report.push_back('\n');
}

// Keeps the report's lines, each read whole (the work copy's line marks
// know only the lines the scan looks at). True when the message's end
// marker came first: the report is then cut short, and the message ended.
bool keep_report(dos::TextFile& in, std::string& report) {
  report.assign(report_start);
  append_line(in, report);
  for (;;) {
    if (in.peek() == dos::end_of_file) return false;
    if (in.peek() == '/' && is_end_line(in)) {
      dos::discard_line(in);
      return true;
    }
    const std::size_t line = report.size();
    append_line(in, report);
    if (std::string_view(report).substr(line).starts_with(report_end)) return false;
  }
}

// Looks at each body line from its first column: the last forwarding line
// seen is the hop nearest the requester, so its BBS is where the reply is
// routed. Whatever follows the end marker on its line belongs to no message.
// Where the body holds commands they are taken up to an END or QUIT; the
// forwarding lines and the end marker are read the same either way.
void scan_body(dos::TextFile& in, Text& route, body::Requests* more, std::string* report) {
  bool commands = more != nullptr && more->language.body;
  const bool(&starts)[256] = body_line_starts_table(commands);
  for (;;) {
    int first = in.skip_lines_to(starts);
    if (first == dos::end_of_file) return;
    if (first == '/') {
      if (is_end_line(in)) {
        dos::discard_line(in);
        return;
      }
    } else if (report != nullptr && report->empty() && is_report_start(in)) {
      if (keep_report(in, *report)) return;
      continue;
    } else if (commands) {
      commands = read_command_line(in, route, *more);
    } else {
      read_forwarding_line(in, route);
    }
    dos::discard_line(in);
  }
}

// The title's first word has been read into `name`: the rest of the line is
// a search's words when that word is FIND, and passed over otherwise.
void finish_title(dos::TextFile& in, const Text& name, body::Requests* more) {
  if (more != nullptr && body::is_find(name.view(), more->language)) {
    more->title_find = name;
    take_rest_of_line(in, more->title_find);
  }
  dos::discard_line(in);
}

}  // namespace

// A user on a Unix-minded BBS writes files/readme.txt; the names the run opens and
// logs carry backslashes, as the sysop's directories are written.
void slashes_to_backslashes(Text& text) {
  char* end = text.text + text.size();
  std::replace(text.text, end, '/', '\\');
}

const bool (&body_line_starts_table(bool commands))[256] {
  return commands ? body::command_line_starts() : body_line_starts.first;
}

RequestRead read_request(dos::TextFile& work_copy, Text& sender, Text& route, Text& name, body::Requests* more,
                         std::string* report) {
  if (report != nullptr) report->clear();
  Reader r{work_copy};
  RequestRead header = read_header(r, sender);
  if (header != RequestRead::request) return header;
  finish_line(r);
  // The title's first word; the body begins on the line after it. The
  // mailbox's own lines are never a title: a forwarding line, or the end
  // marker alone, where the title stands means the requester left the title
  // empty (blank lines before a title mean nothing), and the message's body,
  // or its end, begins there. Taken for a title, a forwarding line would
  // lose the reply its route, and the end marker would run the body on into
  // the next message, whose request would never be answered. A title that
  // only begins with the marker (/extra/x.txt) is still a title.
  dos::read_whole_word(r.in, name.storage());
  if (more != nullptr) more->clear();
  const bool ended = dos::same_ignoring_case(name.view(), message::end_marker);
  if (ended || is_route_line(name)) {
    if (!ended) read_route_word(r.in, route);
    name.clear();
    dos::discard_line(r.in);
  } else {
    finish_title(r.in, name, more);
    slashes_to_backslashes(name);
  }
  if (!ended) scan_body(r.in, route, more, report);
  // "@:HOME.BBS" goes out as "@ HOME.BBS". A route shorter than that was not
  // made here and is left alone, so no stale bytes behind its end become text.
  if (route.size() >= 2) route[1] = ' ';
  return RequestRead::request;
}
