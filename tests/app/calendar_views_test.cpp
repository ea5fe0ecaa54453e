// The "Calendar" page: overlapping events side by side, the month's "+N more", the keys, the check boxes kept
// in the settings, and an event made by a double-click on an empty slot landing in that slot (against the
// sandbox, through the store the page draws from).
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDateEdit>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

#include "FEvent.h"
#include "FGoogleCalendar.h"
#include "app_test_support.h"
#include "duxApp_CalendarViews.h"
#include "duxApp_Dispatcher.h"
#include "duxApp_Sandbox.h"
#include "duxApp_Text.h"
#include "duxHTTP_Google_Calendar_Store.h"
#include "../oauth2/oauth2_test_support.h"

namespace {

// Upper bound for QTest::qWaitFor while a clicked action runs against the sandbox, so a hung
// action fails the test instead of blocking it.
constexpr int kActionLimitMs = 60000;

// Minutes count from the wall-clock midnight of aDay, so a value past a day runs into the next
// one: 23 * 60 to 25 * 60 ends at 01:00 the following day. Id and Summary are the same text, so
// tests can find an event's blocks by its summary.
TduxViewEvent Timed(const char* aSummary, const QDate& aDay, int aFromMinute, int aToMinute) {
  TduxViewEvent e;
  e.Id = e.Summary = aSummary;
  e.CalendarId = "primary";
  e.Start = WallMinutesOf(aDay) + aFromMinute;
  e.End = WallMinutesOf(aDay) + aToMinute;
  e.Background = QColor("#9fc6e7");
  e.Foreground = Qt::black;
  return e;
}

TduxViewEvent AllDay(const char* aSummary, const QDate& aDay, int aDays = 1) {
  // The span is whole days from midnight, so aDays = 2 ends at the second midnight after aDay.
  TduxViewEvent e = Timed(aSummary, aDay, 0, aDays * kMinutesPerDay);
  e.AllDay = true;
  return e;
}

// Switches the default locale for one test (the first day of the week comes from it).
class ScopedLocale {
public:
  explicit ScopedLocale(const char* aName) { QLocale::setDefault(QLocale(aName)); }
  ~ScopedLocale() { QLocale::setDefault(FOld); }

private:
  // Members are built before the constructor body runs, so FOld holds the default locale from
  // before setDefault, and the destructor restores that.
  QLocale FOld;
};

}  // namespace

TEST(CalendarViewsLayout, OverlappingEventsShareTheDayInColumns) {
  struct TRow {
    const char* Name;
    std::vector<std::pair<int, int>> Spans;            // minutes of the day
    std::vector<std::pair<int, int>> ColumnAndColumns;  // expected, in the same order
  };
  // Each row gives spans in minutes and the expected column and column count of each. With equal
  // starts the longer event goes left. In the chain, 690 starts after the first event ends at 660,
  // so it takes column 0 again while the group keeps 2 columns. The two short spans, 540 to 545
  // and 550 to 570, do not overlap in time yet still get two columns. A group that begins after
  // the previous one has ended gets its own count, as 840 to 900 shows with {0, 1}.
  const std::vector<TRow> rows = {
      {"alone", {{540, 600}}, {{0, 1}}},
      {"two overlapping", {{540, 660}, {600, 720}}, {{0, 2}, {1, 2}}},
      {"one after the other", {{540, 600}, {600, 660}}, {{0, 1}, {0, 1}}},
      {"same start, the longer left", {{540, 600}, {540, 720}}, {{1, 2}, {0, 2}}},
      {"a chain reuses a freed column", {{540, 660}, {600, 720}, {690, 780}}, {{0, 2}, {1, 2}, {0, 2}}},
      {"three at once", {{540, 600}, {550, 610}, {560, 620}}, {{0, 3}, {1, 3}, {2, 3}}},
      {"short ones take room to be read", {{540, 545}, {550, 570}}, {{0, 2}, {1, 2}}},
      {"a later group starts afresh", {{540, 600}, {570, 630}, {840, 900}}, {{0, 2}, {1, 2}, {0, 1}}},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Name);
    std::vector<TduxDayPart> parts;
    // Each part starts with its place in the row, so the results line up with ColumnAndColumns by
    // index.
    for (const auto& [from, to] : row.Spans) parts.push_back({parts.size(), from, to});
    LayOutOverlaps(parts);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].Column, row.ColumnAndColumns[i].first) << i;
      EXPECT_EQ(parts[i].Columns, row.ColumnAndColumns[i].second) << i;
    }
  }
}

