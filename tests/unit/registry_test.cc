/*
 * Checks a capped registry of shared entries, keyed by id, for who gets in, who is taken out and
 * who is closed. The test entry records each reason it is closed with, so a test can tell removal
 * from closing and one close from two. Several tests make two entries with the same id, because a
 * call that also names an entry must go by the object and not by the id alone.
 */
#include "node/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zb {
namespace {

// An entry that records the reasons it was closed with.
struct Entry {
  explicit Entry(std::string name, int n = 0) : id(std::move(name)), weight(n) {}
  void close(const std::string& reason) { closes.push_back(reason); }

  const std::string id;
  const int weight;
  std::vector<std::string> closes;
};

std::shared_ptr<Entry> entry(const std::string& id, int weight = 0) { return std::make_shared<Entry>(id, weight); }

TEST(Registry, AdmissionTable) {
  struct Case {
    const char* what;
    std::vector<std::string> registered;
    std::string offered;
    std::string error;  // empty: added
    bool full;
  };
  const Case cases[] = {
      {"empty", {}, "a", "", false},
      {"below the cap", {"a", "b"}, "c", "", false},
      {"at the cap", {"a", "b", "c"}, "d", "too many things", true},
      {"taken", {"a"}, "a", "thing exists", false},
      {"taken wins over full", {"a", "b", "c"}, "b", "thing exists", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Registry<Entry> r("thing", 3);
    for (const auto& id : c.registered) ASSERT_FALSE(r.add(entry(id)).error);
    auto offered = entry(c.offered);

    // Asking comes before adding, and both must give the same answer. After the add, even an
    // accepted id would be refused as existing.
    Admission asked = r.admits(c.offered);
    EXPECT_EQ(r.size(), c.registered.size()) << "asking adds nothing";
    Admission a = r.add(offered);
    for (const Admission& got : {asked, a}) {
      EXPECT_EQ(got.error.text(), c.error);
      EXPECT_EQ(got.full, c.full);
      if (got.error) {
        EXPECT_EQ(got.error.code(), "IO") << "no code of its own";
      }
    }
    // This compares the object, not the id: in the taken row a is found, but it is the earlier
    // entry, so the offered one still counts as not added.
    EXPECT_EQ(r.find(c.offered) == offered, c.error.empty());
    EXPECT_EQ(r.size(), c.registered.size() + (c.error.empty() ? 1 : 0));
  }
}

TEST(Registry, RemoveTakesOnlyTheVeryEntryWhenNamed) {
  Registry<Entry> r("thing", 3);
  auto a = entry("a");
  ASSERT_FALSE(r.add(a).error);
  auto stranger = entry("a");
  EXPECT_EQ(r.remove("nope"), nullptr);
  EXPECT_EQ(r.remove("a", stranger.get()), nullptr);
  EXPECT_EQ(r.find("a"), a);
  // The removed entry is handed back, so the caller can still close it; the earlier misses gave
  // null and left the registry as it was.
  EXPECT_EQ(r.remove("a", a.get()), a);
  EXPECT_EQ(r.find("a"), nullptr);
  EXPECT_EQ(r.remove("a"), nullptr);
  EXPECT_TRUE(a->closes.empty()) << "removing closes nothing";
}

TEST(Registry, TakeIfTakesEveryMatchAndNothingElse) {
  Registry<Entry> r("thing", 8);
  for (int i = 0; i < 6; ++i) ASSERT_FALSE(r.add(entry("e" + std::to_string(i), i)).error);
  auto taken = r.takeIf([](Entry& e) { return e.weight % 2 == 1; });
  std::vector<std::string> ids;
  for (auto& e : taken) ids.push_back(e->id);
  // The order of the taken entries is not part of the check. Of the weights 0 to 5 the odd ones
  // match, which leaves e0, e2 and e4 registered.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"e1", "e3", "e5"}));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(r.find("e" + std::to_string(i)) != nullptr, i % 2 == 0) << i;
  for (auto& e : taken) EXPECT_TRUE(e->closes.empty()) << "the caller closes what it took";
  EXPECT_TRUE(r.takeIf([](Entry&) { return false; }).empty());
}

TEST(Registry, RemoveAndCloseClosesOnlyWhatItFound) {
  Registry<Entry> r("thing", 3);
  auto a = entry("a");
  ASSERT_FALSE(r.add(a).error);
  auto stranger = entry("a");
  EXPECT_FALSE(r.removeAndClose("a", "late report", stranger.get()));
  EXPECT_TRUE(stranger->closes.empty());
  EXPECT_TRUE(a->closes.empty()) << "a newer entry under the id is left alone";

  EXPECT_TRUE(r.removeAndClose("a", "first", a.get()));
  // Only the call that took the entry out returns true and closes it. The two later ones, with and
  // without the pointer, find nothing and add no reason.
  EXPECT_FALSE(r.removeAndClose("a", "second", a.get()));
  EXPECT_FALSE(r.removeAndClose("a", "third"));
  EXPECT_EQ(a->closes, std::vector<std::string>{"first"}) << "of racing enders one closes";
  EXPECT_EQ(r.find("a"), nullptr);

  auto b = entry("b");
  ASSERT_FALSE(r.add(b).error);
  EXPECT_TRUE(r.removeAndClose("b", "by name"));
  EXPECT_EQ(b->closes, std::vector<std::string>{"by name"});
}

TEST(Registry, EvictClosesWhetherOrNotRegistered) {
  Registry<Entry> r("thing", 3);
  auto a = entry("a");
  ASSERT_FALSE(r.add(a).error);
  // The test's own pointer keeps the entry alive once the registry has dropped it, so its list of
  // reasons can still be read.
  r.evict(*a, "protocol");
  EXPECT_EQ(r.find("a"), nullptr);
  EXPECT_EQ(a->closes, std::vector<std::string>{"protocol"});

  auto newer = entry("a");
  ASSERT_FALSE(r.add(newer).error);
  // Here a is no longer registered while another entry has its id. Unlike removeAndClose, evict
  // closes the entry it is given anyway, and it must not remove or close the newer one.
  r.evict(*a, "again");
  EXPECT_EQ(r.find("a"), newer) << "the newer entry under the id stays";
  EXPECT_TRUE(newer->closes.empty());
  EXPECT_EQ(a->closes, (std::vector<std::string>{"protocol", "again"})) << "closed although no longer registered";
}

}  // namespace
}  // namespace zb
