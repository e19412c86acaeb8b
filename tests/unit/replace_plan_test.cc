// The plan that puts a finished file in place on Windows, run against a
// model of the three names so that every failure of every step is covered,
// including the half-way failures of ReplaceFileW that no emulator shows.
#include "platform/replace_plan.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zb::platform {
namespace {

// What a step does when called: the outcomes are taken in order and the last
// one repeats for good.
enum class Does {
  Works,
  Unsupported,  // the call does not exist here (the POSIX rename under wine)
  Held,         // another program has the file open for now
  Fails,        // any other failure; nothing moved
  TargetGone,   // ReplaceFileW: the target was removed, then it failed
  TargetAside,  // ReplaceFileW: the target went to the spare name, then it failed
};

constexpr int kHeldCode = 32;
constexpr int kOtherCode = 5000;
constexpr int kGoneCode = 1176;
constexpr int kAsideCode = 1177;

struct Script {
  std::vector<Does> renameOver{Does::Unsupported};
  std::vector<Does> moveOver{Does::Works};
  std::vector<Does> replace{Does::Works};
  std::vector<Does> spareBack{Does::Works};
};

class ModelDisk : public ReplaceMoves {
 public:
  explicit ModelDisk(Script s, bool targetPresent) : s_(std::move(s)) {
    names_["from"] = "new";
    if (targetPresent) names_["to"] = "old";
  }

  std::optional<std::string> at(const std::string& name) const {
    auto it = names_.find(name);
    return it == names_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  std::chrono::milliseconds waited{0};

  int renameOver() override { return run(s_.renameOver, calls_[0], [this] { move("from", "to"); }); }
  int moveOver() override { return run(s_.moveOver, calls_[1], [this] { move("from", "to"); }); }
  int replaceKeepingSpare() override {
    Does d = next(s_.replace, calls_[2]);
    switch (d) {
      case Does::Works:
        move("to", "spare");
        move("from", "to");
        return 0;
      case Does::TargetGone:
        names_.erase("to");
        return kGoneCode;
      case Does::TargetAside:
        move("to", "spare");
        return kAsideCode;
      default:
        return code(d);
    }
  }
  int moveSpareBack() override { return run(s_.spareBack, calls_[3], [this] { move("spare", "to"); }); }
  bool targetIsFile() override { return at("to").has_value(); }
  bool targetExists() override { return at("to").has_value(); }
  bool spareExists() override { return at("spare").has_value(); }
  void removeSpare() override { names_.erase("spare"); }
  bool held(int c) override { return c == kHeldCode; }
  void pause(std::chrono::milliseconds w) override { waited += w; }

 private:
  static Does next(const std::vector<Does>& v, std::size_t& i) { return v[std::min(i++, v.size() - 1)]; }
  static int code(Does d) {
    switch (d) {
      case Does::Works: return 0;
      case Does::Held: return kHeldCode;
      default: return kOtherCode;
    }
  }
  template <class Move>
  int run(const std::vector<Does>& v, std::size_t& i, Move move) {
    Does d = next(v, i);
    if (d == Does::Works) move();
    return code(d);
  }
  void move(const std::string& a, const std::string& b) {
    names_[b] = names_.at(a);
    names_.erase(a);
  }

  Script s_;
  std::map<std::string, std::string> names_;
  std::size_t calls_[4] = {0, 0, 0, 0};
};

struct Case {
  const char* what;
  Script script;
  bool replaced;     // the plan reports success
  const char* target;  // what the target holds afterwards
};

const Case kCases[] = {
    {"NTFS: the POSIX rename does it", {{Does::Works}, {Does::Fails}, {Does::Fails}, {Does::Fails}}, true, "new"},
    {"no POSIX rename: MoveFileEx does it", {}, true, "new"},
    {"target open with shared deletion: ReplaceFileW", {{Does::Unsupported}, {Does::Held}}, true, "new"},
    {"a scanner holds the target for a while",
     {{Does::Unsupported}, {Does::Held}, {Does::Held, Does::Held, Does::Works}}, true, "new"},
    {"held for good", {{Does::Unsupported}, {Does::Held}, {Does::Held}}, false, "old"},
    {"other failure: nothing moves", {{Does::Unsupported}, {Does::Fails}}, false, "old"},
    {"ReplaceFileW fails before moving anything", {{Does::Unsupported}, {Does::Held}, {Does::Fails}}, false, "old"},
    {"ReplaceFileW removed the target: the new file takes the name",
     {{Does::Unsupported}, {Does::Held, Does::Works}, {Does::TargetGone}}, true, "new"},
    {"ReplaceFileW left the target aside: it goes back",
     {{Does::Unsupported}, {Does::Held}, {Does::TargetAside}, {Does::Works}}, false, "old"},
    {"the target aside cannot go back: the new file takes the name",
     {{Does::Unsupported}, {Does::Held, Does::Works}, {Does::TargetAside}, {Does::Fails}}, true, "new"},
    {"the target aside goes back once its holder lets go",
     {{Does::Unsupported}, {Does::Held}, {Does::TargetAside}, {Does::Held, Does::Works}}, false, "old"},
};

TEST(ReplacePlan, TheTargetAlwaysHoldsTheOldFileOrTheNewOne) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ModelDisk disk(c.script, true);
    int code = replaceWithPlan(disk);
    EXPECT_EQ(code == 0, c.replaced) << code;
    EXPECT_EQ(disk.at("to"), std::optional<std::string>(c.target));
    // On success the new file left its own name; on failure it is still
    // there for the caller to remove, and no spare is left behind unless it
    // is the only copy of something.
    EXPECT_EQ(disk.at("from").has_value(), !c.replaced);
    EXPECT_FALSE(disk.at("spare").has_value());
  }
}

