/*
 * Draws the calendar page's week, month and agenda views from events read out of a local store,
 * and lets accessibility tools reach the blocks and chips those views draw. Times are kept as wall
 * minutes (minutes since 1970-01-01 on the local wall clock), so every midnight is a multiple of
 * kMinutesPerDay and layout is plain integer arithmetic. TduxCalendarPage reads the shown
 * calendars' occurrences into FEvents and hands the week and month views a pointer to that vector.
 * Their Relayout turns it into rectangles that hold indexes into it, so it must run again whenever
 * the vector or the widget size changes, and each relayout first drops the accessible interfaces
 * of the old items. Clicks leave through the views' OnOpen, OnCreate and OnMore callbacks and the
 * page's OpenEvent, CreateEvent and Refresh hooks.
 */
#include "duxApp_CalendarViews.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QButtonGroup>
#include <QDateEdit>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "duxApp_Settings.h"
#include "duxApp_Text.h"
#include "duxHTTP_Google_Calendar_Occurrences.h"
#include "duxHTTP_Google_Calendar_Store.h"

namespace {

using json = nlohmann::json;

// Day zero of wall minutes: WallDate and WallMinutesOf count days from this date.
const QDate kEpoch(1970, 1, 1);
// TDateTime of 1970-01-01 00:00.
constexpr double kUnixEpochDays = 25569.0;

// A calendar without colours of its own (Google's default blue).
const QColor kDefaultBackground("#9fc6e7");
// Foreground used when a calendar or event colour entry names none.
const QColor kDefaultForeground("#000000");
// The line at the current time.
const QColor kNowLine("#d50000");

// Rounds toward negative infinity, where C++ division truncates toward zero: FloorDiv(-1, 1440) is
// -1 while -1 / 1440 is 0, so a minute before 1970 still lands on 1969-12-31. b must not be zero.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The wall minute of aDay's midnight.
TduxWallMinutes DayStart(const QDate& aDay) { return WallMinutesOf(aDay); }

// An event counts on a day when it overlaps the half-open span [day start, next midnight). A 23:00
// to 01:00 event counts on both days, and one ending exactly at midnight does not count on the
// next day.
bool OnDay(const TduxViewEvent& aEvent, TduxWallMinutes aDayStart) {
  const TduxWallMinutes dayEnd = aDayStart + kMinutesPerDay;
  // An event of zero or negative length has no span to overlap, so it counts only on the day that
  // holds its start.
  if (aEvent.End <= aEvent.Start) return aEvent.Start >= aDayStart && aEvent.Start < dayEnd;
  return aEvent.Start < dayEnd && aEvent.End > aDayStart;
}

// Events of a day or more (all-day ones, and timed ones lasting a whole day) go to the all-day row.
bool InAllDayRow(const TduxViewEvent& aEvent) { return aEvent.AllDay || aEvent.End - aEvent.Start >= kMinutesPerDay; }

// The minutes are first reduced modulo a day, so values past midnight or negative ones still read
// as a time of day: 1530 gives "01:30" and -30 gives "23:30".
QString HourText(TduxWallMinutes aMinutes) {
  const int64_t m = aMinutes - FloorDiv(aMinutes, kMinutesPerDay) * kMinutesPerDay;
  return QString("%1:%2").arg(m / 60, 2, 10, QChar('0')).arg(m % 60, 2, 10, QChar('0'));
}

// Events without a title have already been given "(No title)" by ReloadEvents.
QString Summary(const TduxViewEvent& aEvent) { return ToQ(aEvent.Summary); }

// Uses the default QLocale, so the day and month names follow the system language.
QString DayName(const QDate& aDay) { return QLocale().toString(aDay, "dddd d MMMM"); }

// "Summary, Monday 15 June, 09:00 to 10:00"; an all-day one "Summary, all day, Monday 15 June".
QString EventName(const TduxViewEvent& aEvent) {
  // Only the start's day is named. An event crossing midnight reads like "23:00 to 01:00" on that
  // first day.
  const QDate day = WallDate(aEvent.Start);
  if (aEvent.AllDay) return QString("%1, all day, %2").arg(Summary(aEvent), DayName(day));
  return QString("%1, %2, %3 to %4").arg(Summary(aEvent), DayName(day), HourText(aEvent.Start), HourText(aEvent.End));
}

// Falls back to aDefault when the member is missing, is not a string, or holds text QColor cannot
// parse.
QColor Colour(const json& aObject, const char* aMember, const QColor& aDefault) {
  const auto it = aObject.find(aMember);
  if (it == aObject.end() || !it->is_string()) return aDefault;
  const QColor c(QString::fromStdString(it->get<std::string>()));
  return c.isValid() ? c : aDefault;
}

double Luminance(const QColor& aColour) {
  auto channel = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
  const QColor rgb = aColour.toRgb();
  return 0.2126 * channel(rgb.redF()) + 0.7152 * channel(rgb.greenF()) + 0.0722 * channel(rgb.blueF());
}

// ---- accessibility --------------------------------------------------------------------------------------

class TduxItemAccessible : public QAccessibleInterface {
public:
  // One drawn item of a view, known only by its view and index. Every call asks the view afresh,
  // so answers follow the current layout. FView is a QPointer and reads null once the view is
  // destroyed.
  TduxItemAccessible(QWidget* aView, int aIndex) : FView(aView), FIndex(aIndex) {}
  // False once the view is gone, or once a relayout has left fewer items than this index.
  bool isValid() const override { return Items() && FIndex < Items()->AccessibleItemCount(); }
  // No QObject stands behind a single block or chip.
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return FView ? FView->window()->windowHandle() : nullptr; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  // The view's own interface, built by ViewAccessibleFactory.
  QAccessibleInterface* parent() const override { return FView ? QAccessible::queryAccessibleInterface(FView) : nullptr; }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  // Only the name has text: the view's description of the item, e.g. from EventName.
  QString text(QAccessible::Text aText) const override {
    return aText == QAccessible::Name && isValid() ? Items()->AccessibleItemName(FIndex) : QString();
  }
  void setText(QAccessible::Text, const QString&) override {}
  // Views give rectangles in widget coordinates; accessibility wants screen coordinates, hence the
  // mapToGlobal.
  QRect rect() const override {
    if (!isValid()) return {};
    const QRect r = Items()->AccessibleItemRect(FIndex);
    return {FView->mapToGlobal(r.topLeft()), r.size()};
  }
  // Reported as buttons because a double click on them opens the event.
  QAccessible::Role role() const override { return QAccessible::Button; }
  QAccessible::State state() const override {
    QAccessible::State s;
    // Items share their view's visibility; no other state flag is set.
    s.invisible = !FView || !FView->isVisible();
    return s;
  }

private:
  // The view is held as a plain QWidget, so the TduxAccessibleItems side is reached by
  // dynamic_cast.
  TduxAccessibleItems* Items() const { return FView ? dynamic_cast<TduxAccessibleItems*>(FView.data()) : nullptr; }
  QPointer<QWidget> FView;
  int FIndex;
};

// Presents a view as a table whose children are its drawn items, indexed as the view's
// AccessibleItem indexes them.
class TduxViewAccessible : public QAccessibleWidget {
public:
  explicit TduxViewAccessible(QWidget* aView) : QAccessibleWidget(aView, QAccessible::Table) {}
  int childCount() const override { return Items() ? Items()->AccessibleItemCount() : 0; }
  QAccessibleInterface* child(int aIndex) const override {
    // Out-of-range indexes give null rather than reaching AccessibleItem, which indexes FIds
    // without checks.
    if (!Items() || aIndex < 0 || aIndex >= childCount()) return nullptr;
    return Items()->AccessibleItem(widget(), aIndex);
  }
  // A linear search suffices because AccessibleItem returns the same registered interface for an
  // index until the view's next DropAccessibleItems.
  int indexOfChild(const QAccessibleInterface* aChild) const override {
    for (int i = 0; i < childCount(); ++i)
      if (child(i) == aChild) return i;
    return -1;
  }
  // Searched last to first, so where items overlap the one drawn later (on top) wins. aX and aY
  // are screen coordinates, the same ones rect() gives.
  QAccessibleInterface* childAt(int aX, int aY) const override {
    for (int i = childCount() - 1; i >= 0; --i)
      if (QAccessibleInterface* c = child(i); c && c->rect().contains(aX, aY)) return c;
    return nullptr;
  }

private:
  // Null for widgets that do not derive from TduxAccessibleItems, which makes childCount 0.
  TduxAccessibleItems* Items() const { return dynamic_cast<TduxAccessibleItems*>(widget()); }
};

// Qt asks its installed factories for an interface of each object. Only widgets deriving from
// TduxAccessibleItems get one here; null lets Qt try its other factories.
QAccessibleInterface* ViewAccessibleFactory(const QString&, QObject* aObject) {
  auto* widget = qobject_cast<QWidget*>(aObject);
  if (widget && dynamic_cast<TduxAccessibleItems*>(widget)) return new TduxViewAccessible(widget);
  return nullptr;
}

// The static local is initialised only once, so the factory is installed by the first view
// constructed and never again.
void InstallAccessibleFactory() {
  static const bool installed = [] {
    QAccessible::installFactory(ViewAccessibleFactory);
    return true;
  }();
  (void)installed;
}

// ---- geometry of the week view ---------------------------------------------------------------------------

constexpr int kGutter = 52;
// Height of the week view's row of day names.
constexpr int kHeader = 24;
// Height of one lane in the week view's all-day row.
constexpr int kLane = 18;
// Pixels per hour the week grid never goes below; past that the scroll area scrolls.
constexpr double kMinHour = 40;

// ---- geometry of the month view --------------------------------------------------------------------------

constexpr int kMonthHeader = 22;
// Height of the line holding a month cell's day number.
constexpr int kDayLine = 18;
// Height of one event line in a month cell.
constexpr int kChip = 17;

}  // namespace

