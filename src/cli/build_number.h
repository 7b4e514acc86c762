#pragma once

#include <cstdint>
#include <string_view>

namespace kelvane {

// The highest revision stamp folded in so far; raised during static
// initialisation only, read by the banner.
extern int32_t buildNumber;

// Folds a "$Rev: N $" stamp into buildNumber, keeping the maximum. A stamp
// without ":" or without a number leaves it unchanged.
void GetBuild(std::string_view stamp);

// The signed 32-bit decimal value of `text` (optional sign, digits, nothing
// else), or `fallback`.
int32_t AtoiDef(std::string_view text, int32_t fallback);

// Folds a unit's stamp at static initialisation:
//   KELVANE_REVISION_STAMP("$Rev: 5502 $");
#define KELVANE_REVISION_STAMP(stamp)                                                    \
  namespace {                                                                            \
  [[maybe_unused]] const bool kRevisionStampFolded = (::kelvane::GetBuild(stamp), true); \
  }

}  // namespace kelvane
