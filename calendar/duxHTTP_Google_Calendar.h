#pragma once
// duxHTTP_Google_Calendar: the Calendar service client — its JSON resources, the event resource and the
// date-time texts of the service.

#include "duxHTTP_Google_Calendar_Dates.h"
#include "duxHTTP_Google_Calendar_Event.h"
#include "duxHTTP_Google_Calendar_Resources.h"