TEST(CalendarViewsLayout, TheWeekViewDrawsOverlappingEventsSideBySideAndNamesThem) {
  // A Monday, so each later event's addDays offset is its weekday within the shown week.
  const QDate monday(2026, 6, 15);
  const std::vector<TduxViewEvent> events = {
      Timed("Review", monday, 9 * 60, 11 * 60),
      Timed("Lunch", monday, 10 * 60, 12 * 60),
      Timed("Alone", monday.addDays(1), 9 * 60, 10 * 60),
      // Across midnight: a part on each day.
      Timed("Night", monday.addDays(2), 23 * 60, 25 * 60),
      AllDay("Trip", monday.addDays(3), 2),
  };
  TduxWeekView view;
  view.resize(1000, 900);
  view.SetWeek(monday, &events, QDateTime(monday, QTime(10, 0)));
  std::map<std::string, std::vector<QRect>> blocks;
  // Each block names its event by index into events, so blocks are grouped by summary. A split
  // event has one block per day.
  for (const auto& b : view.Blocks()) blocks[events[b.Event].Summary].push_back(b.Rect);
  ASSERT_EQ(blocks["Review"].size(), 1u);
  ASSERT_EQ(blocks["Lunch"].size(), 1u);
  const QRect review = blocks["Review"][0], lunch = blocks["Lunch"][0], alone = blocks["Alone"][0];
  EXPECT_FALSE(review.intersects(lunch));
  EXPECT_LT(review.right(), lunch.left());
  EXPECT_NEAR(review.width(), lunch.width(), 1);
  // Each of the two takes about half of what the lone event of the next day takes.
  EXPECT_NEAR(review.width() * 2, alone.width(), 4);
  EXPECT_LT(review.top(), lunch.top());
  EXPECT_NEAR(review.height(), lunch.height(), 1);
  // "Night" crosses midnight, so it is drawn as two blocks, and the second lies in the next day's
  // column to the right.
  ASSERT_EQ(blocks["Night"].size(), 2u);
  EXPECT_GT(blocks["Night"][1].left(), blocks["Night"][0].right());
  ASSERT_EQ(blocks["Trip"].size(), 1u);  // one bar over both days, in the all-day row
  // The two-day "Trip" is one bar wider than one and a half day columns, and it sits above the
  // timed area, in the all-day row.
  EXPECT_GT(blocks["Trip"][0].width(), alone.width() * 3 / 2);
  EXPECT_LT(blocks["Trip"][0].bottom(), review.top());

  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(&view);
  ASSERT_NE(face, nullptr);
  EXPECT_EQ(face->text(QAccessible::Name), "Week");
  // The view exposes one accessible child per block, in block order, and each child's parent and
  // index must match.
  ASSERT_EQ(face->childCount(), static_cast<int>(view.Blocks().size()));
  QStringList names;
  for (int i = 0; i < face->childCount(); ++i) {
    QAccessibleInterface* child = face->child(i);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(face->indexOfChild(child), i);
    EXPECT_EQ(child->parent(), face);
    names << child->text(QAccessible::Name);
  }
  EXPECT_TRUE(names.contains("Review, " + QLocale().toString(monday, "dddd d MMMM") + ", 09:00 to 11:00"))
      << FromQ(names.join(" | "));
  EXPECT_TRUE(names.contains("Trip, all day, " + QLocale().toString(monday.addDays(3), "dddd d MMMM")));
}

