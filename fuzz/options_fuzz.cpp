// Feeds arbitrary argument lists (NUL-separated) to the option parser: it must
// never crash, and a run it accepts sets the text option only from the input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  args.push_back(current);
  kelvane::optConfig.clear();
  kelvane::OptionParse parse = kelvane::parseArguments(args);
  if (parse.outcome == kelvane::OptionParse::Outcome::kError && parse.message.empty()) std::abort();
  if (!kelvane::optConfig.empty()) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    if (input.find(kelvane::optConfig) == std::string::npos) std::abort();
  }
  return 0;
}
