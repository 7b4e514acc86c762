#pragma once

#include <ctime>
#include <string_view>

#include "common/error.h"

namespace kelvane {

// Whole days from `now` until the first certificate of `pem` stops being
// valid, rounded down; negative once it has expired.
Result<int> daysLeft(std::string_view pem, std::time_t now);

}  // namespace kelvane
