/*
 * Joins both endpoints into one label, such as "<a:80 -> b:443>".
 */
#include "config/records.h"

namespace kelvane {

std::string Tunnel::Name() const {
  return "<" + Listen.Addr + ":" + std::to_string(Listen.Port) + " -> " + Connect.Addr + ":" +
         std::to_string(Connect.Port) + ">";
}

}  // namespace kelvane
