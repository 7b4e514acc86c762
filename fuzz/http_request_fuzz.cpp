// Feeds arbitrary bytes to the scrape endpoint's request judge as they could
// arrive, cut at every point: once a prefix has a verdict, the bytes after it
// must not change it, since the endpoint answers as soon as it has one.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "observe/http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kelvane::RequestVerdict;
  const std::string_view whole(reinterpret_cast<const char*>(data), size);
  const RequestVerdict final = kelvane::judgeRequest(whole);
  for (size_t cut = 0; cut < size; ++cut) {
    const RequestVerdict early = kelvane::judgeRequest(whole.substr(0, cut));
    if (early != RequestVerdict::kIncomplete && early != final) {
      std::fprintf(stderr, "verdict %d after %zu bytes, %d after all %zu\n",
                   static_cast<int>(early), cut, static_cast<int>(final), size);
      std::abort();
    }
  }
  // Whatever never ends within the limit is refused by then.
  if (size >= kelvane::kMaxRequestHead && final == RequestVerdict::kIncomplete) std::abort();
  return 0;
}
