// Feeds arbitrary bytes to the reading of a returned 7PLUS error report and
// checks what it gives: a report read well holds only parts and lines a
// correction can name, reads the same with CR LF line ends, and is answered
// (when it fits the file it names) with pieces that are each whole, as many
// as `correction_pieces` says, every line at most a code line long.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"

#include "mail/seven_plus.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool same(const seven_plus::ErrorReport& a, const seven_plus::ErrorReport& b) {
  if (a.name.view() != b.name.view() || a.long_name != b.long_name || a.lines != b.lines || a.size != b.size ||
      a.time_stamp != b.time_stamp || a.missing.size() != b.missing.size())
    return false;
  for (std::size_t i = 0; i < a.missing.size(); ++i)
    if (a.missing[i].part != b.missing[i].part || a.missing[i].line != b.missing[i].line) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz_support::bytes_of(data, size);
  seven_plus::ErrorReport report;
  const seven_plus::ReportFault fault = seven_plus::read_error_report(text, report);
  check(fault == seven_plus::ReportFault::none || fault == seven_plus::ReportFault::malformed);

  if (text.find('\r') == std::string_view::npos) {
    std::string crlf;
    for (char c : text) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    seven_plus::ErrorReport again;
    check(seven_plus::read_error_report(crlf, again) == fault);
    if (fault == seven_plus::ReportFault::none) check(same(report, again));
  }
  if (fault != seven_plus::ReportFault::none) return 0;

  check(report.name.text[seven_plus::DosName::capacity] == '\0');
  check(report.lines >= 1 && report.lines <= seven_plus::max_lines && report.size >= 0);
  for (const seven_plus::Missing& m : report.missing)
    check(m.part >= 1 && m.part <= seven_plus::max_parts && m.line >= 0 && m.line < seven_plus::max_lines);

  // The file the report names, its bytes all zero, dated as the report says
  // when that time can be read back; otherwise the check says "changed".
  const std::string name = report.long_name.empty() ? std::string(report.name.view()) : report.long_name;
  const seven_plus::File file{name, report.size, 0};
  const seven_plus::ReportFault checked = seven_plus::check_error_report(report, file);
  check(checked != seven_plus::ReportFault::malformed);
  const int pieces = seven_plus::correction_pieces(report);
  check(pieces >= 1);
  if (checked == seven_plus::ReportFault::changed || checked == seven_plus::ReportFault::none) {
    const seven_plus::ReadAt zeros = [&file](long long offset, unsigned char* out, std::size_t n) -> long long {
      const long long k = std::max(0LL, std::min<long long>(static_cast<long long>(n), file.size - offset));
      std::memset(out, 0, static_cast<std::size_t>(k));
      return k;
    };
    for (int piece = 0; piece <= pieces; ++piece) {
      std::string last;
      bool over = false;
      const bool written = seven_plus::write_correction(file, report, piece, zeros, [&](std::string_view lines) {
        for (std::size_t lf = lines.find('\n'); !lines.empty(); lf = lines.find('\n')) {
          check(lf != std::string_view::npos);
          if (lf > seven_plus::line_length) over = true;
          last.assign(lines.substr(0, lf));
          lines.remove_prefix(lf + 1);
        }
      });
      check(written == (piece < pieces) && !over);
      if (written) check(last == " stop_text.");
    }
  }
  return 0;
}
