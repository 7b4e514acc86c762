// Feeds arbitrary text to PreprocessJson as if it were a file in a scratch directory
// holding a few files to include (plain ones, a self-include, a mutual cycle, a
// directory and an open continued group), then decodes what comes out into the
// records: whatever decodes must survive writing and decoding again unchanged.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/preprocess.h"
#include "config/record_json.h"

namespace {

struct Scratch {
  std::string dir;

  Scratch() {
    std::string pattern = "/tmp/kelvane-pp-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    mkdir((dir + "/sub").c_str(), 0700);
    put("a.json", "\"a\": 1,\n# comment\n\"b\": [true, null]");
    put("self.json", "[\n%self.json\n]");
    put("loop1.json", "%loop2.json");
    put("loop2.json", "1\n%loop1.json");
    put("open.json", "\"ab \\");
    put("sub/b.json", "%../a.json\n\"x \\\n y\",\n%");
    put("sub/c.json", "{\n    \"custom\": \"one \\\n               two\"\n}");
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  void put(const std::string& name, std::string_view text) const {
    int fd = open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      std::abort();
    }
    close(fd);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Scratch scratch;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Keep include lines inside the scratch directory: no absolute paths, no way up.
  if (text.find("%/") != std::string_view::npos || text.find("..") != std::string_view::npos) {
    return 0;
  }
  auto result = kelvane::PreprocessJson(text, scratch.dir + "/main.json");
  // Without includes the output is made of bytes of the input only.
  if (result && text.find('%') == std::string_view::npos && result->size() > text.size()) {
    std::abort();
  }
  if (!result) return 0;
  kelvane::Config config;
  if (kelvane::decodeConfig(*result, config)) {
    auto written = kelvane::encodeConfig(config, " ");
    if (!written) std::abort();  // decoded texts are always valid UTF-8
    kelvane::Config again;
    if (!kelvane::decodeConfig(*written, again) || !(again == config)) std::abort();
    (void)kelvane::encodeConfigForDisplay(config);
  }
  return 0;
}