// ---- times ----------------------------------------------------------------------------------------------

QDate WallDate(TduxWallMinutes aMinutes) { return kEpoch.addDays(FloorDiv(aMinutes, kMinutesPerDay)); }

// Negative for dates before 1970.
TduxWallMinutes WallMinutesOf(const QDate& aDate) { return kEpoch.daysTo(aDate) * kMinutesPerDay; }

// Milliseconds go to whole seconds with FloorDiv, so -1 ms becomes -1 s and not 0.
TduxWallMinutes WallMinutesOfInstant(int64_t aUnixMs) {
  const int64_t seconds = FloorDiv(aUnixMs, 1000);
  const TDateTime local = UnixToDateTime(seconds, false);
  // The local TDateTime is a day count, so the minutes come from its distance to kUnixEpochDays.
  // The 1e-6 absorbs floating error: 09:00 may come out a hair under 540 and would floor to 539
  // without it.
  return static_cast<TduxWallMinutes>(std::floor((local - kUnixEpochDays) * kMinutesPerDay + 1e-6));
}

// ---- layout ---------------------------------------------------------------------------------------------

void LayOutOverlaps(std::vector<TduxDayPart>& aParts) {
  // Puts overlapping parts side by side. A part takes the first column whose last end is at or
  // before its start, and a group closes when a part starts at or after the end of all its parts.
  // Every part of a group gets the group's column count. A 09:00-10:00, B 09:30-10:30 and C
  // 10:00-11:00 give A column 0, B column 1 and C column 0, since A's column is free at 10:00
  // (600). All three get Columns 2 because C starts before B ends.
  std::vector<std::size_t> order(aParts.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Earlier first, and of two that start together the longer first, so that it takes the left column.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (aParts[a].Start != aParts[b].Start) return aParts[a].Start < aParts[b].Start;
    return aParts[a].End > aParts[b].End;
  });
  std::vector<std::size_t> group;
  std::vector<int> columnEnds;
  int groupEnd = 0;
  auto close = [&] {
    for (std::size_t i : group) aParts[i].Columns = static_cast<int>(columnEnds.size());
    group.clear();
    columnEnds.clear();
  };
  for (std::size_t i : order) {
    TduxDayPart& p = aParts[i];
    // A part shorter than kMinPartMinutes still takes that much, matching the height it is drawn
    // with, so short parts whose drawn blocks would overlap get separate columns.
    const int end = std::max(p.End, p.Start + kMinPartMinutes);
    // Parts are visited by start, so no later part can overlap a closed group.
    if (!group.empty() && p.Start >= groupEnd) close();
    std::size_t column = 0;
    while (column < columnEnds.size() && columnEnds[column] > p.Start) ++column;
    // No column is free: a new one opens at the right.
    if (column == columnEnds.size()) columnEnds.push_back(end);
    columnEnds[column] = end;
    p.Column = static_cast<int>(column);
    group.push_back(i);
    // The first part of a group sets the end on its own, so the previous group's end does not
    // carry over.
    groupEnd = group.size() == 1 ? end : std::max(groupEnd, end);
  }
  // Closes the last group; with no parts it does nothing.
  close();
}

// Each part's Event is the index into aEvents. Its times are minutes from aDay's midnight, clipped
// to 0..1440. Events that go in the all-day row are left out.
std::vector<TduxDayPart> DayParts(const std::vector<TduxViewEvent>& aEvents, const QDate& aDay) {
  const TduxWallMinutes d0 = DayStart(aDay);
  std::vector<TduxDayPart> parts;
  for (std::size_t i = 0; i < aEvents.size(); ++i) {
    const TduxViewEvent& e = aEvents[i];
    if (InAllDayRow(e) || !OnDay(e, d0)) continue;
    TduxDayPart p;
    p.Event = i;
    // A part that began the day before starts at 0.
    p.Start = static_cast<int>(std::max(e.Start, d0) - d0);
    // The end is clipped at the next midnight, and never falls before the start. A 22:00 to 02:00
    // event gives 1320-1440 on its first day and 0-120 on the next.
    p.End = static_cast<int>(std::min(std::max(e.End, e.Start), d0 + kMinutesPerDay) - d0);
    parts.push_back(p);
  }
  LayOutOverlaps(parts);
  return parts;
}

// Steps back 0 to 6 days to the given weekday; dayOfWeek and Qt::DayOfWeek both run 1 (Monday) to
// 7 (Sunday). A Wednesday (3) with Monday first steps back (3-1+7)%7 = 2 days; with Sunday first
// (7) it steps back (3-7+7)%7 = 3 days.
QDate WeekStart(const QDate& aDate, Qt::DayOfWeek aFirstDay) {
  return aDate.addDays(-((aDate.dayOfWeek() - static_cast<int>(aFirstDay) + 7) % 7));
}

// ---- colours --------------------------------------------------------------------------------------------