// Every combination of outcomes. A failure never leaves the new file under
// the target's name, and the target is left without a file only when the
// system itself lost it or refused every move that could put one back;
// even then what it held survives under the spare name, or the new file
// under its own.
TEST(ReplacePlan, NoCombinationOfFailuresLeavesTheTargetEmpty) {
  const Does any[] = {Does::Works, Does::Held, Does::Fails};
  const Does replaces[] = {Does::Works, Does::Held, Does::Fails, Does::TargetGone, Does::TargetAside};
  for (Does rename : {Does::Works, Does::Unsupported}) {
    for (Does move1 : any) {
      for (Does move2 : any) {
        for (Does replace : replaces) {
          for (Does back : any) {
            for (bool present : {true, false}) {
              SCOPED_TRACE(::testing::Message() << int(rename) << int(move1) << int(move2) << int(replace)
                                                << int(back) << present);
              ModelDisk disk(Script{{rename}, {move1, move2}, {replace}, {back}}, present);
              int code = replaceWithPlan(disk);
              if (code == 0) {
                EXPECT_EQ(disk.at("to"), std::optional<std::string>("new"));
                EXPECT_FALSE(disk.at("from").has_value());
              } else if (std::optional<std::string> to = disk.at("to")) {
                EXPECT_EQ(*to, "old");
              } else if (present) {
                EXPECT_NE(move2, Does::Works);
                const bool aside = disk.at("spare") == std::optional<std::string>("old") && back != Does::Works;
                const bool lost = replace == Does::TargetGone && disk.at("from") == std::optional<std::string>("new");
                EXPECT_TRUE(aside || lost);
              }
              EXPECT_LE(disk.waited.count(), 3 * 2130);
            }
          }
        }
      }
    }
  }
}

TEST(ReplacePlan, AHeldFileIsWaitedForAboutTwoSecondsInAll) {
  ModelDisk disk(Script{{Does::Unsupported}, {Does::Held}, {Does::Held}}, true);
  EXPECT_EQ(replaceWithPlan(disk), kHeldCode);
  EXPECT_EQ(disk.waited, std::chrono::milliseconds(2130));
}

}  // namespace
}  // namespace zb::platform
