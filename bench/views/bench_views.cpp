// The calendar page over a store of 25,000 events of which 200 are recurring series (weekly, daily, monthly,
// some with dates left out, in Europe/Berlin, America/New_York and UTC), filled from the sandbox by a sync as
// the program fills it:
//   W: switching the week view to the next week and painting it,
//   M: switching the month view to the next month and painting it,
//   E: expanding every series of the calendar for a year (ExpandOccurrences over the stored series).
//
//   bench_views [--events N] [--series N] [--runs N]
//
// W and M are medians over a year of weeks and months (the slowest is printed too), E the best of the runs.
// The last line is
//   views_week_ms=W views_month_ms=M views_expand_ms=E

#include <QApplication>
#include <QDate>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "duxApp_CalendarViews.h"
#include "duxApp_Settings.h"
#include "duxApp_Text.h"
#include "duxHTTP_Google_Calendar_Occurrences.h"
#include "duxHTTP_Google_Calendar_Store.h"
#include "duxSandbox_Server.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point aStart) {
  return std::chrono::duration<double, std::milli>(Clock::now() - aStart).count();
}

double Median(std::vector<double> aValues) {
  std::sort(aValues.begin(), aValues.end());
  return aValues.empty() ? 0 : aValues[aValues.size() / 2];
}

struct TOptions {
  std::size_t Events = 25000;
  std::size_t Series = 200;
  int Runs = 5;
};

std::string Two(int aValue) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d", aValue);
  return text;
}

std::string Day(const QDate& aDate) { return aDate.toString("yyyy-MM-dd").toStdString(); }

// The calendar's events: aSeries series first, then single events spread over 2026 and 2027 (every 20th
// all-day), a few of them overlapping within a day. The content depends on the counts alone.
std::vector<json> Bodies(const TOptions& aOptions) {
  static const char* const kZones[] = {"Europe/Berlin", "America/New_York", "UTC"};
  static const char* const kRules[] = {"RRULE:FREQ=WEEKLY;BYDAY=MO,WE", "RRULE:FREQ=DAILY;COUNT=120",
                                       "RRULE:FREQ=MONTHLY;BYDAY=2TU", "RRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=FR",
                                       "RRULE:FREQ=WEEKLY;UNTIL=20261231T235959Z"};
  std::vector<json> bodies;
  const QDate first(2026, 1, 1);
  for (std::size_t i = 0; i < aOptions.Series; ++i) {
    const QDate day = first.addDays(static_cast<int>(i % 60));
    const int hour = 7 + static_cast<int>(i % 11);
    const char* zone = kZones[i % 3];
    json body = {{"summary", "Series " + std::to_string(i + 1)},
                 {"start", {{"dateTime", Day(day) + "T" + Two(hour) + ":00:00"}, {"timeZone", zone}}},
                 {"end", {{"dateTime", Day(day) + "T" + Two(hour) + ":45:00"}, {"timeZone", zone}}},
                 {"recurrence", json::array({kRules[i % 5]})}};
    if (i % 4 == 0)
      body["recurrence"].push_back("EXDATE;TZID=" + std::string(zone) + ":" +
                                   day.addDays(14).toString("yyyyMMdd").toStdString() + "T" + Two(hour) + "0000");
    if (i % 7 == 0) body["colorId"] = std::to_string(1 + i % 11);
    bodies.push_back(std::move(body));
  }
  const std::size_t singles = aOptions.Events > aOptions.Series ? aOptions.Events - aOptions.Series : 0;
  for (std::size_t i = 0; i < singles; ++i) {
    const QDate day = first.addDays(static_cast<int>(i * 730 / std::max<std::size_t>(singles, 1)));
    json body = {{"summary", "Event " + std::to_string(i + 1) + " \u00e9t\u00e9"},
                 {"description", std::string(200, 'd')},
                 {"location", "Room " + std::to_string(i % 40)}};
    if (i % 20 == 0) {
      body["start"] = {{"date", Day(day)}};
      body["end"] = {{"date", Day(day.addDays(1 + static_cast<int>(i % 3)))}};
    } else {
      const int hour = 8 + static_cast<int>(i % 10);
      const int minutes = static_cast<int>(i % 4) * 15;
      body["start"] = {{"dateTime", Day(day) + "T" + Two(hour) + ":" + Two(minutes) + ":00Z"}};
      body["end"] = {{"dateTime", Day(day) + "T" + Two(hour + 1) + ":" + Two(minutes) + ":00Z"}};
    }
    if (i % 9 == 0) body["colorId"] = std::to_string(1 + i % 11);
    bodies.push_back(std::move(body));
  }
  return bodies;
}

