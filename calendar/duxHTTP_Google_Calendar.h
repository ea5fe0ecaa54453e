#pragma once
// duxHTTP_Google_Calendar: the Calendar service client — its JSON resources, the event resource, the
// date-time texts of the service, one call per API operation and the collections of calendars and events.

#include "duxHTTP_Google_Calendar_Dates.h"
#include "duxHTTP_Google_Calendar_Event.h"
#include "duxHTTP_Google_Calendar_Resources.h"
#include "duxHTTP_Google_Calendar_API.h"
#include "duxHTTP_Google_Calendar_Client.h"
