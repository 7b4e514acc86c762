#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <list>
#include <optional>

namespace kelvane {

// The connections of the metrics endpoint, each filed under what it is doing,
// so that a bounded number of places never keeps a scrape out: a newcomer
// beyond the bound takes the place of the client that matters least.
// REQUIRES: used on one loop only.
class ScrapeClients {
  struct Entry {
    std::function<void()> cutOff;
    size_t list;  // the index in lists_ of the list holding it
  };

 public:
  enum class Phase {
    kReading,    // waiting for the whole request
    kAnswering,  // its answer being written
    kLingering,  // answered; its last bytes read and dropped before closing
  };

  // A client's place from its admission to its end. A client cut off keeps
  // its place, counted apart, until its task has ended and drops it.
  class Place {
   public:
    Place(Place&& other) noexcept;
    Place& operator=(Place&&) = delete;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();

    // Files the client under `phase`, as the newest there; nothing once it is cut off.
    void enter(Phase phase);

   private:
    friend class ScrapeClients;
    Place(ScrapeClients& owner, std::list<Entry>::iterator entry);

    ScrapeClients* owner_;
    std::list<Entry>::iterator entry_;
  };

  // `places` clients at most are served at once, and as many again may be
  // cut off but not yet gone, so memory stays bounded.
  explicit ScrapeClients(size_t places);

  // A place in kReading for a new client, whose `cutOff` closes its
  // connection. With every place taken, first cuts off the oldest lingering
  // client, else the oldest still reading its request, else the one being
  // answered the longest. None only while the clients cut off, not yet gone,
  // fill their own bound.
  std::optional<Place> admit(std::function<void()> cutOff);

  // Clients served now, and those cut off whose tasks have not ended yet.
  size_t served() const;
  size_t leaving() const;

 private:
  static constexpr size_t kCut = 3;  // the list of the clients cut off
  // Why a newcomer is let in: first the answered, then the slow to ask.
  static constexpr std::array<Phase, 3> kCutOrder = {Phase::kLingering, Phase::kReading,
                                                     Phase::kAnswering};

  void cutOffOne();

  size_t places_;
  // Per phase, oldest first, and the clients cut off at kCut.
  std::array<std::list<Entry>, 4> lists_;
};

}  // namespace kelvane
