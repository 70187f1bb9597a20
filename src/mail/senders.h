// How many requests each sender has made in one batch, for the limit per sender.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

struct SenderTally {
  std::unordered_map<std::string, long long> requests;  // by station: callsign in capitals, no SSID
};

// The station a sender's callsign names: the callsign without its SSID
// ("KB6X-1" .. "KB6X-15", and "KB6X-0", are all the station "KB6X"). A
// suffix that is no SSID stays part of the callsign.
std::string_view station_of(std::string_view sender);

// Counts one more request of `sender` and returns how many its station has
// made in this batch, this one included. Callsigns compare without regard
// to case, and every SSID of one station counts as that station.
long long count_request(SenderTally& tally, std::string_view sender);
