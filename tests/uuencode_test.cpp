// uuencode: the encoder's lines against sharutils' uuencode, and whole runs
// whose replies the requester's decoders (sharutils' uudecode for a file
// sent whole, uudeview for one sent in parts) turn back into the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bbs.h"
#include "mail/uuencode.h"

namespace {
using namespace bbs;

std::string encode(const std::string& bytes, std::string_view name, long long part_size = 0) {
  const uuencode::Plan plan = uuencode::plan(static_cast<long long>(bytes.size()), part_size);
  std::string out;
  const auto read = [&](long long offset, unsigned char* to, std::size_t n) {
    const std::size_t at = static_cast<std::size_t>(offset);
    const std::size_t got = std::min(n, bytes.size() - std::min(at, bytes.size()));
    std::copy_n(bytes.data() + at, got, to);
    return static_cast<long long>(got);
  };
  const auto room = std::make_unique<uuencode::Buffers>();
  for (long long number = 1; number <= plan.parts; ++number)
    EXPECT_TRUE(uuencode::write_part(
        name, plan, number, read, [&](std::string_view lines) { out += lines; }, *room));
  return out;
}

bool have(const char* program) {
  return std::system(("command -v " + std::string(program) + " > /dev/null 2>&1").c_str()) == 0;
}

// Random bytes from `rng` that the binary rule takes for a binary: the
// first is a control byte.
std::string random_binary(std::mt19937& rng, std::size_t n) {
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(rng() & 0xFF);
  if (n > 0) bytes[0] = '\x01';
  return bytes;
}

// A file whose last line carries 15 bytes and would begin with `marker`
// ("/EX", "/AB"): the length character is the slash, the next two are the
// first byte's six high bits and the next twelve.
std::string ending_in_marker(std::mt19937& rng, std::string_view marker) {
  std::string bytes = random_binary(rng, 45 + 15);
  const unsigned a = static_cast<unsigned>(marker[1] - ' '), b = static_cast<unsigned>(marker[2] - ' ');
  bytes[45] = static_cast<char>((a << 2) | (b >> 4));
  bytes[46] = static_cast<char>(((b & 15u) << 4) | (static_cast<unsigned char>(bytes[46]) & 15u));
  return bytes;
}

TEST(Uuencode, WritesWhatSharutilsWrites) {
  if (!have("uuencode")) GTEST_SKIP() << "no uuencode (apt-get install -y sharutils)";
  const unsigned seed = 2901;
  std::printf("uuencode seed %u\n", seed);
  std::mt19937 rng(seed);
  for (std::size_t size : {0u, 1u, 2u, 3u, 44u, 45u, 46u, 90u, 1000u, 100000u}) {
    SCOPED_TRACE(size);
    ScratchDir dir;
    const std::string bytes = random_binary(rng, size);
    write_file("IN.BIN", bytes);
    ASSERT_EQ(std::system("uuencode prog.zip < IN.BIN > OUT.UU"), 0);
    EXPECT_EQ(encode(bytes, "prog.zip"), read_file("OUT.UU"));
  }
}

TEST(Uuencode, NoLineBeginsAMarkerTheMailboxActsOn) {
  if (!have("uudecode")) GTEST_SKIP() << "no uudecode (apt-get install -y sharutils)";
  std::mt19937 rng(2902);
  for (std::string_view marker : {"/EX", "/AB"}) {
    SCOPED_TRACE(marker);
    ScratchDir dir;
    const std::string bytes = ending_in_marker(rng, marker);
    const std::string text = encode(bytes, "prog.zip");
    // Encoded plainly its last data line would begin with the marker.
    EXPECT_EQ(text.find("\n" + std::string(marker)), std::string::npos) << text;
    // 14 bytes ("." and the same characters), then the fifteenth ("!" and four).
    EXPECT_NE(text.find("\n." + std::string(marker.substr(1))), std::string::npos) << text;
    write_file("IN.UU", text);
    ASSERT_EQ(std::system("uudecode -o OUT.BIN IN.UU"), 0);
    EXPECT_EQ(read_file("OUT.BIN"), bytes);
  }
}

// One reply message as the reply file holds it.
struct Message {
  std::string title;
  std::string text;  // the whole message, its send line included
};

std::vector<Message> messages_of(const std::string& replies) {
  std::vector<Message> out;
  for (std::size_t at = 0; at < replies.size();) {
    const std::size_t end = replies.find("\r\n/EX\r\n", at);
    if (end == std::string::npos) break;
    Message m;
    m.text = replies.substr(at, end + 7 - at);
    const std::size_t title = m.text.find("\r\nFile: ") + 8;
    m.title = m.text.substr(title, m.text.find(" \r\n", title) - title);
    out.push_back(m);
    at = end + 7;
  }
  return out;
}

// Decodes the replies as a requester would: each message saved to a file
// of its own under a header with its title, the files given in reverse
// order, or all of them in one file. Gives the decoded file's bytes.
std::string decoded_by_uudeview(const std::vector<Message>& messages, const std::string& name, bool one_file) {
  std::string files;
  std::filesystem::create_directory("DECODED");
  if (one_file) {
    std::string all;
    for (const Message& m : messages) all += m.text;
    write_file("ALL.TXT", all);
    files = "ALL.TXT";
  } else {
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const std::string file = "MSG" + std::to_string(i) + ".TXT";
      write_file(file, "Subject: " + messages[i].title + "\r\n\r\n" + messages[i].text);
      files = file + " " + files;
    }
  }
  EXPECT_EQ(std::system(("uudeview -i -q -p DECODED " + files + " > /dev/null 2>&1").c_str()), 0);
  return file_exists("DECODED/" + name) ? read_file("DECODED/" + name) : "(nothing decoded)";
}