double ContrastRatio(const QColor& aA, const QColor& aB) {
  // Symmetric in its arguments. It runs from 1 for equal luminance to 21 for black against white.
  const double a = Luminance(aA), b = Luminance(aB);
  return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

// Keeps the preferred colour when it reaches a 4.5 ratio against the background. Otherwise, or
// when none is given (invalid), it takes whichever of black or white contrasts more.
QColor ReadableText(const QColor& aBackground, const QColor& aPreferred) {
  if (aPreferred.isValid() && ContrastRatio(aBackground, aPreferred) >= 4.5) return aPreferred;
  const QColor black(Qt::black), white(Qt::white);
  return ContrastRatio(aBackground, black) >= ContrastRatio(aBackground, white) ? black : white;
}

// Parsing with exceptions off turns bad text into a discarded value, which is not an object, so
// the call only returns false. Entries without a usable background are skipped, and a missing
// foreground becomes black. The table is replaced whole, and FLoaded is set only on success.
bool TduxEventColours::Read(const std::string& aReply) {
  const json doc = json::parse(aReply, nullptr, false);
  if (!doc.is_object() || !doc.contains("event") || !doc["event"].is_object()) return false;
  std::map<std::string, std::pair<QColor, QColor>> table;
  for (const auto& [id, colour] : doc["event"].items()) {
    if (!colour.is_object()) continue;
    const QColor background = Colour(colour, "background", QColor());
    if (!background.isValid()) continue;
    table[id] = {background, Colour(colour, "foreground", kDefaultForeground)};
  }
  FEvent = std::move(table);
  FLoaded = true;
  return true;
}

// nullopt for an id the table lacks, including everything before a successful Read.
std::optional<std::pair<QColor, QColor>> TduxEventColours::Event(const std::string& aColorId) const {
  const auto it = FEvent.find(aColorId);
  if (it == FEvent.end()) return std::nullopt;
  return it->second;
}

// ---- accessible items -----------------------------------------------------------------------------------

TduxAccessibleItems::~TduxAccessibleItems() = default;

// Registers an interface for an index only the first time it is asked for, and keeps its id in
// FIds (0 meaning none yet), so repeated queries get the same interface. FIds grows to the current
// item count. aIndex must lie in [0, count), as TduxViewAccessible::child checks.
QAccessibleInterface* TduxAccessibleItems::AccessibleItem(QWidget* aView, int aIndex) {
  const auto index = static_cast<std::size_t>(aIndex);
  if (FIds.size() < static_cast<std::size_t>(AccessibleItemCount()))
    FIds.resize(static_cast<std::size_t>(AccessibleItemCount()), 0);
  if (FIds[index] == 0) FIds[index] = QAccessible::registerAccessibleInterface(new TduxItemAccessible(aView, aIndex));
  return QAccessible::accessibleInterface(FIds[index]);
}

// Indexes point at other items after a relayout, so every registered interface is deleted and the
// cache emptied. The views call this before each relayout and in their destructors.
void TduxAccessibleItems::DropAccessibleItems() {
  for (unsigned id : FIds)
    if (id != 0) QAccessible::deleteAccessibleInterface(id);
  FIds.clear();
}

// ---- week view ------------------------------------------------------------------------------------------

TduxWeekView::TduxWeekView(QWidget* aParent) : QWidget(aParent) {
  // Installed before anything can ask for this view's accessible interface.
  InstallAccessibleFactory();
  setObjectName("viewWeek");
  setAccessibleName("Week");
  // StrongFocus lets the view take focus by click or Tab, so the page's keys reach it through the
  // event filter.
  setFocusPolicy(Qt::StrongFocus);
  // paintEvent fills the whole rectangle itself, so Qt need not clear it first.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

// The item interfaces refer to this view and go with it.
TduxWeekView::~TduxWeekView() { DropAccessibleItems(); }

// The events are held by pointer and not copied: the caller keeps the vector alive and calls
// SetWeek again after changing it. A null pointer or invalid date empties the view.
void TduxWeekView::SetWeek(const QDate& aFirstDay, const std::vector<TduxViewEvent>* aEvents, const QDateTime& aNow) {
  FFirstDay = aFirstDay;
  FEvents = aEvents;
  FNow = aNow;
  Relayout();
  update();
}

// The y where the hour grid begins: the header, the all-day lanes (room for one even when there
// are none) and a 6 pixel gap. Two lanes give 24 + 36 + 6 = 66.
int TduxWeekView::Top() const { return kHeader + std::max(1, FAllDayLanes) * kLane + 6; }

// The 24 hours stretch to fill the height but never go below kMinHour pixels; Relayout's minimum
// height keeps room for that.
double TduxWeekView::HourHeight() const { return std::max(kMinHour, (height() - Top()) / 24.0); }

// Both edges round from the same fractional width, so neighbouring columns share an edge without
// gaps. A 752 pixel width gives w = 100, and day 2 spans x 252 to 352.
QRect TduxWeekView::DayColumn(int aDay) const {
  const double w = (width() - kGutter) / 7.0;
  const int x0 = kGutter + static_cast<int>(std::lround(aDay * w));
  const int x1 = kGutter + static_cast<int>(std::lround((aDay + 1) * w));
  return {x0, 0, x1 - x0, height()};
}

// Builds FBlocks, all-day bars first and then timed blocks day by day. That order is also the
// drawing order, so later blocks lie on top, and clicks and childAt search backwards.
void TduxWeekView::Relayout() {
  DropAccessibleItems();
  FBlocks.clear();
  // With no events or no week there are no blocks; Top still reserves one lane.
  if (!FEvents || !FFirstDay.isValid()) {
    FAllDayLanes = 0;
    return;
  }
  const std::vector<TduxViewEvent>& events = *FEvents;
  const TduxWallMinutes w0 = DayStart(FFirstDay);
  // The all-day row: each event takes the first lane free over all of its days.
  std::vector<std::size_t> allDay;
  // All-day-row events that overlap the week's seven days.
  for (std::size_t i = 0; i < events.size(); ++i)
    if (InAllDayRow(events[i]) && events[i].End > w0 && events[i].Start < w0 + 7 * kMinutesPerDay) allDay.push_back(i);
  // By start, and of equal starts the longer first, so long bars take the upper lanes.
  std::stable_sort(allDay.begin(), allDay.end(), [&](std::size_t a, std::size_t b) {
    if (events[a].Start != events[b].Start) return events[a].Start < events[b].Start;
    return events[a].End - events[a].Start > events[b].End - events[b].Start;
  });
  std::vector<int> laneEnds;  // the last day taken in each lane
  std::vector<std::tuple<std::size_t, int, int, int>> bars;  // event, lane, first day, last day
  for (std::size_t i : allDay) {
    // Day indexes are clipped to the week, 0 to 6. The last one uses End - 1 because an all-day
    // end is the next midnight: Monday 00:00 to Tuesday 00:00 gives first 0 and last 0.
    const int first = static_cast<int>(std::max<int64_t>(0, FloorDiv(events[i].Start - w0, kMinutesPerDay)));
    const int last = static_cast<int>(std::min<int64_t>(6, FloorDiv(events[i].End - 1 - w0, kMinutesPerDay)));
    std::size_t lane = 0;
    while (lane < laneEnds.size() && laneEnds[lane] >= first) ++lane;
    if (lane == laneEnds.size()) laneEnds.push_back(last);
    laneEnds[lane] = last;
    bars.emplace_back(i, static_cast<int>(lane), first, last);
  }
  FAllDayLanes = static_cast<int>(laneEnds.size());
  // Set once the lane count, and so Top, is known. The scroll area then scrolls instead of
  // squeezing hours below kMinHour.
  setMinimumHeight(Top() + static_cast<int>(24 * kMinHour));
  for (const auto& [event, lane, first, last] : bars) {
    const QRect a = DayColumn(first), b = DayColumn(last);
    // A bar runs from its first day's column to its last day's column, inset by a pixel on each
    // side.
    FBlocks.push_back({event, QRect(a.left() + 1, kHeader + 3 + lane * kLane, b.right() - a.left() - 2, kLane - 2)});
  }
  const double hour = HourHeight();
  for (int day = 0; day < 7; ++day) {
    const QRect column = DayColumn(day);
    const double width = column.width() - 4;
    for (const TduxDayPart& p : DayParts(events, FFirstDay.addDays(day))) {
      // Column 1 of 2 starts halfway across the day's width.
      const double x = column.left() + 1 + width * p.Column / p.Columns;
      const double y = Top() + p.Start * hour / 60;
      // Zero-length and very short events still get a block kMinPartMinutes tall.
      const double h = std::max(p.End - p.Start, kMinPartMinutes) * hour / 60;
      FBlocks.push_back({p.Event, QRect(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)),
                                        std::max(1, static_cast<int>(width / p.Columns) - 1),
                                        std::max(1, static_cast<int>(h) - 1))});
    }
  }
}

