// create_event: signs in in the browser and creates an event in the primary calendar.
//
//   create_event CLIENT_ID CLIENT_SECRET SUMMARY [--sandbox URL --cacert CA.pem]
//
// CLIENT_ID and CLIENT_SECRET are those of an OAuth2 client of the "Desktop app" kind. The consent page opens
// in the browser; the event starts tomorrow at this hour and lasts one hour. Prints the new event's id.

#include <cstdio>
#include <exception>
#include <string>

#include <vantrel/base/duxBase_Helpers.h>
#include <vantrel/calendar/duxHTTP_Google_Calendar.h>
#include <vantrel/json/duxJSON.h>

int main(int argc, char** argv) {
  if (argc != 4 && argc != 8) {
    std::fprintf(stderr, "usage: create_event CLIENT_ID CLIENT_SECRET SUMMARY [--sandbox URL --cacert CA.pem]\n");
    return 2;
  }
  try {
    TduxHTTP_Google_Cloud_Calendar_API_Client calendar;
    if (argc == 8) calendar.UseSandbox(argv[5], argv[7]);
    calendar.GoogleCloudOptions().Authentication = TduxGoogleCloudAuthentication::gcaOAuth2;
    calendar.GoogleCloudOptions().OAuth2().ClientId = argv[1];
    calendar.GoogleCloudOptions().OAuth2().ClientSecret = argv[2];
    // The browser comes back to a listener on 127.0.0.1; 0 lets it take any free port.
    calendar.GoogleCloudOptions().OAuth2().LocalPort = 0;

    TduxGoogleCalendarResource_Event event;
    event.Summary = argv[3];
    const TDateTime start = Now() + 1.0;  // days
    event.GetStart().DateTime = start;
    event.Get_End().DateTime = start + 1.0 / 24;

    // The first call signs in: the consent page opens and the call waits for the browser to come back.
    const std::string reply = calendar.Event_Insert("primary", event, 0, 0, "", false);
    IduxJSON created = TduxJSON::Create();
    created->Read(reply);
    IduxObjectJSON id = created->GetNode("id");
    if (calendar.LastReplyStatus() != 200 || !id) {
      std::fprintf(stderr, "create_event: the service answered %d: %s\n", calendar.LastReplyStatus(), reply.c_str());
      return 1;
    }
    std::printf("%s\n", id->AsText().c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "create_event: %s\n", e.what());
    return 1;
  }
}
