#pragma once
// The program's sandbox run mode: the embedded sandbox on a free loopback port, with its data in the user's
// data folder (seeded on the first run), every endpoint of the component pointed at it and its CA trusted, and
// the credentials of its OAuth2 test client ready in the boxes.

#include <memory>
#include <string>

#include "FGoogleCalendarController.h"
#include "duxSandbox_Server.h"

// $XDG_DATA_HOME/vantrel/sandbox (~/.local/share when unset).
std::string AppSandboxDataFolder();

// Starts the sandbox keeping its state in aDataDir (seeded when new); throws std::runtime_error when it
// cannot start.
std::unique_ptr<TduxSandboxServer> StartAppSandbox(const std::string& aDataDir, bool aAutoApprove);

// Points the component at the sandbox; the redirect listener takes a free port, so a busy 8080 is no matter.
void UseAppSandbox(TFRMGoogleCalendarController& aController, const TduxSandboxServer& aServer);

// The id and secret of the sandbox's OAuth2 test client, into the given credentials.
TduxAppCredentials SandboxCredentials(TduxSandboxServer& aServer, TduxAppCredentials aCredentials);