// The point for a day and minute in widget coordinates. A negative minute gives the middle of the
// all-day row. Otherwise it lies just below that minute's line, rounded up and plus one so it
// falls inside a block starting there. aDay should be within the shown week.
QPoint TduxWeekView::PointOf(const QDate& aDay, int aMinute) const {
  const int day = static_cast<int>(FFirstDay.daysTo(aDay));
  const QRect column = DayColumn(day);
  if (aMinute < 0) return {column.center().x(), (kHeader + Top()) / 2};
  return {column.center().x(), Top() + static_cast<int>(std::ceil(aMinute * HourHeight() / 60)) + 1};
}

// aIndex indexes FBlocks and must be in range.
QString TduxWeekView::AccessibleItemName(int aIndex) const {
  return EventName((*FEvents)[FBlocks[static_cast<std::size_t>(aIndex)].Event]);
}

// Column widths and hour height depend on the size, so the blocks are placed again.
void TduxWeekView::resizeEvent(QResizeEvent* aEvent) {
  QWidget::resizeEvent(aEvent);
  Relayout();
}

void TduxWeekView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QPalette& pal = palette();
  p.fillRect(rect(), pal.color(QPalette::Base));
  // Without a week only the background is drawn.
  if (!FFirstDay.isValid()) return;
  const QColor line = pal.color(QPalette::Mid);
  const QColor text = pal.color(QPalette::Text);
  const QColor dim = pal.color(QPalette::Disabled, QPalette::Text);
  const double hour = HourHeight();
  const int top = Top();
  const QDate today = FNow.date();
  const QLocale locale;

  for (int day = 0; day < 7; ++day) {
    const QRect column = DayColumn(day);
    const QDate date = FFirstDay.addDays(day);
    // Today's column gets a faint tint of the highlight colour.
    if (date == today) {
      QColor mark = pal.color(QPalette::Highlight);
      mark.setAlpha(36);
      p.fillRect(column, mark);
    }
    p.setPen(date == today ? pal.color(QPalette::Highlight) : text);
    QFont f = font();
    f.setBold(date == today);
    p.setFont(f);
    p.drawText(QRect(column.left(), 0, column.width(), kHeader), Qt::AlignCenter,
               locale.dayName(date.dayOfWeek(), QLocale::ShortFormat) + " " + QString::number(date.day()));
    p.setPen(line);
    p.drawLine(column.left(), 0, column.left(), height());
  }
  p.setFont(font());
  p.setPen(line);
  p.drawLine(0, kHeader, width(), kHeader);
  // The line under the all-day row.
  p.drawLine(0, top - 1, width(), top - 1);
  for (int h = 0; h < 24; ++h) {
    // Hours are drawn at fractional spacing truncated to pixels. 00:00 gets a line but no label.
    const int y = top + static_cast<int>(h * hour);
    p.setPen(line);
    p.drawLine(kGutter - 4, y, width(), y);
    p.setPen(dim);
    if (h > 0) p.drawText(QRect(0, y - 8, kGutter - 6, 16), Qt::AlignRight | Qt::AlignVCenter, HourText(h * 60));
  }

  for (const TBlock& b : FBlocks) {
    const TduxViewEvent& e = (*FEvents)[b.Event];
    // The border is a darker shade of the fill.
    p.setPen(e.Background.darker(130));
    p.setBrush(e.Background);
    p.drawRoundedRect(b.Rect, 3, 3);
    // The calendar's or event's foreground is used only where it reads well on the fill.
    p.setPen(ReadableText(e.Background, e.Foreground));
    const QRect inner = b.Rect.adjusted(3, 1, -2, -1);
    const QFontMetrics metrics(font());
    // The clip keeps long text inside the block; save and restore lift it again for the next
    // block.
    p.save();
    p.setClipRect(inner);
    if (InAllDayRow(e)) {
      p.drawText(inner, Qt::AlignLeft | Qt::AlignVCenter, metrics.elidedText(Summary(e), Qt::ElideRight, inner.width()));
    } else {
      // The summary, and the hours below it where there is room, else after it.
      const QString hours = HourText(e.Start) + QString::fromUtf8("\u2013") + HourText(e.End);
      // Two lines when the block is at least two font lines tall.
      const bool twoLines = inner.height() >= 2 * metrics.height();
      const QString first = twoLines ? Summary(e) : Summary(e) + ", " + hours;
      p.drawText(QRect(inner.left(), inner.top(), inner.width(), metrics.height()), Qt::AlignLeft | Qt::AlignTop,
                 metrics.elidedText(first, Qt::ElideRight, inner.width()));
      if (twoLines)
        p.drawText(QRect(inner.left(), inner.top() + metrics.height(), inner.width(), metrics.height()),
                   Qt::AlignLeft | Qt::AlignTop, metrics.elidedText(hours, Qt::ElideRight, inner.width()));
    }
    p.restore();
  }

  // The line at the current time, across today.
  const int todayIndex = static_cast<int>(FFirstDay.daysTo(today));
  // Drawn only when today falls in the shown week. It uses the FNow passed to SetWeek, so it moves
  // only when the page calls SetWeek again.
  if (todayIndex >= 0 && todayIndex < 7) {
    const QRect column = DayColumn(todayIndex);
    const QTime now = FNow.time();
    const int y = top + static_cast<int>((now.hour() * 60 + now.minute()) * hour / 60);
    p.setPen(QPen(kNowLine, 2));
    p.drawLine(column.left(), y, column.right(), y);
    p.setBrush(kNowLine);
    p.drawEllipse(QPoint(column.left(), y), 4, 4);
  }
}

// Blocks are searched last to first, so the topmost one opens.
void TduxWeekView::mouseDoubleClickEvent(QMouseEvent* aEvent) {
  const QPoint at = aEvent->position().toPoint();
  for (auto it = FBlocks.rbegin(); it != FBlocks.rend(); ++it)
    if (it->Rect.contains(at)) {
      if (OnOpen) OnOpen(it->Event);
      return;
    }
  // Clicks in the hour gutter, on the day names, or with no week shown do nothing.
  if (at.x() < kGutter || at.y() < kHeader || !FFirstDay.isValid()) return;
  int day = 0;
  while (day < 6 && !DayColumn(day).contains(at.x(), DayColumn(day).top())) ++day;
  // Between the header and the grid is the all-day row: -1 asks for an all-day event.
  if (at.y() < Top()) {
    if (OnCreate) OnCreate(FFirstDay.addDays(day), -1);
    return;
  }
  const int minute = static_cast<int>((at.y() - Top()) * 60 / HourHeight());
  // Rounds down to the half hour and keeps the start no later than 23:30. A click at 09:50 (590)
  // gives 570, which is 09:30.
  if (OnCreate) OnCreate(FFirstDay.addDays(day), std::clamp(minute / 30 * 30, 0, kMinutesPerDay - 30));
}

// ---- month view -----------------------------------------------------------------------------------------

TduxMonthView::TduxMonthView(QWidget* aParent) : QWidget(aParent) {
  InstallAccessibleFactory();
  setObjectName("viewMonth");
  setAccessibleName("Month");
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_OpaquePaintEvent);
  // Room for six weeks of cells, each with its day number and two chips.
  setMinimumHeight(kMonthHeader + 6 * (kDayLine + 2 * kChip + 2));
}

TduxMonthView::~TduxMonthView() { DropAccessibleItems(); }

// aMonth is the first of the month shown, used to shade days outside it. aFirstDay is the first
// cell. Events are held by pointer, as in the week view.
void TduxMonthView::SetMonth(const QDate& aMonth, const QDate& aFirstDay, const std::vector<TduxViewEvent>* aEvents,
                             const QDate& aToday) {
  FMonth = aMonth;
  FFirstDay = aFirstDay;
  FEvents = aEvents;
  FToday = aToday;
  Relayout();
  update();
}

