/*
 * Keeps each client as a node in one of four lists, three for the phases and one for those cut
 * off. admit makes room if needed and returns a Place, whose enter moves the node between lists
 * and whose destructor removes it. A Place points back to its ScrapeClients, which must therefore
 * outlive it and stay where it is.
 */
#include "observe/scrape_clients.h"

#include <utility>

namespace kelvane {

ScrapeClients::Place::Place(ScrapeClients& owner, std::list<Entry>::iterator entry)
    : owner_(&owner), entry_(entry) {}

// Emptying the other's owner leaves one Place to erase the entry.
ScrapeClients::Place::Place(Place&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), entry_(other.entry_) {}

ScrapeClients::Place::~Place() {
  if (owner_) owner_->lists_[entry_->list].erase(entry_);
}

void ScrapeClients::Place::enter(Phase phase) {
  if (!owner_ || entry_->list == kCut) return;
  const auto to = static_cast<size_t>(phase);
  auto& lists = owner_->lists_;
  // Splicing moves the node itself, so entry_ stays valid.
  lists[to].splice(lists[to].end(), lists[entry_->list], entry_);
  entry_->list = to;
}

ScrapeClients::ScrapeClients(size_t places) : places_(places) {}

std::optional<ScrapeClients::Place> ScrapeClients::admit(std::function<void()> cutOff) {
  if (places_ == 0 || leaving() >= places_) return std::nullopt;
  if (served() >= places_) cutOffOne();
  auto& reading = lists_[static_cast<size_t>(Phase::kReading)];
  reading.push_back(Entry{std::move(cutOff), static_cast<size_t>(Phase::kReading)});
  return Place(*this, std::prev(reading.end()));
}

size_t ScrapeClients::served() const {
  return lists_[0].size() + lists_[1].size() + lists_[2].size();
}

size_t ScrapeClients::leaving() const { return lists_[kCut].size(); }

void ScrapeClients::cutOffOne() {
  for (const Phase phase : kCutOrder) {
    auto& from = lists_[static_cast<size_t>(phase)];
    if (from.empty()) continue;
    const auto oldest = from.begin();
    // Filed as cut off before closing, so nothing the close sets off finds it served.
    lists_[kCut].splice(lists_[kCut].end(), from, oldest);
    oldest->list = kCut;
    oldest->cutOff();
    return;
  }
}

}  // namespace kelvane
