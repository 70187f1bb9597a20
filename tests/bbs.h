// A BBS directory for end-to-end runs with an options file: the usual
// VORKEN.CFG (base directory C:\FILES\, callsign SRVCAL), a link table, the
// served files under drive C: (the entry "C:" of the run's directory), and
// the replies and log lines the run is expected to write.
#pragma once

#include <fcntl.h>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "testing.h"

namespace bbs {
using namespace testing_support;

// Every served file and directory gets this modification time, so that a
// listing's dates are known: 2 June 1993, 18:04:09 UTC.
inline constexpr long long fixed_mtime = 739044249;
inline constexpr std::string_view fixed_date = "1993-06-02 18:04";

inline void set_mtime(const std::string& path) {
  timespec times[2] = {{fixed_mtime, 0}, {fixed_mtime, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Writes a served file (making its directories) with the fixed time.
inline void put(const std::string& path, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  write_file(path, bytes);
  set_mtime(path);
}

inline void directory(const std::string& path) {
  std::filesystem::create_directories(path);
  set_mtime(path);
}

inline void setup(std::string_view options) {
  directory("C:/FILES");
  directory("C:/GAMES");
  write_file("VORKEN.CFG", "VORKEN.IN\r\nVORKEN.OUT\r\nVORKEN.TMP\r\nC:\\FILES\\\r\nSRVCAL\r\n");
  write_file("VEXO.CFG", "GAMES C:\\GAMES\\\r\nEND\r\n");
  if (!options.empty()) write_file("VORKEN.OPT", options);
}

inline std::string ask(std::string_view sender, std::string_view name) {
  return crlf("SP SRVCAL < " + std::string(sender) + "\n" + std::string(name) +
              "\nR:930602/1804Z @:HOME.BBS [Home] #:101\n\nPlease\n/EX\n");
}

// Runs the server over `spool`, with the time zone the listings' dates assume.
inline RunResult run(const std::string& spool) {
  write_file("VORKEN.IN", spool);
  return run_vorken(std::filesystem::current_path().string(), {"TZ=UTC"});
}

inline std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The head every reply to SENDER @ HOME.BBS begins with; `title` as shown.
inline std::string head(std::string_view sender, std::string_view title) {
  return crlf("SP  " + std::string(sender) + " @ HOME.BBS < SRVCAL \nFile: " + std::string(title) +
              " \nProduced by the ZELMOT PACKET Quorvex (VORKEN) Server - Version 1.00\nFile: " + std::string(title) +
              " from the SRVCAL BBS\n");
}

inline std::string file_reply(std::string_view sender, std::string_view title, std::string_view text) {
  return head(sender, title) + "\r\n" + std::string(text) + "\r\n/EX\r\n";
}

inline std::string apology(std::string_view sender, std::string_view name) {
  const std::string title = upper(std::string(name));
  return head(sender, title) + crlf("\n \n Sorry the server could not process your request \n for the file: " + title +
                                    " \n\n Please be sure to check the spelling and path of your \n"
                                    " request, as the server could not find this file. \n Thank you... \n \n\n/EX\n");
}

// The run log without its time stamps, which the run's clock sets.
inline std::string log_without_stamps() {
  std::string log = read_file("VORKEN.LOG");
  constexpr std::string_view marker = " Request accepted on ";
  for (std::size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1))
    log.replace(at + marker.size(), log.find('\r', at) - at - marker.size(), "TIME");
  return log;
}

inline std::string logged_request(std::string_view sender, std::string_view name) {
  return "\r\n\r\n Request accepted on TIME\r\n " + std::string(sender) +
         " @ HOME.BBS wants file: " + std::string(name) + " \r\n";
}

inline const std::string logged_done = " All files have been processed \r\n\r\n";

}  // namespace bbs
