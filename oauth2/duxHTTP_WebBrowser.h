#pragma once
// Handing a URL to the user's default browser.

#include <functional>
#include <string>

// Returns whether the URL was handed over; it does not wait for the browser.
using TduxWebBrowserOpener = std::function<bool(const std::string& aURL)>;

// Starts "xdg-open URL" directly (no shell; the URL is one argument). Only http and https URLs are handed
// over. True when xdg-open started and did not report a failure within a short wait.
bool OpenWebBrowserDefault(const std::string& aURL);

// The process-wide opener, OpenWebBrowserDefault unless replaced (tests and the sandbox replace it).
// An empty function restores the default.
void SetWebBrowserOpener(TduxWebBrowserOpener aOpener);
TduxWebBrowserOpener GetWebBrowserOpener();