// Six rows of seven cells counted from FFirstDay: index 9 is row 1, column 2. Heights round from
// the same fraction, so rows share edges.
QRect TduxMonthView::CellRect(const QDate& aDay) const {
  const int index = static_cast<int>(FFirstDay.daysTo(aDay));
  const int row = index / 7, col = index % 7;
  const double w = width() / 7.0, h = (height() - kMonthHeader) / 6.0;
  const int x0 = static_cast<int>(std::lround(col * w)), x1 = static_cast<int>(std::lround((col + 1) * w));
  const int y0 = kMonthHeader + static_cast<int>(std::lround(row * h));
  const int y1 = kMonthHeader + static_cast<int>(std::lround((row + 1) * h));
  return {x0, y0, x1 - x0, y1 - y0};
}

// For each of the 42 cells: the day's events, as many chips as fit, and a "+N more" line in the
// last slot when they do not all fit. Accessible item indexes take chips first and then the more
// lines.
void TduxMonthView::Relayout() {
  DropAccessibleItems();
  FChips.clear();
  FMore.clear();
  if (!FEvents || !FFirstDay.isValid()) return;
  const std::vector<TduxViewEvent>& events = *FEvents;
  for (int index = 0; index < 42; ++index) {
    const QDate day = FFirstDay.addDays(index);
    const TduxWallMinutes d0 = DayStart(day);
    std::vector<std::size_t> ofDay;
    for (std::size_t i = 0; i < events.size(); ++i)
      if (OnDay(events[i], d0)) ofDay.push_back(i);
    // The day's all-day events first, then the timed ones by start.
    std::stable_sort(ofDay.begin(), ofDay.end(), [&](std::size_t a, std::size_t b) {
      const bool allA = InAllDayRow(events[a]), allB = InAllDayRow(events[b]);
      if (allA != allB) return allA;
      return events[a].Start < events[b].Start;
    });
    const QRect cell = CellRect(day);
    // How many chips fit below the day number; 0 when the cell is too short.
    const int room = std::max(0, (cell.height() - kDayLine - 2) / kChip);
    const int count = static_cast<int>(ofDay.size());
    // With room for 3 and 5 events: 2 chips and "+3 more". With room for 3 and 3 events: 3 chips
    // and no more line. With no room the more line still gets placed.
    const int chips = count <= room ? count : std::max(0, room - 1);
    for (int i = 0; i < chips; ++i) {
      const TduxViewEvent& e = events[ofDay[static_cast<std::size_t>(i)]];
      const QString text = InAllDayRow(e) ? Summary(e) : HourText(e.Start) + " " + Summary(e);
      FChips.push_back({ofDay[static_cast<std::size_t>(i)],
                        QRect(cell.left() + 2, cell.top() + kDayLine + i * kChip, cell.width() - 4, kChip - 1), text});
    }
    if (chips < count)
      FMore.push_back({day, count - chips,
                       QRect(cell.left() + 2, cell.top() + kDayLine + chips * kChip, cell.width() - 4, kChip - 1)});
  }
}

// Indexes below the chip count are chips; the rest count into FMore.
QString TduxMonthView::AccessibleItemName(int aIndex) const {
  const auto index = static_cast<std::size_t>(aIndex);
  if (index < FChips.size()) return EventName((*FEvents)[FChips[index].Event]);
  const TMore& more = FMore[index - FChips.size()];
  return QString("%1 more events on %2").arg(more.Count).arg(DayName(more.Day));
}

QRect TduxMonthView::AccessibleItemRect(int aIndex) const {
  const auto index = static_cast<std::size_t>(aIndex);
  return index < FChips.size() ? FChips[index].Rect : FMore[index - FChips.size()].Rect;
}

void TduxMonthView::resizeEvent(QResizeEvent* aEvent) {
  QWidget::resizeEvent(aEvent);
  Relayout();
}

void TduxMonthView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QPalette& pal = palette();
  p.fillRect(rect(), pal.color(QPalette::Base));
  if (!FFirstDay.isValid()) return;
  const QLocale locale;
  const QColor line = pal.color(QPalette::Mid);
  const QColor text = pal.color(QPalette::Text);
  const QColor dim = pal.color(QPalette::Disabled, QPalette::Text);
  QColor otherMonth = pal.color(QPalette::AlternateBase);
  // The first row's days give the weekday names over the columns.
  for (int col = 0; col < 7; ++col) {
    const QDate day = FFirstDay.addDays(col);
    const QRect cell = CellRect(day);
    p.setPen(text);
    p.drawText(QRect(cell.left(), 0, cell.width(), kMonthHeader), Qt::AlignCenter,
               locale.dayName(day.dayOfWeek(), QLocale::ShortFormat));
  }
  for (int index = 0; index < 42; ++index) {
    const QDate day = FFirstDay.addDays(index);
    const QRect cell = CellRect(day);
    // Both month and year must match for a day to count as in the month.
    const bool inMonth = day.month() == FMonth.month() && day.year() == FMonth.year();
    if (!inMonth) p.fillRect(cell, otherMonth);
    p.setPen(line);
    p.setBrush(Qt::NoBrush);
    p.drawRect(cell.adjusted(0, 0, -1, -1));
    const QRect number(cell.left() + 2, cell.top() + 1, 24, kDayLine - 2);
    // Today's number is drawn in a filled highlight circle.
    if (day == FToday) {
      p.setPen(Qt::NoPen);
      p.setBrush(pal.color(QPalette::Highlight));
      p.drawEllipse(number.adjusted(2, 0, -2, 0));
      p.setPen(pal.color(QPalette::HighlightedText));
    } else {
      p.setPen(inMonth ? text : dim);
    }
    p.drawText(number, Qt::AlignCenter, QString::number(day.day()));
  }
  p.setBrush(Qt::NoBrush);
  for (const TChip& c : FChips) {
    const TduxViewEvent& e = (*FEvents)[c.Event];
    // A timed chip's text is dimmed when its event's start month differs from the month shown.
    const bool inMonth = WallDate(e.Start).month() == FMonth.month();
    // All-day chips are filled bars; timed ones show a coloured dot before the text.
    if (InAllDayRow(e)) {
      p.setPen(Qt::NoPen);
      p.setBrush(e.Background);
      p.drawRoundedRect(c.Rect, 3, 3);
      p.setBrush(Qt::NoBrush);
      p.setPen(ReadableText(e.Background, e.Foreground));
      p.drawText(c.Rect.adjusted(4, 0, -2, 0), Qt::AlignLeft | Qt::AlignVCenter,
                 QFontMetrics(font()).elidedText(c.Text, Qt::ElideRight, c.Rect.width() - 6));
    } else {
      p.setPen(Qt::NoPen);
      p.setBrush(e.Background);
      p.drawEllipse(QRect(c.Rect.left() + 2, c.Rect.center().y() - 3, 7, 7));
      p.setBrush(Qt::NoBrush);
      p.setPen(inMonth ? text : dim);
      p.drawText(c.Rect.adjusted(12, 0, -2, 0), Qt::AlignLeft | Qt::AlignVCenter,
                 QFontMetrics(font()).elidedText(c.Text, Qt::ElideRight, c.Rect.width() - 14));
    }
  }
  for (const TMore& m : FMore) {
    p.setPen(pal.color(QPalette::Link));
    p.drawText(m.Rect.adjusted(4, 0, -2, 0), Qt::AlignLeft | Qt::AlignVCenter, QString("+%1 more").arg(m.Count));
  }
}

// A single click on "+N more" is enough; the page then switches to the week of that day.
void TduxMonthView::mousePressEvent(QMouseEvent* aEvent) {
  const QPoint at = aEvent->position().toPoint();
  for (const TMore& m : FMore)
    if (m.Rect.contains(at)) {
      if (OnMore) OnMore(m.Day);
      return;
    }
  QWidget::mousePressEvent(aEvent);
}

