#include "config/preprocess.h"

namespace kelvane {

Result<std::string> PreprocessJson(std::string_view contents, const std::string&) {
  return std::string(contents);
}

}  // namespace kelvane
