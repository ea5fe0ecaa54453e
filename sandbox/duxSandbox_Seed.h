#pragma once
// Sample data for the sandbox, put into the store directly (no HTTP), so a fresh sandbox has something to
// show and large tests have a large calendar at once.

#include <cstddef>
#include <string>

#include "duxSandbox_CalendarStore.h"

// Most events SeedSandboxEvents makes.
constexpr std::size_t kSandboxMaxSeedEvents = 1000000;

// The user's primary calendar with a handful of events around the current week (a weekly meeting with one
// date left out by EXDATE, a twice-weekly series with a count, an all-day fortnightly series, a single
// all-day event and timed ones, some with non-ASCII text), and a second calendar "Équipe Vantrel" with two
// events. Throws std::runtime_error when the store refuses one.
void SeedSandboxCalendars(TduxSandboxCalendarStore& aStore, const std::string& aUser);

// A calendar "Seed events <aCount>" of the user holding aCount events "Seed event 00001" ... (numbered from 1,
// at least five digits), with descriptions of a few hundred characters, attendees, reminders, locations,
// non-ASCII text, every 50th a weekly series of ten and every 20th all-day; spread over 2026 and 2027 from
// 1 January 2026. The content depends on aCount alone. When the user already has a calendar of that name
// (a loaded state), it is returned as it is. Returns the calendar's id; throws std::runtime_error.
std::string SeedSandboxEvents(TduxSandboxCalendarStore& aStore, const std::string& aUser, std::size_t aCount);
