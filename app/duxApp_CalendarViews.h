#pragma once
// The "Calendar" page: week, month and agenda views drawn from the calendar kept on disk, so that moving
// between weeks asks the service nothing. The page reads the store it is given (the window owns it and syncs
// it); what the user does with an event (open it, create one in an empty slot) goes out through hooks.
//
// The week and month views paint their events themselves (a month of a large calendar is hundreds of
// events; a widget each would not switch within a frame) and tell assistive technology about each event
// through accessible children of their own.

#include <QColor>
#include <QDate>
#include <QDateTime>
#include <QRect>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "duxBase_Helpers.h"

class QAccessibleInterface;
class QButtonGroup;
class QDateEdit;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QScrollArea;
class QStackedWidget;
class QTreeWidget;
class TduxAppSettings;
class TduxGoogleCalendarStore;

// Local wall-clock minutes since 1970-01-01 00:00: an instant as the clock here shows it, or an all-day
// event's date as it is (a date has no zone).
using TduxWallMinutes = int64_t;
inline constexpr int kMinutesPerDay = 1440;
QDate WallDate(TduxWallMinutes aMinutes);
TduxWallMinutes WallMinutesOf(const QDate& aDate);
// The instant (Unix milliseconds) on the local clock.
TduxWallMinutes WallMinutesOfInstant(int64_t aUnixMs);

// One occurrence as the views draw it.
struct TduxViewEvent {
  std::string CalendarId, Id, Summary;
  bool AllDay = false;
  TduxWallMinutes Start = 0, End = 0;  // an all-day event's dates run from midnight to midnight
  QColor Background, Foreground;
};

// A timed event's part within one day of the week view, placed among the parts of that day that overlap it.
struct TduxDayPart {
  std::size_t Event = 0;  // index into the events shown
  int Start = 0, End = 0;  // minutes of the day, 0..1440
  // Parts that overlap one another (directly or through others) share the day's width: Columns is how many
  // of them run at once at most, Column the first one free when this part starts.
  int Column = 0, Columns = 1;
};

// A part shorter than this still takes this much room, so that it can be read and clicked.
inline constexpr int kMinPartMinutes = 20;
// Places overlapping parts side by side (see TduxDayPart); the order of aParts is kept.
void LayOutOverlaps(std::vector<TduxDayPart>& aParts);
// The timed events' parts on aDay, laid out.
std::vector<TduxDayPart> DayParts(const std::vector<TduxViewEvent>& aEvents, const QDate& aDay);

// The first day of the week holding aDate, the week starting on aFirstDay.
QDate WeekStart(const QDate& aDate, Qt::DayOfWeek aFirstDay);

// The WCAG contrast ratio of two colours (1..21).
double ContrastRatio(const QColor& aA, const QColor& aB);
// Text for a block of aBackground: aPreferred when it is readable there (a ratio of 4.5 at least), else black
// or white, whichever contrasts more.
QColor ReadableText(const QColor& aBackground, const QColor& aPreferred = {});

// The event colours of colors.get ("event": colorId -> background, foreground), read once and kept.
class TduxEventColours {
public:
  // False (and nothing kept) when aReply is not a colour table.
  bool Read(const std::string& aReply);
  bool Loaded() const { return FLoaded; }
  std::optional<std::pair<QColor, QColor>> Event(const std::string& aColorId) const;

private:
  bool FLoaded = false;
  std::map<std::string, std::pair<QColor, QColor>> FEvent;
};

// An event of a view that assistive technology can name and point at.
class TduxAccessibleItems {
public:
  virtual ~TduxAccessibleItems();
  virtual int AccessibleItemCount() const = 0;
  virtual QString AccessibleItemName(int aIndex) const = 0;
  virtual QRect AccessibleItemRect(int aIndex) const = 0;
  // The interface of each item, made when first asked for and dropped when the items change.
  QAccessibleInterface* AccessibleItem(QWidget* aView, int aIndex);

protected:
  void DropAccessibleItems();

private:
  std::vector<unsigned> FIds;
};

// Seven day columns with the hours down the side and an all-day row on top.
class TduxWeekView : public QWidget, public TduxAccessibleItems {
public:
  explicit TduxWeekView(QWidget* aParent = nullptr);
  ~TduxWeekView() override;

  struct TBlock {
    std::size_t Event = 0;
    QRect Rect;
  };
  // aEvents must stay until the next call. aNow: the local time now (the line across today).
  void SetWeek(const QDate& aFirstDay, const std::vector<TduxViewEvent>* aEvents, const QDateTime& aNow);
  QDate FirstDay() const { return FFirstDay; }
  const std::vector<TBlock>& Blocks() const { return FBlocks; }
  // Where a day's minute lies on the view (the all-day row when aMinute is negative).
  QPoint PointOf(const QDate& aDay, int aMinute) const;

  // A double-click on an event, and on an empty slot (its day, its minute rounded down to the half hour,
  // or -1 in the all-day row).
  std::function<void(std::size_t aEvent)> OnOpen;
  std::function<void(const QDate& aDay, int aMinute)> OnCreate;

  int AccessibleItemCount() const override { return static_cast<int>(FBlocks.size()); }
  QString AccessibleItemName(int aIndex) const override;
  QRect AccessibleItemRect(int aIndex) const override { return FBlocks[static_cast<std::size_t>(aIndex)].Rect; }

protected:
  void paintEvent(QPaintEvent* aEvent) override;
  void resizeEvent(QResizeEvent* aEvent) override;
  void mouseDoubleClickEvent(QMouseEvent* aEvent) override;

private:
  void Relayout();
  double HourHeight() const;
  int Top() const;
  QRect DayColumn(int aDay) const;