// A double click opens a chip's event, is ignored on a more line, and on the empty part of a cell
// asks for an all-day event that day.
void TduxMonthView::mouseDoubleClickEvent(QMouseEvent* aEvent) {
  const QPoint at = aEvent->position().toPoint();
  for (const TChip& c : FChips)
    if (c.Rect.contains(at)) {
      if (OnOpen) OnOpen(c.Event);
      return;
    }
  for (const TMore& m : FMore)
    if (m.Rect.contains(at)) return;
  if (!FFirstDay.isValid() || at.y() < kMonthHeader) return;
  for (int index = 0; index < 42; ++index)
    if (CellRect(FFirstDay.addDays(index)).contains(at)) {
      if (OnCreate) OnCreate(FFirstDay.addDays(index));
      return;
    }
}

// ---- the page -------------------------------------------------------------------------------------------

TduxCalendarPage::TduxCalendarPage(TduxAppSettings& aSettings, QWidget* aParent)
    : QWidget(aParent), FSettings(aSettings) {
  setObjectName("tabCalendarViews");
  // Clock supplies "now" for the views and Today; NowHere falls back to the system clock when it
  // is unset.
  Clock = [] { return QDateTime::currentDateTime(); };
  FDate = QDate::currentDate();

  // TabFocus keeps clicks on the buttons from taking the focus away from the views, so the keys
  // keep working. The tip doubles as the accessible name, which matters for the arrow-glyph
  // buttons.
  auto button = [this](const char* aName, const QString& aCaption, const QString& aTip = {}) {
    auto* b = new QPushButton(aCaption, this);
    b->setObjectName(aName);
    b->setFocusPolicy(Qt::TabFocus);
    if (!aTip.isEmpty()) {
      b->setToolTip(aTip);
      b->setAccessibleName(aTip);
    }
    return b;
  };
  QPushButton* refresh = button("btnViewsRefresh", "Refresh");
  QPushButton* today = button("btnViewsToday", "Today", "Today (T)");
  QPushButton* previous = button("btnViewsPrevious", QString::fromUtf8("\u2039"), "Previous (Left, Page Up)");
  QPushButton* next = button("btnViewsNext", QString::fromUtf8("\u203a"), "Next (Right, Page Down)");
  FPicker = new QDateEdit(FDate, this);
  FPicker->setObjectName("dateViews");
  FPicker->setCalendarPopup(true);
  FPicker->setAccessibleName("Date shown");
  FTitle = new QLabel(this);
  FTitle->setObjectName("lblViewsTitle");
  QFont big = FTitle->font();
  big.setPointSizeF(big.pointSizeF() * 1.3);
  big.setBold(true);
  FTitle->setFont(big);
  // The ids 0, 1 and 2 given below must follow TView's order: ShowView casts a clicked id to
  // TView, and Show checks button(FView).
  FViewButtons = new QButtonGroup(this);
  FViewButtons->setExclusive(true);
  auto* toolbar = new QHBoxLayout();
  for (QWidget* w : std::initializer_list<QWidget*>{refresh, today, previous, next, FPicker, FTitle})
    toolbar->addWidget(w);
  toolbar->addStretch();
  int id = 0;
  for (const auto& [name, caption, tip] : {std::tuple{"btnViewWeek", "Week", "Week (1)"},
                                           std::tuple{"btnViewMonth", "Month", "Month (2)"},
                                           std::tuple{"btnViewAgenda", "Agenda", "Agenda (3)"}}) {
    QPushButton* b = button(name, caption, tip);
    b->setCheckable(true);
    FViewButtons->addButton(b, id++);
    toolbar->addWidget(b);
  }
  FViewButtons->button(0)->setChecked(true);

  FCalendarList = new QListWidget(this);
  FCalendarList->setObjectName("listViewCalendars");
  FCalendarList->setAccessibleName("Calendars shown");
  FCalendarList->setMaximumWidth(200);

  FStack = new QStackedWidget(this);
  // Created without a parent; setWidget hands it to the scroll area.
  FWeek = new TduxWeekView();
  // Resizable so the week view follows the viewport's width; its minimum height makes it scroll
  // vertically.
  FWeekScroll = new QScrollArea(FStack);
  FWeekScroll->setObjectName("scrollWeek");
  FWeekScroll->setWidgetResizable(true);
  FWeekScroll->setWidget(FWeek);
  FMonth = new TduxMonthView(FStack);
  FAgenda = new QTreeWidget(FStack);
  FAgenda->setObjectName("viewAgenda");
  FAgenda->setAccessibleName("Agenda");
  FAgenda->setHeaderHidden(true);
  FAgenda->setRootIsDecorated(false);
  FAgenda->setItemsExpandable(false);
  FAgenda->setColumnCount(1);
  FStack->addWidget(FWeekScroll);
  FStack->addWidget(FMonth);
  FStack->addWidget(FAgenda);

  auto* body = new QHBoxLayout();
  body->addWidget(FCalendarList);
  body->addWidget(FStack, 1);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(toolbar);
  layout->addLayout(body, 1);

  connect(refresh, &QPushButton::clicked, this, [this] {
    if (Refresh) Refresh();
  });
  connect(today, &QPushButton::clicked, this, [this] { GoToday(); });
  connect(previous, &QPushButton::clicked, this, [this] { GoPrevious(); });
  connect(next, &QPushButton::clicked, this, [this] { GoNext(); });
  // FFilling marks the page's own setDate calls in Show and SetDate, which must not come back in
  // as a new date.
  connect(FPicker, &QDateEdit::dateChanged, this, [this](const QDate& aDate) {
    if (!FFilling) SetDate(aDate);
  });
  connect(FViewButtons, &QButtonGroup::idClicked, this, [this](int aId) { ShowView(static_cast<TView>(aId)); });
  // itemChanged also fires for the checks set while ReloadCalendars fills the list, hence
  // FFilling. A user's toggle is saved in the settings and the events are read again.
  connect(FCalendarList, &QListWidget::itemChanged, this, [this](QListWidgetItem* aItem) {
    if (FFilling) return;
    const std::string id = FromQ(aItem->data(Qt::UserRole).toString());
    FSettings.WriteShownCalendar(id, aItem->checkState() == Qt::Checked);
    ReloadEvents();
  });

  // The index is into FEvents and is checked before use.
  FWeek->OnOpen = [this](std::size_t aEvent) {
    if (OpenEvent && aEvent < FEvents.size()) OpenEvent(FEvents[aEvent].CalendarId, FEvents[aEvent].Id);
  };
  FMonth->OnOpen = FWeek->OnOpen;
  FWeek->OnCreate = [this](const QDate& aDay, int aMinute) { CreateAt(aDay, aMinute); };
  FMonth->OnCreate = [this](const QDate& aDay) { CreateAt(aDay, -1); };
  // The week view shows the week containing the clicked day; ShowView reads events again for that
  // range.
  FMonth->OnMore = [this](const QDate& aDay) {
    FDate = aDay;
    ShowView(TView::vWeek);
  };
  // Day headings and the placeholder line carry no index, so they do nothing.
  connect(FAgenda, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* aItem) {
    const QVariant index = aItem->data(0, Qt::UserRole);
    if (!index.isValid()) return;
    const auto e = static_cast<std::size_t>(index.toULongLong());
    if (OpenEvent && e < FEvents.size()) OpenEvent(FEvents[e].CalendarId, FEvents[e].Id);
  });

  // The page's keys come first wherever the focus is within the views (a scroll area would take the arrows
  // and Page Up/Down for itself).
  for (QWidget* w : std::initializer_list<QWidget*>{FWeek, FWeekScroll, FMonth, FAgenda, FCalendarList})
    w->installEventFilter(this);
  // Shows the current date in the week view, with no store yet and so no events.
  Show();
}

