#!/usr/bin/python3
"""A tour of the sandbox's Calendar API with Debian's Google API client for Python (googleapiclient built from
the sandbox's discovery document, google-auth service-account credentials), code this project did not write.

    /usr/bin/python3 tour.py BASE_URL CA_FILE SERVICE_ACCOUNT_KEY_FILE

The key file is the one vantrel-sandbox --write-service-account writes; its token_uri names the sandbox.
"""

import datetime
import json
import sys
import traceback

import httplib2
import google.oauth2.credentials
from google.oauth2 import service_account
from google_auth_httplib2 import AuthorizedHttp, Request
from googleapiclient.discovery import build
from googleapiclient.errors import HttpError

SCOPE = "https://www.googleapis.com/auth/calendar"

passed = 0
failed = 0


def step(name):
    def run(body):
        global passed, failed
        try:
            body()
            passed += 1
            print("ok   " + name, flush=True)
        except Exception:  # every failure of a step is reported, then the tour goes on
            failed += 1
            print("FAIL " + name, flush=True)
            print("".join("     " + line for line in traceback.format_exc().splitlines(True)), flush=True)
        return body
    return run


def expect_error(call, status, reason=None):
    """Runs call, which must fail with the HTTP status and Google's first errors[].reason."""
    try:
        call()
    except HttpError as err:
        assert err.resp.status == status, "status %s, expected %s: %s" % (err.resp.status, status, err.content)
        body = json.loads(err.content.decode("utf-8"))
        assert body["error"]["code"] == status, body
        if reason:
            assert body["error"]["errors"][0]["reason"] == reason, body
        return err
    raise AssertionError("expected HTTP %d, the call succeeded" % status)


def at(day, hour):
    return {"dateTime": "2030-06-%02dT%02d:00:00Z" % (day, hour)}


def instant(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))


