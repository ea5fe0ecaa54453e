/*
 * Runs the embedded sandbox for the program's sandbox mode. StartAppSandbox creates the missing
 * parent of the data folder and starts a seeded server without test routes. UseAppSandbox points
 * the calendar component at the server's URL and CA file. SandboxCredentials copies the default
 * OAuth2 client's id and secret into the given credentials.
 */
#include "duxApp_Sandbox.h"

#include <filesystem>

std::string AppSandboxDataFolder() { return UserFolder("XDG_DATA_HOME", ".local/share") + "/vantrel/sandbox"; }

std::unique_ptr<TduxSandboxServer> StartAppSandbox(const std::string& aDataDir, bool aAutoApprove) {
  // A first run finds no data folder; the sandbox makes only its last level. Its state is the user's alone.
  std::filesystem::path parent = std::filesystem::path(aDataDir).parent_path();
  if (!parent.empty() && !std::filesystem::exists(parent)) {
    std::filesystem::create_directories(parent);
    std::filesystem::permissions(parent, std::filesystem::perms::owner_all);
  }
  TduxSandboxServerOptions options;
  // Port 0 lets the system pick a free port; BaseURL reports the one it chose.
  options.Port = 0;
  options.DataDir = aDataDir;
  options.Seed = true;
  options.TestRoutes = false;
  options.OAuth2Options.AutoApprove = aAutoApprove;
  auto server = std::make_unique<TduxSandboxServer>(options);
  server->Start();
  return server;
}

void UseAppSandbox(TFRMGoogleCalendarController& aController, const TduxSandboxServer& aServer) {
  TduxAppCalendarClient& component = aController.GoogleCalendar();
  component.UseSandbox(aServer.BaseURL(), aServer.CAFile());
  // The OAuth2 redirect listener also takes a port the system picks.
  component.GoogleCloudOptions().OAuth2().LocalPort = 0;
}

TduxAppCredentials SandboxCredentials(TduxSandboxServer& aServer, TduxAppCredentials aCredentials) {
  for (const TduxSandboxOAuth2Client& client : aServer.OAuth2().Clients()) {
    // Only the default client is copied; if none matches, the credentials come back unchanged.
    if (client.ClientId != TduxSandboxOAuth2Provider::kDefaultClientId) continue;
    aCredentials.ClientId = client.ClientId;
    aCredentials.ClientSecret = client.ClientSecret;
  }
  return aCredentials;
}
