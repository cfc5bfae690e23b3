// The independent validator of codestreams (jpylyzer) and the checks that
// stand in for the two it gets wrong.
#ifndef TARNWICK_VALIDATOR_H
#define TARNWICK_VALIDATOR_H

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "codestream_walker.h"
#include "test_support.h"

// The failed tests of jpylyzer on a codestream file ("" when it finds it
// valid). Its 2.1.0 fails every multi-tile file on one COC and QCC per
// component, counts tiles and tile-parts without the image offset, and knows
// Rsiz 0, 1 and 2 only, not the Digital Cinema profiles 3 (2K) and 4 (4K):
// those verdicts are left out, the tile count is checked from the SOT markers
// instead (every tile of the grid present, none beyond it) and Rsiz from SIZ.
inline std::string validator_failures(const std::string &path) {
  static const std::set<std::string> known_wrong = {"maxOneCcocPerComponent", "maxOneCqccPerComponent",
                                                    "foundExpectedNumberOfTiles", "foundExpectedNumberOfTileParts",
                                                    "rsizIsValid"};
  const std::string command = "jpylyzer --format j2c '" + path + "' 2>&1";
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "jpylyzer could not be run";
  std::string report;
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) report.append(chunk, n);
  pclose(pipe);
  if (report.find("<isValid format=\"j2c\">") == std::string::npos) return "no verdict: " + report.substr(0, 200);
  std::string failures;
  for (size_t at = report.find(">False</"); at != std::string::npos; at = report.find(">False</", at + 1)) {
    const size_t open = report.rfind('<', at);
    const std::string name = report.substr(open + 1, at - open - 1);
    if (name.rfind("isValid", 0) != 0 && known_wrong.count(name) == 0) failures += name + " ";
  }
  const walked_codestream walked = codestream_walker(read_file_bytes(path)).walk();
  if (!walked.error.empty()) return failures + walked.error;
  if (walked.rsiz > 4) failures += "rsiz " + std::to_string(walked.rsiz) + " ";
  std::set<int> tiles;
  for (const walked_tile_part &part : walked.parts) tiles.insert(part.tile);
  const int expected = walked.tile_count();
  if (static_cast<int>(tiles.size()) != expected || (!tiles.empty() && *tiles.rbegin() >= expected))
    failures += "tiles " + std::to_string(tiles.size()) + " of " + std::to_string(expected);
  return failures;
}

#endif
