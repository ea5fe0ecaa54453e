// One sync of the offline copy in a process of its own, signed in as a service account against the sandbox:
//   store_sync_helper <store folder> <base URL> <CA file> <key file> <subject> list|events <calendar id>
// With VANTREL_STORE_STOP_AT naming a step of the sync, the helper writes "stopped <step>" to its output when
// it gets there and then waits on its input for good, so that the test can kill it at exactly that step.
// Otherwise it writes "done" after the sync. VANTREL_STORE_PAGE_SIZE sets the events asked for per page. Failures go to the error output with exit code 1.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "duxHTTP_Google_Calendar_Store.h"

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s folder baseURL caFile keyFile subject list|events [calendarId]\n", argv[0]);
    return 2;
  }
  try {
    TduxHTTPGoogleCloud_Calendar_Client client;
    client.UseSandbox(argv[2], argv[3]);
    client.GoogleCloudOptions().Authentication = TduxGoogleCloudAuthentication::gcaJWT;
    client.LoadSettingsFromFile(argv[4]);
    client.GoogleCloudOptions().JWT().Subject = argv[5];
    TduxGoogleCalendarStoreOptions options;
    options.Directory = argv[1];
    if (const char* size = std::getenv("VANTREL_STORE_PAGE_SIZE")) options.EventPageSize = std::atoi(size);
    TduxGoogleCalendarStore store(TduxGoogleCalendarStore::AccountKey(client.GoogleCloudOptions()), options);
    const char* stopAt = std::getenv("VANTREL_STORE_STOP_AT");
    store.OnSyncPoint = [stopAt](const std::string& aPoint) {
      if (!stopAt || aPoint != stopAt) return;
      std::printf("stopped %s\n", aPoint.c_str());
      std::fflush(stdout);
      char c;
      while (::read(0, &c, 1) != 0) {
      }
      std::_Exit(3);  // the test closed our input instead of killing us
    };
    const std::string what = argv[6];
    if (what == "list") {
      store.SyncCalendarList(client);
    } else if (what == "events" && argc > 7) {
      store.SyncEvents(client, argv[7]);
    } else {
      std::fprintf(stderr, "unknown sync %s\n", what.c_str());
      return 2;
    }
    std::printf("done\n");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