TEST(CalendarViewsLayout, AFullDayOfTheMonthShowsWhatFitsAndHowManyMore) {
  const QDate june(2026, 6, 1);
  const QDate busy(2026, 6, 10);
  // Counts from none to many. Up to the room the test works out, every event is a chip and there
  // is no "+N more". Above it, the chips and the hidden count add up to the number of events.
  for (int count : {0, 1, 2, 3, 4, 6, 12}) {
    SCOPED_TRACE(count);
    std::vector<TduxViewEvent> events;
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) names.push_back("Meeting " + std::to_string(i));
    // Meetings start 30 minutes apart and last 20: 08:00 to 08:20, 08:30 to 08:50, and so on. So
    // the first chip is "08:00 Meeting 0".
    for (int i = 0; i < count; ++i) events.push_back(Timed(names[static_cast<std::size_t>(i)].c_str(), busy, 480 + i * 30, 500 + i * 30));
    TduxMonthView view;
    view.resize(840, 560);
    QDate moreDay;
    // Records which day the "+N more" click reported, so the click at the end can be checked.
    view.OnMore = [&](const QDate& aDay) { moreDay = aDay; };
    view.SetMonth(june, june, &events, june);
    const QRect cell = view.CellRect(busy);
    int chips = 0;
    for (const auto& c : view.Chips()) {
      // Every chip drawn must lie inside the busy day's cell and nowhere else.
      EXPECT_TRUE(cell.contains(c.Rect)) << FromQ(c.Text);
      ++chips;
    }
    const int room = (cell.height() - 20) / 17;
    ASSERT_GE(room, 2);
    if (count <= room) {
      EXPECT_EQ(chips, count);
      EXPECT_TRUE(view.More().empty());
      continue;
    }
    ASSERT_EQ(view.More().size(), 1u);
    const auto& more = view.More()[0];
    EXPECT_EQ(more.Day, busy);
    EXPECT_EQ(chips + more.Count, count);
    EXPECT_GE(more.Count, 2);  // "+1 more" would take the room of the chip it hides
    EXPECT_TRUE(cell.contains(more.Rect));
    for (const auto& c : view.Chips()) EXPECT_FALSE(c.Rect.intersects(more.Rect));
    // The first chips are the earliest, as "time summary".
    EXPECT_EQ(view.Chips()[0].Text, "08:00 Meeting 0");
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(&view);
    ASSERT_NE(face, nullptr);
    // The "+N more" entry is the view's last accessible child, and its name gives the hidden count
    // and the day.
    EXPECT_EQ(face->child(face->childCount() - 1)->text(QAccessible::Name),
              QString("%1 more events on %2").arg(more.Count).arg(QLocale().toString(busy, "dddd d MMMM")));
    QTest::mouseClick(&view, Qt::LeftButton, {}, more.Rect.center());
    EXPECT_EQ(moreDay, busy);
  }
}