TduxCalendarPage::~TduxCalendarPage() {
  // The views go after the events they point at.
  FWeek->SetWeek({}, nullptr, {});
  FMonth->SetMonth({}, {}, nullptr, {});
}

// A null store is allowed: the page then lists no calendars and shows no events.
void TduxCalendarPage::SetStore(TduxGoogleCalendarStore* aStore) {
  FStore = aStore;
  Reload();
}

// Only the first successful reply is taken. A reply that fails to parse leaves the table unloaded,
// so a later one can still fill it.
void TduxCalendarPage::SetEventColours(const std::string& aReply) {
  if (FColours.Loaded() || !FColours.Read(aReply)) return;
  ReloadEvents();
}

// Calendars come first: ReloadEvents reads FCalendars and the list's checks.
void TduxCalendarPage::Reload() {
  ReloadCalendars();
  ReloadEvents();
}

void TduxCalendarPage::ReloadCalendars() {
  FCalendars.clear();
  if (FStore) {
    for (const TduxGoogleCalendarStoredCalendar& c : FStore->Calendars()) {
      // Calendars hidden in the store are neither listed nor drawn.
      if (c.Hidden) continue;
      const json entry = json::parse(c.JSON, nullptr, false);
      TCalendar calendar;
      calendar.Id = c.Id;
      // A non-empty summary override wins over the calendar's own summary.
      calendar.Summary = !c.SummaryOverride.empty() ? c.SummaryOverride : c.Summary;
      calendar.AccessRole = c.AccessRole;
      calendar.Primary = c.Primary;
      // Colours come from the calendar's stored JSON; unparsable JSON or a missing member gives
      // the default blue and black.
      calendar.Background = entry.is_object() ? Colour(entry, "backgroundColor", kDefaultBackground) : kDefaultBackground;
      calendar.Foreground = entry.is_object() ? Colour(entry, "foregroundColor", kDefaultForeground) : kDefaultForeground;
      FCalendars.push_back(calendar);
    }
  }
  // The choice saved in the settings wins. A calendar without one is shown when its stored JSON
  // says "selected": true, and is hidden otherwise.
  const std::map<std::string, bool> kept = FSettings.ReadShownCalendars();
  // Set while filling so each setCheckState below neither writes the settings nor reloads the
  // events.
  FFilling = true;
  FCalendarList->clear();
  for (const TCalendar& c : FCalendars) {
    auto* item = new QListWidgetItem(ToQ(c.Summary), FCalendarList);
    item->setData(Qt::UserRole, ToQ(c.Id));
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
    QPixmap swatch(12, 12);
    swatch.fill(c.Background);
    item->setIcon(QIcon(swatch));
    bool shown = false;
    if (const auto it = kept.find(c.Id); it != kept.end()) {
      shown = it->second;
    } else if (FStore) {
      const std::optional<TduxGoogleCalendarStoredCalendar> stored = FStore->Calendar(c.Id);
      const json entry = stored ? json::parse(stored->JSON, nullptr, false) : json();
      shown = entry.is_object() && entry.value("selected", false);
    }
    item->setCheckState(shown ? Qt::Checked : Qt::Unchecked);
  }
  FFilling = false;
}

// Ids of the checked calendars in list order.
std::vector<std::string> TduxCalendarPage::ShownCalendars() const {
  std::vector<std::string> ids;
  for (int i = 0; i < FCalendarList->count(); ++i)
    if (FCalendarList->item(i)->checkState() == Qt::Checked)
      ids.push_back(FromQ(FCalendarList->item(i)->data(Qt::UserRole).toString()));
  return ids;
}

// With FFilling off, each setCheckState fires itemChanged, which saves the setting and reloads the
// events. An id not in the list changes nothing.
void TduxCalendarPage::SetCalendarShown(const std::string& aCalendarId, bool aShown) {
  for (int i = 0; i < FCalendarList->count(); ++i)
    if (FromQ(FCalendarList->item(i)->data(Qt::UserRole).toString()) == aCalendarId)
      FCalendarList->item(i)->setCheckState(aShown ? Qt::Checked : Qt::Unchecked);
}

// The primary calendar when it is shown, else the first shown one the account may write to (owner
// or writer), in FCalendars order. Empty when there is none, and CreateAt then does nothing.
std::string TduxCalendarPage::CalendarForNewEvents() const {
  const std::vector<std::string> shown = ShownCalendars();
  const TCalendar* writable = nullptr;
  for (const TCalendar& c : FCalendars) {
    if (std::find(shown.begin(), shown.end(), c.Id) == shown.end()) continue;
    if (c.Primary) return c.Id;
    if (!writable && (c.AccessRole == "owner" || c.AccessRole == "writer")) writable = &c;
  }
  return writable ? writable->Id : std::string();
}

// Week: the week holding FDate. Month: the week holding the month's first day, the month grid's
// first cell. Agenda: FDate itself.
QDate TduxCalendarPage::RangeFirst() const {
  const Qt::DayOfWeek first = QLocale().firstDayOfWeek();
  switch (FView) {
    case TView::vWeek: return WeekStart(FDate, first);
    case TView::vMonth: return WeekStart(QDate(FDate.year(), FDate.month(), 1), first);
    case TView::vAgenda: break;
  }
  return FDate;
}

// 42 days: the month grid's six weeks.
int TduxCalendarPage::RangeDays() const {
  switch (FView) {
    case TView::vWeek: return 7;
    case TView::vMonth: return 42;
    case TView::vAgenda: break;
  }
  return kAgendaDays;
}

QDateTime TduxCalendarPage::NowHere() const { return Clock ? Clock() : QDateTime::currentDateTime(); }

// Rebuilds FEvents from the occurrences of each shown calendar within [RangeFirst, RangeFirst +
// RangeDays), then shows them.
void TduxCalendarPage::ReloadEvents() {
  FEvents.clear();
  if (FStore) {
    const QDate first = RangeFirst();
    // The range as TDateTime for the store, and as wall minutes to check each occurrence.
    const TDateTime from = FromQDate(first), to = FromQDate(first.addDays(RangeDays()));
    const TduxWallMinutes w0 = WallMinutesOf(first), w1 = WallMinutesOf(first.addDays(RangeDays()));
    const std::vector<std::string> shown = ShownCalendars();
    for (const TCalendar& c : FCalendars) {
      if (std::find(shown.begin(), shown.end(), c.Id) == shown.end()) continue;
      for (const TduxGoogleCalendarOccurrence& o : ExpandOccurrences(*FStore, c.Id, from, to)) {
        TduxViewEvent e;
        e.AllDay = o.AllDay;
        // All-day occurrences turn straight into minutes with no zone shift; timed ones are
        // converted to the local wall clock.
        e.Start = o.AllDay ? FloorDiv(o.StartMs, 60000) : WallMinutesOfInstant(o.StartMs);
        e.End = o.AllDay ? FloorDiv(o.EndMs, 60000) : WallMinutesOfInstant(o.EndMs);
        // Keeps only occurrences touching the range, by the same rule OnDay uses for a single day.
        if (e.End <= e.Start ? !(e.Start >= w0 && e.Start < w1) : !(e.Start < w1 && e.End > w0)) continue;
        e.CalendarId = o.CalendarId;
        e.Id = o.Id;
        const json event = json::parse(o.JSON, nullptr, false);
        e.Summary = event.is_object() && event.contains("summary") && event["summary"].is_string()
                        ? event["summary"].get<std::string>()
                        : std::string();
        // Every view then has some text to show and to name for accessibility.
        if (e.Summary.empty()) e.Summary = "(No title)";
        e.Background = c.Background;
        e.Foreground = c.Foreground;
        // An event's own colour id overrides the calendar's colours when the loaded colour table
        // knows it. Before SetEventColours succeeds, events keep their calendar's colours.
        if (event.is_object() && event.contains("colorId") && event["colorId"].is_string())
          if (const auto colour = FColours.Event(event["colorId"].get<std::string>())) {
            e.Background = colour->first;
            e.Foreground = colour->second;
          }
        FEvents.push_back(std::move(e));
      }
    }
    // Stable, so events with equal starts keep their calendar order.
    std::stable_sort(FEvents.begin(), FEvents.end(),
                     [](const TduxViewEvent& a, const TduxViewEvent& b) { return a.Start < b.Start; });
  }
  Show();
}

