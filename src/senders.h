// How many requests each sender has made in one batch, for the limit per sender.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

struct SenderTally {
  std::unordered_map<std::string, long long> requests;  // by callsign in capitals
};

// Counts one more request of `sender` and returns how many it has made in
// this batch, this one included. Callsigns compare without regard to case.
long long count_request(SenderTally& tally, std::string_view sender);
