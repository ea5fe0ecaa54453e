#pragma once
// The Calendar API v3 under "/calendar/v3": calendars, calendarList, acl, events and channels/stop, each
// authorized by its bearer token and answered from a TduxSandboxCalendarStore.

#include "duxSandbox_CalendarAuth.h"
#include "duxSandbox_CalendarStore.h"
#include "duxSandbox_Router.h"

constexpr const char* kSandboxCalendarRoot = "/calendar/v3";

// Answers one request whose path lies under kSandboxCalendarRoot.
void HandleSandboxCalendarRequest(TduxSandboxCalendarStore& aStore, const TduxSandboxCalendarAuth& aAuth,
                                  const TduxSandboxRequest& aRequest, TduxSandboxResponse& aResponse);

// Adds the catch-all route of kSandboxCalendarRoot (longer prefixes registered by other parts of the API,
// colors or settings say, still win). Store and authorization must outlive the router's use of them.
void RegisterSandboxCalendarRoutes(TduxSandboxRouter& aRouter, TduxSandboxCalendarStore& aStore,
                                   const TduxSandboxCalendarAuth& aAuth);

// The routes by which tests look behind the API (registered with the server's other test routes, never for
// a client of the API): GET /sandbox/mail answers {"items":[...]} with the store's MailRecords().
void RegisterSandboxCalendarTestRoutes(TduxSandboxRouter& aRouter, TduxSandboxCalendarStore& aStore);