void TduxCalendarPage::Show() {
  const QLocale locale;
  const QDate first = RangeFirst();
  // Guarded so the picker's dateChanged does not call SetDate back.
  FFilling = true;
  FPicker->setDate(FDate);
  FFilling = false;
  // Keeps the view buttons in step when the view changes by key or by "+N more".
  FViewButtons->button(static_cast<int>(FView))->setChecked(true);
  const QDateTime now = NowHere();
  switch (FView) {
    case TView::vWeek: {
      const QDate last = first.addDays(6);
      FTitle->setText(locale.toString(first, "d MMM") + QString::fromUtf8(" \u2013 ") +
                      locale.toString(last, "d MMM yyyy"));
      FStack->setCurrentWidget(FWeekScroll);
      // Scrolls only the first time a week is shown, while the week view holds no date yet, so
      // later moves keep the user's scroll position.
      const bool scroll = FWeek->FirstDay() != first && !FWeek->FirstDay().isValid();
      FWeek->SetWeek(first, &FEvents, now);
      // The working day in sight at first.
      if (scroll) FWeekScroll->verticalScrollBar()->setValue(FWeek->PointOf(first, 8 * 60).y() - 40);
      break;
    }
    case TView::vMonth:
      FTitle->setText(locale.toString(QDate(FDate.year(), FDate.month(), 1), "MMMM yyyy"));
      FStack->setCurrentWidget(FMonth);
      // The month's first day, the grid's first cell and today's date.
      FMonth->SetMonth(QDate(FDate.year(), FDate.month(), 1), first, &FEvents, now.date());
      break;
    case TView::vAgenda: {
      FTitle->setText(locale.toString(first, "d MMM") + QString::fromUtf8(" \u2013 ") +
                      locale.toString(first.addDays(kAgendaDays - 1), "d MMM yyyy"));
      FStack->setCurrentWidget(FAgenda);
      FAgenda->clear();
      // One bold heading per day that has events. An event spanning several days is listed under
      // each of them.
      for (int d = 0; d < kAgendaDays; ++d) {
        const QDate day = first.addDays(d);
        const TduxWallMinutes d0 = WallMinutesOf(day);
        QTreeWidgetItem* heading = nullptr;
        for (std::size_t i = 0; i < FEvents.size(); ++i) {
          const TduxViewEvent& e = FEvents[i];
          if (!OnDay(e, d0)) continue;
          if (!heading) {
            heading = new QTreeWidgetItem(FAgenda, {locale.toString(day, "dddd d MMMM yyyy")});
            QFont f = FAgenda->font();
            f.setBold(true);
            heading->setFont(0, f);
            heading->setFlags(Qt::ItemIsEnabled);
            if (day == now.date()) heading->setForeground(0, FAgenda->palette().color(QPalette::Highlight));
          }
          const QString when = InAllDayRow(e) ? QString("All day")
                                              : HourText(e.Start) + QString::fromUtf8(" \u2013 ") + HourText(e.End);
          auto* item = new QTreeWidgetItem(heading, {when + "   " + Summary(e)});
          // The FEvents index, read back by the double-click handler.
          item->setData(0, Qt::UserRole, QVariant::fromValue<qulonglong>(i));
          QPixmap swatch(10, 10);
          swatch.fill(e.Background);
          item->setIcon(0, QIcon(swatch));
        }
      }
      FAgenda->expandAll();
      // Placeholder line without an index, so double-clicking it does nothing.
      if (FAgenda->topLevelItemCount() == 0)
        new QTreeWidgetItem(FAgenda, {FStore ? "No events" : "Refresh to load the calendar"});
      break;
    }
  }
}

// The range depends on the view, so the events are read again before the view is shown.
void TduxCalendarPage::ShowView(TView aView) {
  FView = aView;
  ReloadEvents();
  FStack->currentWidget()->setFocus();
  // For the week the stack's current widget is the scroll area; the focus goes on to the week view
  // inside it.
  if (FStack->currentWidget() == FWeekScroll) FWeek->setFocus();
}

// Invalid dates are ignored.
void TduxCalendarPage::SetDate(const QDate& aDate) {
  if (!aDate.isValid()) return;
  const QDate before = RangeFirst();
  const int beforeMonth = FDate.month();
  FDate = aDate;
  // Within the range shown, nothing needs reading again.
  if (RangeFirst() == before && (FView != TView::vMonth || FDate.month() == beforeMonth)) {
    FFilling = true;
    FPicker->setDate(FDate);
    FFilling = false;
    return;
  }
  ReloadEvents();
}

void TduxCalendarPage::GoToday() { SetDate(NowHere().date()); }

// addMonths clamps the day to the new month's length, so 31 January moves to the end of February.
void TduxCalendarPage::GoNext() {
  switch (FView) {
    case TView::vWeek: SetDate(FDate.addDays(7)); break;
    case TView::vMonth: SetDate(FDate.addMonths(1)); break;
    case TView::vAgenda: SetDate(FDate.addDays(kAgendaDays)); break;
  }
}

void TduxCalendarPage::GoPrevious() {
  switch (FView) {
    case TView::vWeek: SetDate(FDate.addDays(-7)); break;
    case TView::vMonth: SetDate(FDate.addMonths(-1)); break;
    case TView::vAgenda: SetDate(FDate.addDays(-kAgendaDays)); break;
  }
}

// Without a calendar for new events or without the CreateEvent hook, nothing happens.
void TduxCalendarPage::CreateAt(const QDate& aDay, int aMinute) {
  const std::string calendar = CalendarForNewEvents();
  if (calendar.empty() || !CreateEvent) return;
  const TDateTime day = FromQDate(aDay);
  // A negative minute asks for an all-day event covering that one day.
  if (aMinute < 0) {
    CreateEvent(calendar, day, day + 1, true);
    return;
  }
  // TDateTime counts days, so minutes become a fraction: 570 adds 570/1440, about 0.396, which is
  // 09:30. New timed events last one hour.
  const TDateTime start = day + aMinute / static_cast<double>(kMinutesPerDay);
  CreateEvent(calendar, start, start + 1.0 / 24, false);
}

bool TduxCalendarPage::HandleKey(QKeyEvent* aEvent) {
  // Any modifier beyond Shift or the keypad leaves the key to the focused widget, e.g. Ctrl+Left.
  if (aEvent->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier)) return false;
  switch (aEvent->key()) {
    case Qt::Key_T: GoToday(); return true;
    case Qt::Key_Left:
    case Qt::Key_PageUp: GoPrevious(); return true;
    case Qt::Key_Right:
    case Qt::Key_PageDown: GoNext(); return true;
    case Qt::Key_1: ShowView(TView::vWeek); return true;
    case Qt::Key_2: ShowView(TView::vMonth); return true;
    case Qt::Key_3: ShowView(TView::vAgenda); return true;
    default: return false;
  }
}

// Keys the page does not use go on to QWidget.
void TduxCalendarPage::keyPressEvent(QKeyEvent* aEvent) {
  if (!HandleKey(aEvent)) QWidget::keyPressEvent(aEvent);
}

// Handled keys are consumed here, before the filtered widget sees them; all other events pass on.
bool TduxCalendarPage::eventFilter(QObject* aObject, QEvent* aEvent) {
  if (aEvent->type() == QEvent::KeyPress && HandleKey(static_cast<QKeyEvent*>(aEvent))) return true;
  return QWidget::eventFilter(aObject, aEvent);
}