// A sysop's footer, under every reply and so between the parts of a file:
// a signature's rule of 21 dashes has the length a 13-byte uuencode line
// has, and "end" is the line that ends one.
const std::string footer = crlf("-- \n73 de the SRVCAL sysop\n---------------------\nend\nAsk for HELP.\n");

// Whole runs over random binaries of the sizes where lines and parts end,
// and the two whose last line would begin a marker; served whole and in
// parts (PARTSIZE 1000: 16 lines, 720 bytes a part).
TEST(Uuencode, RepliesDecodeWithTheRequestersDecoders) {
  if (!have("uudecode") || !have("uudeview"))
    GTEST_SKIP() << "no uudecode or uudeview (apt-get install -y sharutils uudeview)";
  const unsigned seed = 2903;
  std::printf("uuencode replies seed %u\n", seed);
  std::mt19937 rng(seed);
  std::vector<std::string> files;
  for (std::size_t size : {1u, 44u, 45u, 46u, 720u, 721u, 1440u, 5000u}) files.push_back(random_binary(rng, size));
  files.push_back(ending_in_marker(rng, "/EX"));
  files.push_back(ending_in_marker(rng, "/AB"));
  int decoded = 0;
  for (const char* options :
       {"BINARY UUENCODE\r\n", "BINARY UUENCODE\r\nPARTSIZE 1000\r\n", "BINARY UUENCODE\r\nFOOTER FOOT.TXT\r\n",
        "BINARY UUENCODE\r\nPARTSIZE 1000\r\nFOOTER FOOT.TXT\r\n"}) {
    for (const std::string& bytes : files) {
      SCOPED_TRACE(std::string(options) + std::to_string(bytes.size()));
      ScratchDir dir;
      setup(options);
      put("C:/FILES/prog.zip", bytes);
      put("C:/FILES/FOOT.TXT", footer);
      ASSERT_EQ(run(ask("N0CALL", "prog.zip")).status, 0);
      const std::vector<Message> messages = messages_of(read_file("VORKEN.OUT"));
      const std::size_t parts =
          std::string(options).find("PARTSIZE") == std::string::npos ? 1 : (bytes.size() + 719) / 720;
      ASSERT_EQ(messages.size(), parts);
      EXPECT_EQ(messages[0].title, parts == 1 ? "PROG.ZIP" : "PROG.ZIP part 1/" + std::to_string(parts));
      EXPECT_EQ(log_without_stamps(), logged_request("N0CALL", "prog.zip") + " File: prog.zip sucessfully processed " +
                                          std::to_string(bytes.size()) + " bytes as uuencode \r\n" + logged_done);
      // Only the last part carries the footer, below the end line.
      if (std::string(options).find("FOOTER") != std::string::npos)
        for (std::size_t i = 0; i < messages.size(); ++i) {
          EXPECT_EQ(messages[i].text.ends_with("end\r\n\r\n" + footer + "\r\n/EX\r\n"), i + 1 == parts) << i;
        }
      if (parts == 1) {
        write_file("ONE.TXT", messages[0].text);
        ASSERT_EQ(std::system("uudecode -o ONE.BIN ONE.TXT"), 0);
        EXPECT_EQ(read_file("ONE.BIN"), bytes);
        ++decoded;
      }
      EXPECT_EQ(decoded_by_uudeview(messages, "prog.zip", false), bytes);
      EXPECT_EQ(decoded_by_uudeview(messages, "prog.zip", true), bytes);
      decoded += 2;
    }
  }
  std::printf("%d decodes of %zu files\n", decoded, files.size());
}

}  // namespace