TEST(CalendarViewsColours, TextOnEveryBlockColourIsReadable) {
  // Google's event colours (colors.get), a few calendar colours, and colours a dark theme might give.
  for (const char* background : {"#a4bdfc", "#7ae7bf", "#dbadff", "#ff887c", "#fbd75b", "#ffb878", "#46d6db",
                                 "#e1e1e1", "#5484ed", "#51b749", "#dc2127", "#9fc6e7", "#16a765", "#000000",
                                 "#202124", "#808080", "#ffffff"}) {
    SCOPED_TRACE(background);
    // Every background is tried with a dark, a light and an invalid preferred text colour. 4.5 is
    // the WCAG AA contrast minimum for normal text.
    for (const QColor preferred : {QColor("#1d1d1d"), QColor("#ffffff"), QColor()})
      EXPECT_GE(ContrastRatio(QColor(background), ReadableText(QColor(background), preferred)), 4.5);
  }
  // A readable colour of the calendar's own is kept.
  EXPECT_EQ(ReadableText(QColor("#202124"), QColor("#e8eaed")), QColor("#e8eaed"));

  TduxEventColours colours;
  // An error reply is not a colour listing: Read returns false and nothing counts as loaded.
  EXPECT_FALSE(colours.Read(R"({"error":{"code":403}})"));
  EXPECT_FALSE(colours.Loaded());
  // Event looks up an event colour id; "12" is not in the reply, so it finds nothing.
  EXPECT_TRUE(colours.Read(R"({"kind":"calendar#colors","event":{"11":{"background":"#dc2127","foreground":"#1d1d1d"}}})"));
  ASSERT_TRUE(colours.Event("11"));
  EXPECT_EQ(colours.Event("11")->first, QColor("#dc2127"));
  EXPECT_FALSE(colours.Event("12"));
}

TEST(CalendarViewsPage, KeysMoveThroughTheWeeksMonthsAndAgenda) {
  ScopedLocale german("de_DE");  // weeks start on Monday
  TTestHome home;
  auto settings = home.Settings();
  TduxCalendarPage page(*settings);
  // A fixed clock makes GoToday and the T key land on the same day in every run.
  page.Clock = [] { return QDateTime(QDate(2026, 6, 17), QTime(10, 0)); };
  page.resize(1000, 800);
  page.GoToday();
  ASSERT_EQ(page.Date(), QDate(2026, 6, 17));
  ASSERT_EQ(page.WeekView()->FirstDay(), QDate(2026, 6, 15));

  using TView = TduxCalendarPage::TView;
  struct TStep {
    Qt::Key Key;
    TView View;
    QDate Date;
    QDate Shown;  // the week's first day, the month, or the agenda's first day
  };
  // In the week view the arrows and page keys move a week, and the shown week starts on the Monday
  // before the date. In the month view they move a month and keep the day of the month. Keys 1, 2
  // and 3 switch views and keep the date. In the agenda an arrow moves 28 days. T returns to the
  // clock's day.
  const std::vector<TStep> steps = {
      {Qt::Key_Right, TView::vWeek, {2026, 6, 24}, {2026, 6, 22}},
      {Qt::Key_PageDown, TView::vWeek, {2026, 7, 1}, {2026, 6, 29}},
      {Qt::Key_Left, TView::vWeek, {2026, 6, 24}, {2026, 6, 22}},
      {Qt::Key_PageUp, TView::vWeek, {2026, 6, 17}, {2026, 6, 15}},
      {Qt::Key_2, TView::vMonth, {2026, 6, 17}, {2026, 6, 1}},
      {Qt::Key_Right, TView::vMonth, {2026, 7, 17}, {2026, 7, 1}},
      {Qt::Key_PageUp, TView::vMonth, {2026, 6, 17}, {2026, 6, 1}},
      {Qt::Key_Left, TView::vMonth, {2026, 5, 17}, {2026, 5, 1}},
      {Qt::Key_3, TView::vAgenda, {2026, 5, 17}, {2026, 5, 17}},
      {Qt::Key_Right, TView::vAgenda, {2026, 6, 14}, {2026, 6, 14}},
      {Qt::Key_T, TView::vAgenda, {2026, 6, 17}, {2026, 6, 17}},
      {Qt::Key_1, TView::vWeek, {2026, 6, 17}, {2026, 6, 15}},
  };
  for (const TStep& s : steps) {
    SCOPED_TRACE(FromQ(QKeySequence(s.Key).toString()));
    // The key goes to the view that has the focus, as the user's does.
    QWidget* focus = page.View() == TView::vWeek    ? static_cast<QWidget*>(page.WeekView())
                     : page.View() == TView::vMonth ? static_cast<QWidget*>(page.MonthView())
                                                    : static_cast<QWidget*>(page.AgendaView());
    QTest::keyClick(focus, s.Key);
    EXPECT_EQ(page.View(), s.View);
    EXPECT_EQ(page.Date(), s.Date);
    switch (s.View) {
      case TView::vWeek: EXPECT_EQ(page.WeekView()->FirstDay(), s.Shown); break;
      case TView::vMonth: EXPECT_EQ(page.MonthView()->Month(), s.Shown); break;
      case TView::vAgenda: break;
    }
    // The date picker follows every move the keys make.
    EXPECT_EQ(page.findChild<QDateEdit*>("dateViews")->date(), s.Date);
  }
  // The week scrolled into the hours: the arrows still go to the page, not to the scroll area.
  QTest::keyClick(page.findChild<QScrollArea*>("scrollWeek"), Qt::Key_Right);
  EXPECT_EQ(page.Date(), QDate(2026, 6, 24));
  // The date picker moves the views too.
  page.findChild<QDateEdit*>("dateViews")->setDate(QDate(2026, 9, 3));
  // Setting the picker moves the week to the Monday on or before the new date, even when that
  // Monday falls in the previous month.
  EXPECT_EQ(page.WeekView()->FirstDay(), QDate(2026, 8, 31));
}

TEST(CalendarViewsPage, TheWeekStartsOnTheLocalesFirstDay) {
  struct TRow {
    const char* Locale;
    QDate First;
  };
  // The 17th is a Wednesday, so the first days Monday, Sunday and Saturday give the 15th, 14th and
  // 13th.
  for (const TRow& row : {TRow{"de_DE", {2026, 6, 15}}, TRow{"en_US", {2026, 6, 14}}, TRow{"ar_EG", {2026, 6, 13}}}) {
    SCOPED_TRACE(row.Locale);
    ScopedLocale locale(row.Locale);
    // A fresh home per row, so no settings written under one locale carry over to the next.
    TTestHome home;
    auto settings = home.Settings();
    TduxCalendarPage page(*settings);
    page.SetDate(QDate(2026, 6, 17));
    EXPECT_EQ(page.WeekView()->FirstDay().dayOfWeek(), QLocale(row.Locale).firstDayOfWeek());
    EXPECT_EQ(page.WeekView()->FirstDay(), row.First);
  }
}

namespace {

// The main window signed in to the sandbox, on its "Calendar" page.
class AppCalendarViewsTest : public AppSandboxTest {
protected:
  // The base SetUp starts the sandbox first. The browser trusts the sandbox's CA file, and the
  // window is made last because it uses the settings and the browser.
  void SetUp() override {
    AppSandboxTest::SetUp();
    Settings = Home.Settings();
    Browser = std::make_unique<TBrowser>(Server->CAFile());
    Window = NewWindow();
  }
  // The window goes before the browser, because its URL callback reaches Browser through this. The
  // base TearDown stops the server last.
  void TearDown() override {
    Window.reset();
    Browser.reset();
    AppSandboxTest::TearDown();
  }
  std::unique_ptr<TFRMGoogleCalendar> NewWindow() {
    auto window = std::make_unique<TFRMGoogleCalendar>(
        *Settings, [this](const std::string& aURL) { return Browser->Open(aURL); });
    // Every message the window would show is collected, so WaitForAction can fail on any of them.
    window->ShowMessage = [this](const std::string& aText) { Messages.push_back(aText); };
    window->FormCreate();
    UseAppSandbox(window->Controller(), *Server);
    window->SetBoxes(SandboxCredentials(*Server, window->Boxes()));
    window->resize(1100, 900);
    auto* tabs = window->findChild<QTabWidget*>("pageBody");
    // The Calendar tab is made current before the window is shown, so the page is the one on
    // screen.
    tabs->setCurrentWidget(&window->CalendarPage());
    window->show();
    return window;
  }
  // Waits for the action a click started to end.
  void WaitForAction(TFRMGoogleCalendar& aWindow) {
    // qWaitFor keeps processing events while it polls, so the action's queued results reach the
    // window.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !aWindow.Runner().Busy(); }, kActionLimitMs));
    // An action that ended with a message shown counts as failed, and the first message is
    // printed.
    ASSERT_TRUE(Messages.empty()) << Messages.front();
  }
  void Refresh(TFRMGoogleCalendar& aWindow) {
    QTest::mouseClick(aWindow.CalendarPage().findChild<QPushButton*>("btnViewsRefresh"), Qt::LeftButton);
    WaitForAction(aWindow);
    // The page only has a store after a refresh has run, and the tests read events through it.
    ASSERT_NE(aWindow.CalendarPage().Store(), nullptr);
  }

  // Declared before the other members, so it is built first and destroyed last, after the window.
  TduxQtDispatcherScope Dispatcher{qApp};
  std::unique_ptr<TduxAppSettings> Settings;
  std::unique_ptr<TBrowser> Browser;
  std::unique_ptr<TFRMGoogleCalendar> Window;
  std::vector<std::string> Messages;
};

}  // namespace

TEST_F(AppCalendarViewsTest, ADoubleClickOnAnEmptySlotCreatesAnEventThatLandsInIt) {
  Refresh(*Window);
  TduxCalendarPage& page = Window->CalendarPage();
  ASSERT_FALSE(page.CalendarForNewEvents().empty());
  // A week far from the seeded ones.
  page.SetDate(QDate(2031, 3, 12));
  TduxWeekView& week = *page.WeekView();
  struct TRow {
    const char* Summary;
    int DayOffset;
    int Minute;  // -1: the all-day row
  };
  // One timed slot at 14:30 two days into the week, and one all-day slot four days in (minute -1
  // is the all-day row).
  for (const TRow& row : {TRow{"Made at 14:30", 2, 14 * 60 + 30}, TRow{"Made all day", 4, -1}}) {
    SCOPED_TRACE(row.Summary);
    const QDate day = week.FirstDay().addDays(row.DayOffset);
    const QPoint at = week.PointOf(day, row.Minute);
    // The test needs an empty slot: a click on an existing block would edit that event instead of
    // making one.
    for (const auto& b : week.Blocks()) ASSERT_FALSE(b.Rect.contains(at)) << "the slot is taken";
    // The dialog as the user sees it: it shows the slot's span, the user types a summary and presses OK.
    TFRMEventValues shown;
    // This stub runs the dialog's own show and OK routines over the item. `shown` keeps what the
    // dialog displayed for the slot, and only the summary is typed.
    Window->EventDialog = [&](TduxGoogleCalendarEventItem& aItem) {
      EventDialogShow(&aItem, shown, Now());
      TFRMEventValues typed = shown;
      typed.Summary = row.Summary;
      EventDialogOK(typed, &aItem);
      return true;
    };
    QTest::mouseDClick(&week, Qt::LeftButton, {}, at);
    WaitForAction(*Window);
    // The dialog was opened with the slot's day and with all day set only for the all-day row.
    EXPECT_EQ(shown.AllDay, row.Minute < 0);
    EXPECT_EQ(ToQDate(shown.DateStart), day);

    const TduxViewEvent* made = nullptr;
    std::size_t index = 0;
    for (std::size_t i = 0; i < page.Events().size(); ++i)
      if (page.Events()[i].Summary == row.Summary) made = &page.Events()[i], index = i;
    ASSERT_NE(made, nullptr) << "not in the store after the sync";
    EXPECT_EQ(made->AllDay, row.Minute < 0);
    // The clicked minute becomes the start. A click at 14:30 gives midnight plus 870 and an end at
    // plus 930, one hour later. An all-day event spans midnight to midnight.
    EXPECT_EQ(made->Start, WallMinutesOf(day) + std::max(row.Minute, 0));
    EXPECT_EQ(made->End, made->Start + (row.Minute < 0 ? kMinutesPerDay : 60));
    bool drawnThere = false;
    // The new event's block must cover the point that was clicked.
    for (const auto& b : week.Blocks()) drawnThere |= b.Event == index && b.Rect.contains(at);
    EXPECT_TRUE(drawnThere);

    // A double-click on it opens the dialog over the event as the service has it; the edit is drawn after.
    std::string opened;
    // This stub takes the place of the dialog on the existing event. It records the summary it was
    // given and appends to it.
    Window->EventDialog = [&](TduxGoogleCalendarEventItem& aItem) {
      opened = aItem.Summary;
      aItem.Summary += " (edited)";
      return true;
    };
    QTest::mouseDClick(&week, Qt::LeftButton, {}, at);
    WaitForAction(*Window);
    EXPECT_EQ(opened, row.Summary);
    const auto edited = std::find_if(page.Events().begin(), page.Events().end(), [&](const TduxViewEvent& e) {
      return e.Summary == std::string(row.Summary) + " (edited)";
    });
    ASSERT_NE(edited, page.Events().end());
    // Editing the summary leaves the event in the slot it was made in.
    EXPECT_EQ(edited->Start, WallMinutesOf(day) + std::max(row.Minute, 0));
  }
}

TEST_F(AppCalendarViewsTest, TheCheckBoxesOfTheCalendarsAreKeptInTheSettings) {
  Refresh(*Window);
  TduxCalendarPage& page = Window->CalendarPage();
  auto* list = page.findChild<QListWidget*>("listViewCalendars");
  const int calendars = list->count();
  ASSERT_GE(calendars, 2);
  // The seeded calendars are `selected` in the calendar list: all checked at first.
  ASSERT_EQ(page.ShownCalendars().size(), static_cast<std::size_t>(calendars));
  QListWidgetItem* second = list->item(1);
  const std::string id = FromQ(second->data(Qt::UserRole).toString());
  // Moves the page to the current date, around which the sandbox has events of the second
  // calendar.
  page.SetDate(QDate::currentDate());
  auto eventsOf = [&](const std::string& aCalendar) {
    return std::count_if(page.Events().begin(), page.Events().end(),
                         [&](const TduxViewEvent& e) { return e.CalendarId == aCalendar; });
  };
  // The month view covers more days than a week, so the seeded events of the second calendar fall
  // within range.
  page.ShowView(TduxCalendarPage::TView::vMonth);
  ASSERT_GT(eventsOf(id), 0) << "the seed has events of the second calendar around this week";

  // Changing the check state is handled the same way as a click on the box.
  second->setCheckState(Qt::Unchecked);  // as a click on the box does
  EXPECT_EQ(eventsOf(id), 0);
  // The settings hold only the calendar the user changed, not every calendar.
  EXPECT_EQ(Settings->ReadShownCalendars(), (std::map<std::string, bool>{{id, false}}));

  // The next run shows the calendar unchecked, although the calendar list still says `selected`.
  Window.reset();
  Window = NewWindow();
  Refresh(*Window);
  const std::vector<std::string> shown = Window->CalendarPage().ShownCalendars();
  EXPECT_EQ(std::count(shown.begin(), shown.end(), id), 0);
  // Every other calendar is still shown.
  EXPECT_EQ(shown.size(), static_cast<std::size_t>(calendars - 1));
  Window->CalendarPage().SetCalendarShown(id, true);
  // Checking the box again records true instead of removing the entry, so the user's choice still
  // overrides the calendar list.
  EXPECT_EQ(Settings->ReadShownCalendars(), (std::map<std::string, bool>{{id, true}}));
}
