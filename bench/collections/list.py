#!/usr/bin/python3
"""Loads a whole calendar with Debian's Google API client for Python: events.list page after page (2,500
events a page), every page's items kept, several times over; prints the best time.

    /usr/bin/python3 list.py BASE_URL CA_FILE ACCESS_TOKEN CALENDAR_ID RUNS
"""

import sys
import time

import google.oauth2.credentials
import httplib2
from google_auth_httplib2 import AuthorizedHttp
from googleapiclient.discovery import build


def main():
    base, ca_file, token, calendar_id, runs = sys.argv[1:]
    creds = google.oauth2.credentials.Credentials(token=token)
    http = AuthorizedHttp(creds, http=httplib2.Http(ca_certs=ca_file, timeout=300))
    service = build("calendar", "v3", http=http, cache_discovery=False,
                    discoveryServiceUrl=base + "/discovery/v1/apis/{api}/{apiVersion}/rest")
    best = None
    count = 0
    for _ in range(int(runs)):
        start = time.perf_counter()
        items = []
        request = service.events().list(calendarId=calendar_id, maxResults=2500)
        while request is not None:
            page = request.execute()
            items.extend(page.get("items", []))
            request = service.events().list_next(request, page)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
        count = len(items)
    print("best_ms=%.1f events=%d" % (best * 1000, count))


if __name__ == "__main__":
    sys.exit(main())