def main():
    if len(sys.argv) != 4:
        print("usage: tour.py BASE_URL CA_FILE SERVICE_ACCOUNT_KEY_FILE", file=sys.stderr)
        return 2
    base, ca_file, key_file = sys.argv[1:]
    discovery_url = base + "/discovery/v1/apis/{api}/{apiVersion}/rest"

    def http():
        return httplib2.Http(ca_certs=ca_file, timeout=60)

    creds = service_account.Credentials.from_service_account_file(key_file, scopes=[SCOPE])
    authed = AuthorizedHttp(creds, http=http())
    state = {}

    @step("service account: token from the key file's token_uri")
    def _():
        with open(key_file) as f:
            assert json.load(f)["token_uri"] == base + "/token"
        creds.refresh(Request(http()))
        assert creds.valid and creds.token

    @step("build the service from the sandbox's discovery document")
    def _():
        state["cal"] = build("calendar", "v3", http=authed, discoveryServiceUrl=discovery_url, cache_discovery=False)
        assert state["cal"]._baseUrl.startswith(base + "/"), state["cal"]._baseUrl

    cal = state.get("cal")
    if cal is None:
        raise RuntimeError("cannot go on without the service")

    @step("calendarList.list has the account's primary calendar")
    def _():
        data = cal.calendarList().list().execute()
        assert data["kind"] == "calendar#calendarList"
        primary = [item for item in data["items"] if item.get("primary")]
        assert len(primary) == 1, data["items"]
        assert primary[0]["id"] == creds.service_account_email, primary[0]

    @step("calendars.insert")
    def _():
        data = cal.calendars().insert(body={"summary": "Python tour"}).execute()
        assert data["summary"] == "Python tour"
        state["calendarId"] = data["id"]

    calendar_id = state.get("calendarId")
    if calendar_id is None:
        raise RuntimeError("cannot go on without a calendar")

    @step("events: insert, get, patch, delete")
    def _():
        event = cal.events().insert(calendarId=calendar_id, body={
            "summary": "Review", "location": "Room 1", "start": at(3, 14), "end": at(3, 15)}).execute()
        assert event["status"] == "confirmed"
        got = cal.events().get(calendarId=calendar_id, eventId=event["id"]).execute()
        assert got["summary"] == "Review" and got["location"] == "Room 1"
        patched = cal.events().patch(calendarId=calendar_id, eventId=event["id"],
                                     body={"summary": "Design review"}).execute()
        assert patched["summary"] == "Design review"
        assert patched["location"] == "Room 1", "a patch keeps what it does not name"
        assert cal.events().delete(calendarId=calendar_id, eventId=event["id"]).execute() in ("", None)
        expect_error(lambda: cal.events().delete(calendarId=calendar_id, eventId=event["id"]).execute(),
                     410, "deleted")

    @step("events.list with paging (list_next)")
    def _():
        for day in range(10, 15):
            cal.events().insert(calendarId=calendar_id, body={
                "summary": "Page %d" % day, "start": at(day, 8), "end": at(day, 9)}).execute()
        request = cal.events().list(calendarId=calendar_id, maxResults=2)
        sizes, summaries, last = [], set(), None
        while request is not None:
            last = request.execute()
            sizes.append(len(last["items"]))
            summaries.update(item["summary"] for item in last["items"])
            request = cal.events().list_next(request, last)
            assert len(sizes) <= 5, "paging ends"
        assert sizes == [2, 2, 1], sizes
        assert summaries == {"Page %d" % day for day in range(10, 15)}
        assert last.get("nextSyncToken")
        state["syncToken"] = last["nextSyncToken"]

    @step("sync round: a deletion shows as cancelled")
    def _():
        items = cal.events().list(calendarId=calendar_id).execute()["items"]
        gone = next(item for item in items if item["summary"] == "Page 12")
        cal.events().delete(calendarId=calendar_id, eventId=gone["id"]).execute()
        delta = cal.events().list(calendarId=calendar_id, syncToken=state["syncToken"]).execute()
        assert [(item["id"], item["status"]) for item in delta["items"]] == [(gone["id"], "cancelled")], delta
        assert delta["nextSyncToken"]
        expect_error(lambda: cal.events().list(calendarId=calendar_id, syncToken="stale").execute(),
                     410, "fullSyncRequired")

    @step("freeBusy.query")
    def _():
        data = cal.freebusy().query(body={
            "timeMin": "2030-06-11T00:00:00Z", "timeMax": "2030-06-12T00:00:00Z",
            "items": [{"id": calendar_id}]}).execute()
        busy = [(instant(b["start"]), instant(b["end"])) for b in data["calendars"][calendar_id]["busy"]]
        assert busy == [(instant("2030-06-11T08:00:00Z"), instant("2030-06-11T09:00:00Z"))], data

    @step("a token the sandbox no longer knows is refreshed through token_uri and the call retried")
    def _():
        before = creds.token
        creds.token = "stale-token"
        data = cal.calendars().get(calendarId=calendar_id).execute()
        assert data["id"] == calendar_id
        assert creds.token not in ("stale-token", before)

    @step("a bad token: 401")
    def _():
        bad = google.oauth2.credentials.Credentials("not-a-token")
        stranger = build("calendar", "v3", http=AuthorizedHttp(bad, http=http(), refresh_status_codes=()),
                         discoveryServiceUrl=discovery_url, cache_discovery=False)
        err = expect_error(lambda: stranger.calendarList().list().execute(), 401, "authError")
        assert err.resp.get("www-authenticate", "").startswith("Bearer"), dict(err.resp)

    @step("calendars.delete")
    def _():
        cal.calendars().delete(calendarId=calendar_id).execute()
        expect_error(lambda: cal.calendars().get(calendarId=calendar_id).execute(), 404, "notFound")


if __name__ == "__main__":
    try:
        code = main()
    except Exception:
        failed += 1
        traceback.print_exc()
        code = None
    print("python-tour: %d passed, %d failed" % (passed, failed), flush=True)
    sys.exit(code if code else (0 if failed == 0 and passed > 0 else 1))