  QDate FFirstDay;
  const std::vector<TduxViewEvent>* FEvents = nullptr;
  QDateTime FNow;
  int FAllDayLanes = 0;
  std::vector<TBlock> FBlocks;
};

// Six weeks of day cells with the events of each as chips.
class TduxMonthView : public QWidget, public TduxAccessibleItems {
public:
  explicit TduxMonthView(QWidget* aParent = nullptr);
  ~TduxMonthView() override;

  struct TChip {
    std::size_t Event = 0;
    QRect Rect;
    QString Text;  // "09:00 Summary"; an all-day event's summary alone
  };
  struct TMore {
    QDate Day;
    int Count = 0;  // the events of the day without a chip
    QRect Rect;
  };
  void SetMonth(const QDate& aMonth, const QDate& aFirstDay, const std::vector<TduxViewEvent>* aEvents,
                const QDate& aToday);
  QDate Month() const { return FMonth; }
  QDate FirstDay() const { return FFirstDay; }
  const std::vector<TChip>& Chips() const { return FChips; }
  const std::vector<TMore>& More() const { return FMore; }
  QRect CellRect(const QDate& aDay) const;

  std::function<void(std::size_t aEvent)> OnOpen;
  std::function<void(const QDate& aDay)> OnCreate;
  // "+N more": the day's week is shown.
  std::function<void(const QDate& aDay)> OnMore;

  int AccessibleItemCount() const override { return static_cast<int>(FChips.size() + FMore.size()); }
  QString AccessibleItemName(int aIndex) const override;
  QRect AccessibleItemRect(int aIndex) const override;

protected:
  void paintEvent(QPaintEvent* aEvent) override;
  void resizeEvent(QResizeEvent* aEvent) override;
  void mouseDoubleClickEvent(QMouseEvent* aEvent) override;
  void mousePressEvent(QMouseEvent* aEvent) override;

private:
  void Relayout();

  QDate FMonth, FFirstDay, FToday;
  const std::vector<TduxViewEvent>* FEvents = nullptr;
  std::vector<TChip> FChips;
  std::vector<TMore> FMore;
};

class TduxCalendarPage : public QWidget {
public:
  enum class TView : unsigned char { vWeek, vMonth, vAgenda };
  // The agenda shows this many days from the date on.
  static constexpr int kAgendaDays = 28;

  // aSettings keeps the check boxes of the calendars; it must outlive the page.
  explicit TduxCalendarPage(TduxAppSettings& aSettings, QWidget* aParent = nullptr);
  ~TduxCalendarPage() override;

  // The store to draw from (not owned; null shows nothing). Calls Reload.
  void SetStore(TduxGoogleCalendarStore* aStore);
  TduxGoogleCalendarStore* Store() const { return FStore; }
  // A colors.get reply; kept from the first one that reads, later ones are ignored.
  void SetEventColours(const std::string& aReply);
  bool HasEventColours() const { return FColours.Loaded(); }
  // The calendars and the events of the range shown, read from the store again (after a sync).
  void Reload();

  void ShowView(TView aView);
  TView View() const { return FView; }
  // The date the views are about: its week, its month, the agenda from it on.
  void SetDate(const QDate& aDate);
  QDate Date() const { return FDate; }
  void GoToday();
  // A week, a month, or the agenda's days.
  void GoNext();
  void GoPrevious();

  // The calendars shown (checked).
  std::vector<std::string> ShownCalendars() const;
  void SetCalendarShown(const std::string& aCalendarId, bool aShown);
  // The occurrences read for the range shown, ordered by start.
  const std::vector<TduxViewEvent>& Events() const { return FEvents; }
  // The calendar a new event goes to: the primary one when shown, else the first shown that can be written.
  std::string CalendarForNewEvents() const;

  TduxWeekView* WeekView() const { return FWeek; }
  TduxMonthView* MonthView() const { return FMonth; }
  QTreeWidget* AgendaView() const { return FAgenda; }

  // The local time now; tests set a fixed one.
  std::function<QDateTime()> Clock;
  // Set by the window. Each is called on the window's thread.
  std::function<void(const std::string& aCalendarId, const std::string& aEventId)> OpenEvent;
  // A new event to create in aCalendarId over the local span [aStart, aEnd) (dates when all-day).
  std::function<void(const std::string& aCalendarId, TDateTime aStart, TDateTime aEnd, bool aAllDay)> CreateEvent;
  std::function<void()> Refresh;

protected:
  void keyPressEvent(QKeyEvent* aEvent) override;
  bool eventFilter(QObject* aObject, QEvent* aEvent) override;

private:
  // True when the key was one of the page's.
  bool HandleKey(QKeyEvent* aEvent);
  void ReloadCalendars();
  void ReloadEvents();
  void Show();
  QDate RangeFirst() const;
  int RangeDays() const;
  QDateTime NowHere() const;
  void CreateAt(const QDate& aDay, int aMinute);

  TduxAppSettings& FSettings;
  TduxGoogleCalendarStore* FStore = nullptr;
  TduxEventColours FColours;
  TView FView = TView::vWeek;
  QDate FDate;
  struct TCalendar {
    std::string Id, Summary, AccessRole;
    bool Primary = false;
    QColor Background, Foreground;
  };
  std::vector<TCalendar> FCalendars;
  std::vector<TduxViewEvent> FEvents;
  bool FFilling = false;

  QListWidget* FCalendarList;
  QLabel* FTitle;
  QDateEdit* FPicker;
  QButtonGroup* FViewButtons;
  QStackedWidget* FStack;
  QScrollArea* FWeekScroll;
  TduxWeekView* FWeek;
  TduxMonthView* FMonth;
  QTreeWidget* FAgenda;
};
