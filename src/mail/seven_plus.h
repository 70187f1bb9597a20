// 7PLUS, the encoding packet-radio users rebuild binary files from.
//
// A file goes out as parts of at most 512 code lines (at most 255 parts);
// each code line carries 62 of the file's bytes as 64 characters of a
// 216-character alphabet and two checks, and every line the encoder writes
// is 69 characters. The requester's decoder rebuilds the file from the
// parts; lines lost on the way it lists in an error report, which the
// requester sends back and the server answers with a correction file that
// holds just those lines. Everything here is written byte for byte as the
// real 7PLUS v2.2 encoder writes it, so that the requester's own decoder
// takes it.
//
// The encoder streams: it reads the file through `ReadAt` a part at a time
// and hands the part's lines out through `TextOut`, never holding the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/field.h"

namespace seven_plus {

inline constexpr int default_lines = 138;       // 7PLUS's own part without -s or -sb
inline constexpr int max_lines = 512;           // code lines in one part
inline constexpr int max_parts = 255;           // parts of one file
inline constexpr std::size_t line_length = 69;  // every line, its line end aside

// The code lines per part that 7PLUS's `-sb n` gives for a part size of n
// bytes (n / 71 - 2, at least one line, at most max_lines); 0, no part size,
// gives default_lines.
int lines_per_part(long long part_size);

// How a file of `size` bytes (at least 1) is cut into parts of `lines` code
// lines, as the encoder cuts it.
struct Plan {
  long long size = 0;   // the file's bytes
  long long block = 0;  // bytes a part carries (the last may carry fewer)
  int lines = 0;        // code lines in every part but the last
  int parts = 0;        // may exceed max_parts: such a file cannot be sent
};
Plan plan(long long size, int lines);

// An 8.3 name, up to "ABCDEFGH.XYZ", and its base, up to "ABCDEFGH".
using DosName = Field<13>;
using DosStem = Field<9>;

// The file's 8.3 names as 7PLUS makes them from its name.
struct Names {
  DosName header;  // in the header line and the error report: "TEST.BIN", "A_RATHER.GZ"
  DosStem stem;    // the base in capitals: "TEST", "A_RATHER"
};
Names names_of(std::string_view file_name);

// The name of part `number` of `parts` as the encoder writes it, which a
// requester's decoder looks for: "test.7pl" for a file of one part,
// "test.p01" ... "test.pff" for the parts of a longer one.
DosName part_file_name(const Names& names, int number, int parts);

// What the encoder needs to know of the file besides its bytes.
struct File {
  std::string_view name;     // its name without directory, as served ("TEST.BIN")
  long long size = 0;        // bytes
  std::time_t modified = 0;  // last change, as the host gives it
};

// Reads up to `n` of the file's bytes from `offset`; gives how many it read
// (fewer only at the end of the file) or -1 when the read failed.
using ReadAt = std::function<long long(long long offset, unsigned char* out, std::size_t n)>;

// Takes text of whole lines as the encoder writes them, each ending in a
// line feed: a part's lines come at once, a correction's one by one.
using TextOut = std::function<void(std::string_view lines)>;

// Writes part `number` (1-based) of the plan: its header line, in part 1
// the name line, its code lines and its stop line. False when the file
// could not be read or held fewer bytes than the plan says (it changed);
// the lines written until then are to be taken back.
bool write_part(const File& file, const Plan& plan, int number, const ReadAt& read, const TextOut& out);

// One missing line an error report lists.
struct Missing {
  int part = 0;  // 1-based
  int line = 0;  // 0-based, as the report numbers it
};

// An error report (".err") as the requester's decoder writes it.
struct ErrorReport {
  DosName name;                  // the 8.3 name in capitals
  std::string long_name;         // the long name, when the report has one
  int lines = 0;                 // lines per part
  long long size = 0;            // the file's bytes
  std::uint32_t time_stamp = 0;  // as the stop lines carry it
  std::vector<Missing> missing;  // in the report's order
};

// Why a returned error report cannot be answered with a correction.
enum class ReportFault {
  none,
  malformed,   // not a report, or its CRC line does not check
  other_file,  // its names or size are not those of the file served, or it lists a line its parts never held
  changed,     // the file's time stamp differs: it changed since the parts went out
};

// Reads an error report from the text between (and including) its
// " go_text." and " stop_text." lines, line ends LF or CR LF.
ReportFault read_error_report(std::string_view text, ErrorReport& report);

// Checks a report that read well against the file it names.
ReportFault check_error_report(const ErrorReport& report, const File& file);

// A correction file goes out in pieces as the encoder splits it, each of
// which the requester's decoder reads only from a file of its own:
// "test.cor", "test.c01", "test.c02", ...
int correction_pieces(const ErrorReport& report);
DosName correction_file_name(const Names& names, int piece);

// Writes piece `piece` (0-based) of the correction file for `report`, from
// its " go_text." line to its " stop_text." line. False as for write_part.
bool write_correction(const File& file, const ErrorReport& report, int piece, const ReadAt& read, const TextOut& out);

}  // namespace seven_plus
