#include "observe/scrape_clients.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvane {
namespace {

using Phase = ScrapeClients::Phase;

// Clients admitted in turn, each recording into `cutOff` when it is cut off.
struct Table {
  explicit Table(size_t places) : clients(places) {}

  std::optional<ScrapeClients::Place> admit(int id) {
    return clients.admit([this, id] { cutOff.push_back(id); });
  }

  ScrapeClients clients;
  std::vector<int> cutOff;
};

TEST(ScrapeClientsTest, ANewcomerTakesThePlaceThatMattersLeast) {
  struct Case {
    std::string name;
    size_t places;
    int clients;                               // admitted as 0, 1, ... before the moves
    std::vector<std::pair<int, Phase>> moves;  // in this order
    std::vector<int> cutOff;                   // when one more is admitted
  };
  const Case cases[] = {
      {"room left", 3, 2, {}, {}},
      {"oldest still reading", 2, 2, {}, {0}},
      {"lingering before reading", 3, 3, {{1, Phase::kAnswering}, {1, Phase::kLingering}}, {1}},
      {"reading before answering", 2, 2, {{0, Phase::kAnswering}}, {1}},
      {"answering when all are", 2, 2, {{1, Phase::kAnswering}, {0, Phase::kAnswering}}, {1}},
      {"oldest by entry into the phase",
       3,
       3,
       {{2, Phase::kLingering}, {0, Phase::kLingering}, {1, Phase::kLingering}},
       {2}},
      {"back to reading is the newest there",
       2,
       2,
       {{0, Phase::kAnswering}, {0, Phase::kReading}},
       {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table table(c.places);
    std::vector<ScrapeClients::Place> places;
    for (int id = 0; id < c.clients; ++id) {
      auto place = table.admit(id);
      ASSERT_TRUE(place.has_value());
      places.push_back(std::move(*place));
    }
    for (const auto& [id, phase] : c.moves) places[id].enter(phase);
    const auto newcomer = table.admit(c.clients);
    ASSERT_TRUE(newcomer.has_value());
    EXPECT_EQ(table.cutOff, c.cutOff);
    EXPECT_EQ(table.clients.served(), std::min<size_t>(c.places, c.clients + 1));
    EXPECT_EQ(table.clients.leaving(), c.cutOff.size());
  }
}

TEST(ScrapeClientsTest, ACutOffClientLeavesOnlyWhenItsPlaceIsDropped) {
  Table table(1);
  auto first = table.admit(0);
  auto second = table.admit(1);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(table.cutOff, std::vector<int>{0});
  // Its task goes on until its socket's wait fails: moving it on files it nowhere.
  first->enter(Phase::kLingering);
  EXPECT_EQ(table.clients.served(), 1U);
  EXPECT_EQ(table.clients.leaving(), 1U);
  // While the one cut off is not gone, its bound is full: no newcomer, no cut.
  EXPECT_FALSE(table.admit(2).has_value());
  EXPECT_EQ(table.cutOff, std::vector<int>{0});
  first.reset();
  EXPECT_EQ(table.clients.leaving(), 0U);
  EXPECT_TRUE(table.admit(3).has_value());
  EXPECT_EQ(table.cutOff, (std::vector<int>{0, 1}));
}

TEST(ScrapeClientsTest, AnEndedClientGivesItsPlaceBack) {
  Table table(2);
  auto first = table.admit(0);
  {
    auto second = table.admit(1);
    ASSERT_TRUE(first && second);
    second->enter(Phase::kAnswering);
    ScrapeClients::Place moved = std::move(*second);
    second.reset();  // the moved-from place gives nothing back
    EXPECT_EQ(table.clients.served(), 2U);
  }
  EXPECT_EQ(table.clients.served(), 1U);
  EXPECT_TRUE(table.admit(2).has_value());
  EXPECT_TRUE(table.cutOff.empty());
}

TEST(ScrapeClientsTest, NoPlacesAdmitsNobody) {
  Table table(0);
  EXPECT_FALSE(table.admit(0).has_value());
  EXPECT_TRUE(table.cutOff.empty());
}

}  // namespace
}  // namespace kelvane
