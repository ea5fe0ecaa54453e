// Starts the sandbox in this process, makes a service account there and reads the colour palette through the
// Calendar client as that account. Prints the reply's "kind".
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <vantrel/calendar/duxHTTP_Google_Calendar.h>
#include <vantrel/json/duxJSON.h>
#include <vantrel/sandbox/duxSandbox_Server.h>

int main() {
  try {
    TduxSandboxServer server;
    server.Start();
    const std::filesystem::path key =
        std::filesystem::temp_directory_path() / ("vantrel-consumer-" + std::to_string(::getpid()) + ".json");
    std::ofstream(key) << server.OAuth2().ServiceAccounts().CreateServiceAccount(server.BaseURL());

    TduxHTTP_Google_Cloud_Calendar_API_Client calendar;
    calendar.UseSandbox(server.BaseURL(), server.CAFile());
    calendar.GoogleCloudOptions().Authentication = TduxGoogleCloudAuthentication::gcaJWT;
    calendar.LoadSettingsFromFile(key.string());
    std::filesystem::remove(key);
    const std::string reply = calendar.Color_Get();
    IduxJSON colors = TduxJSON::Create();
    colors->Read(reply);
    IduxObjectJSON kind = colors->GetNode("kind");
    std::printf("%d %s\n", calendar.LastReplyStatus(), kind ? kind->AsText().c_str() : reply.c_str());
    server.Stop();
    return calendar.LastReplyStatus() == 200 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sandbox_consumer: %s\n", e.what());
    return 1;
  }
}
