// list_events: prints the next ten events of the primary calendar, signed in as a service account.
//
//   list_events KEY.json [--sandbox URL --cacert CA.pem]
//
// KEY.json is the service account's key file as the Google Cloud console hands it out. A service account sees
// its own calendars, and those shared with its e-mail address.

#include <cstdio>
#include <exception>
#include <string>

#include <vantrel/base/duxBase_Helpers.h>
#include <vantrel/calendar/duxHTTP_Google_Calendar.h>
#include <vantrel/json/duxJSON.h>

namespace {

// "dateTime" for a timed event, "date" for an all-day one.
std::string StartText(IduxObjectJSON aEvent) {
  IduxObjectJSON start = aEvent->GetNode("start");
  if (!start) return "?";
  for (const char* member : {"dateTime", "date"})
    if (IduxObjectJSON value = start->GetNode(member)) return value->AsText();
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 6) {
    std::fprintf(stderr, "usage: list_events KEY.json [--sandbox URL --cacert CA.pem]\n");
    return 2;
  }
  try {
    TduxHTTP_Google_Cloud_Calendar_API_Client calendar;
    if (argc == 6) calendar.UseSandbox(argv[3], argv[5]);
    calendar.GoogleCloudOptions().Authentication = TduxGoogleCloudAuthentication::gcaJWT;
    calendar.LoadSettingsFromFile(argv[1]);

    // Single events (recurring ones expanded) from now on, in the order they start.
    const std::string reply = calendar.Event_List("primary", "", 0, 10, "startTime", "", "", "", "", false, false,
                                                  true, "", 0, Now(), "", 0);
    IduxJSON page = TduxJSON::Create();
    page->Read(reply);
    if (calendar.LastReplyStatus() != 200 || page->GetNode("error")) {
      std::fprintf(stderr, "list_events: the service answered %d: %s\n", calendar.LastReplyStatus(), reply.c_str());
      return 1;
    }
    IduxObjectJSON items = page->GetNode("items");
    const int32_t count = items ? items->Count() : 0;
    if (count == 0) std::printf("No upcoming events.\n");
    for (int32_t i = 0; i < count; ++i) {
      IduxObjectJSON event = items->GetItem(i);
      IduxObjectJSON summary = event->GetNode("summary");
      std::printf("%s %s\n", StartText(event).c_str(), summary ? summary->AsText().c_str() : "(no title)");
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "list_events: %s\n", e.what());
    return 1;
  }
}