// A temporary home for the settings and the store; removed at the end.
class THome {
public:
  THome() {
    char pattern[] = "/tmp/vantrel-bench-views-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    FPath = pattern;
    setenv("XDG_CONFIG_HOME", (FPath + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (FPath + "/data").c_str(), 1);
  }
  ~THome() {
    std::error_code ignored;
    fs::remove_all(FPath, ignored);
  }
  const std::string& Path() const { return FPath; }

private:
  std::string FPath;
};

void Run(const TOptions& aOptions, const THome& aHome) {
  TduxSandboxServer server;
  server.Start();
  const std::string user = "bench-views@vantrel-sandbox.test";
  const auto made = server.Calendar().CalendarInsert(user, json{{"summary", "Views"}});
  if (!made.Ok()) throw std::runtime_error("calendar: " + made.Message);
  const std::string calendarId = json::parse(made.Body)["id"];
  const auto filled = server.Calendar().EventInsertBatch(user, calendarId, Bodies(aOptions));
  if (!filled.Ok()) throw std::runtime_error("events: " + filled.Message);

  // The store filled as the program fills it: a sync through the Calendar API, signed in as a service
  // account acting for the user.
  const std::string keyFile = aHome.Path() + "/key.json";
  std::ofstream(keyFile) << server.OAuth2().ServiceAccounts().CreateServiceAccount(server.BaseURL(), {}, true);
  TduxHTTPGoogleCloud_Calendar_Client client;
  client.UseSandbox(server.BaseURL(), server.CAFile());
  client.GoogleCloudOptions().Authentication = TduxGoogleCloudAuthentication::gcaJWT;
  client.LoadSettingsFromFile(keyFile);
  client.GoogleCloudOptions().JWT().Subject = user;
  TduxGoogleCalendarStoreOptions storeOptions;
  storeOptions.Directory = aHome.Path() + "/store";
  TduxGoogleCalendarStore store(TduxGoogleCalendarStore::AccountKey(client.GoogleCloudOptions()), storeOptions);
  const auto synced = Clock::now();
  store.SyncCalendarList(client);
  store.SyncEvents(client, calendarId);
  std::printf("store: %zu events synced in %.0f ms\n", store.EventCount(calendarId), MsSince(synced));
  // The sandbox user's other calendars are not drawn.
  TduxAppSettings settings(TduxAppSettingsPaths::Default());
  for (const auto& c : store.Calendars()) settings.WriteShownCalendar(c.Id, c.Id == calendarId);

  // E: every series of the calendar for a year.
  const TDateTime yearFrom = FromQDate(QDate(2026, 1, 1)), yearTo = FromQDate(QDate(2027, 1, 1));
  std::vector<TduxGoogleCalendarStoredEvent> series;
  for (auto& e : store.Events(calendarId, yearFrom, yearTo, TduxGoogleCalendarEventListOrdered::gceoNone, true))
    if (e.Recurring || !e.RecurringEventId.empty()) series.push_back(std::move(e));
  double expand = 1e300;
  std::size_t instances = 0;
  for (int r = 0; r < aOptions.Runs; ++r) {
    const auto t = Clock::now();
    instances = ExpandOccurrences(series, yearFrom, yearTo).size();
    expand = std::min(expand, MsSince(t));
  }
  std::printf("expand: %zu series, %zu occurrences in 2026, best %.2f ms\n", series.size(), instances, expand);

  TduxCalendarPage page(settings);
  page.Clock = [] { return QDateTime(QDate(2026, 3, 4), QTime(10, 30)); };
  page.resize(1280, 900);
  page.show();
  page.SetDate(QDate(2026, 1, 5));
  page.SetStore(&store);
  QCoreApplication::processEvents();

  // W and M: the switch (the store read, the occurrences, the layout) and a paint of what it shows.
  auto measure = [&](TduxCalendarPage::TView aView, QWidget* aPainted, int aSteps, const char* aName) {
    page.ShowView(aView);
    page.SetDate(QDate(2026, 1, 5));
    aPainted->repaint();
    std::vector<double> times;
    std::size_t events = 0;
    for (int step = 0; step < aSteps; ++step) {
      const auto t = Clock::now();
      page.GoNext();
      aPainted->repaint();
      times.push_back(MsSince(t));
      events += page.Events().size();
    }
    std::printf("%s: %d switches, %.0f events each on average, median %.2f ms, slowest %.2f ms\n", aName, aSteps,
                static_cast<double>(events) / aSteps, Median(times), *std::max_element(times.begin(), times.end()));
    return Median(times);
  };
  const double week = measure(TduxCalendarPage::TView::vWeek, page.WeekView(), 52, "week");
  const double month = measure(TduxCalendarPage::TView::vMonth, page.MonthView(), 12 * 2, "month");
  page.SetStore(nullptr);
  server.Stop();
  std::printf("views_week_ms=%.2f views_month_ms=%.2f views_expand_ms=%.2f\n", week, month, expand);
}

}  // namespace

int main(int argc, char** argv) {
  TOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--events" && hasValue) {
      options.Events = static_cast<std::size_t>(std::max(1, std::atoi(argv[++i])));
    } else if (arg == "--series" && hasValue) {
      options.Series = static_cast<std::size_t>(std::max(0, std::atoi(argv[++i])));
    } else if (arg == "--runs" && hasValue) {
      options.Runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: bench_views [--events N] [--series N] [--runs N]\n");
      return 2;
    }
  }
  try {
    THome home;
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    Run(options, home);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_views: %s\n", e.what());
    return 1;
  }
  return 0;
}
