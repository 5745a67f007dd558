/*
 * Checks how error boxes and log lines reach whichever presenter is installed, using a presenter
 * that records calls instead of showing them. ReportError and AppendText take no presenter
 * argument, so the tests depend on shared state set through SetMessagePresenter or, for a block,
 * MessageScope. The fixture installs its recorder before a test body and removes it afterwards;
 * the test without the fixture clears the presenter itself.
 */
#include "app/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace pelmora {
namespace {

class CapturingPresenter : public MessagePresenter {
 public:
  int ShowErrorBox(const char* text, const char* caption) override {
    // Builds std::string copies, so the records stay valid after the caller's text and caption
    // buffers are gone.
    boxes.emplace_back(text, caption);
    return boxResult;
  }
  void AppendToLog(LogBox box, const char* line) override { lines.emplace_back(box, line); }

  // The default differs from the 0 that ReportError gives with no presenter, so a result of 1
  // shows that the box was reached.
  int boxResult = 1;
  std::vector<std::pair<std::string, std::string>> boxes;  // text, caption
  // Both log boxes share one list, which keeps the call order across them comparable.
  std::vector<std::pair<LogBox, std::string>> lines;
};

class MessagesTest : public testing::Test {
 protected:
  void SetUp() override { SetMessagePresenter(&presenter); }
  // The presenter is a member of the fixture and dies with it, so the global pointer must be
  // cleared first.
  void TearDown() override { SetMessagePresenter(nullptr); }
  CapturingPresenter presenter;
};

TEST_F(MessagesTest, ReportErrorShowsTextUnderComposedCaption) {
  const std::string long100(100, 'x');
  struct Case {
    const char* name;
    std::string text;
    std::string title;
    std::string caption;
  };
  // A caption is text, " - " and title, cut to 79 characters: 75 + 3 + 1 = 79 fits, 76 + 3 + 1 =
  // 80 loses the title's only letter, and 74 + 3 leaves room for two letters of "bcdef".
  const Case cases[] = {
      {"save file", "Save File Error", "Can't Open save filename!",
       "Save File Error - Can't Open save filename!"},
      {"range", "Range Error!!", "Something Worng Error!",
       "Range Error!! - Something Worng Error!"},
      {"79 kept whole", std::string(75, 'a'), "z", std::string(75, 'a') + " - z"},
      {"80 cut by one", std::string(76, 'a'), "z", std::string(76, 'a') + " - "},
      {"cut inside the title", std::string(74, 'a'), "bcdef", std::string(74, 'a') + " - bc"},
      {"long text cut at 79", long100, "open AVI error", std::string(79, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    presenter.boxes.clear();
    EXPECT_EQ(ReportError(c.text.c_str(), c.title.c_str()), 1);
    ASSERT_EQ(presenter.boxes.size(), 1u);
    EXPECT_EQ(presenter.boxes[0].first, c.text);  // the message is never cut
    EXPECT_EQ(presenter.boxes[0].second, c.caption);
    EXPECT_LE(presenter.boxes[0].second.size(), 79u);
  }
}

TEST_F(MessagesTest, ReportErrorReturnsTheBoxResult) {
  presenter.boxResult = 7;
  EXPECT_EQ(ReportError("a", "b"), 7);
}

TEST_F(MessagesTest, AppendTextFormatsLinesInCallOrder) {
  AppendText(LogBox::Status, "%s\n", "Start processing frame ...");
  AppendText(LogBox::Status, "%s%d\n", "Processing frame ", 12);
  AppendText(LogBox::Information, "Width:%d\n", -320);
  AppendText(LogBox::Status, "%s\n", "Convert complete");
  const std::vector<std::pair<LogBox, std::string>> expected = {
      {LogBox::Status, "Start processing frame ...\n"},
      {LogBox::Status, "Processing frame 12\n"},
      {LogBox::Information, "Width:-320\n"},
      {LogBox::Status, "Convert complete\n"},
  };
  EXPECT_EQ(presenter.lines, expected);
}

TEST_F(MessagesTest, AppendTextCutsLinesAt1023Characters) {
  // With its newline this makes exactly 1023 characters, the longest line kept whole; the
  // 2001-character line below loses its newline too.
  const std::string fits(1022, 'f');
  const std::string tooLong(2000, 'l');
  AppendText(LogBox::Information, "%s\n", fits.c_str());
  AppendText(LogBox::Information, "%s%s", tooLong.c_str(), "\n");
  ASSERT_EQ(presenter.lines.size(), 2u);
  EXPECT_EQ(presenter.lines[0].second, fits + "\n");
  EXPECT_EQ(presenter.lines[1].second, std::string(1023, 'l'));
}

TEST(MessagesWithoutPresenter, DiscardEverything) {
  SetMessagePresenter(nullptr);
  EXPECT_EQ(ReportError("Range Error!!", "Something Worng Error!"), 0);
  AppendText(LogBox::Status, "%s\n", "dropped");
  EXPECT_EQ(CurrentMessagePresenter(), nullptr);
}

// A scope's messages reach its presenter alone, and the presenter before it gets the
// messages again once the scope ends.
TEST_F(MessagesTest, ScopeHandsMessagesToItsPresenterUntilItEnds) {
  // Declared outside the block so that its records can still be read after the scope has ended.
  CapturingPresenter inner;
  {
    const MessageScope scope(inner);
    EXPECT_EQ(CurrentMessagePresenter(), &inner);
    ReportError("Save File Error", "Can't Open save filename!");
  }
  EXPECT_EQ(CurrentMessagePresenter(), &presenter);
  ReportError("Range Error!!", "Something Worng Error!");
  ASSERT_EQ(inner.boxes.size(), 1u);
  EXPECT_EQ(inner.boxes[0].first, "Save File Error");
  ASSERT_EQ(presenter.boxes.size(), 1u);
  EXPECT_EQ(presenter.boxes[0].first, "Range Error!!");
}

}  // namespace
}  // namespace pelmora
