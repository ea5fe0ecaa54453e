'use strict';
// Loads a whole calendar with Google's Node.js client: events.list page after page (2,500 events a page),
// every page's items kept, several times over; prints the best time.
//
//   NODE_PATH=<node_modules> node list.js BASE_URL ACCESS_TOKEN CALENDAR_ID RUNS
//
// The sandbox's CA comes in through NODE_EXTRA_CA_CERTS. The token is a bearer token of the sandbox's user.

const {google} = require('googleapis');
const {OAuth2Client} = require('google-auth-library');

const [BASE, TOKEN, CALENDAR, RUNS] = process.argv.slice(2);

async function loadAll(calendar) {
  const items = [];
  let pageToken;
  do {
    const res = await calendar.events.list({calendarId: CALENDAR, maxResults: 2500, pageToken});
    for (const item of res.data.items || []) items.push(item);
    pageToken = res.data.nextPageToken;
  } while (pageToken);
  return items;
}

async function main() {
  const auth = new OAuth2Client();
  auth.setCredentials({access_token: TOKEN, expiry_date: Date.now() + 3600 * 1000});
  const calendar = google.calendar({version: 'v3', auth, rootUrl: `${BASE}/`});
  let best = Infinity;
  let count = 0;
  for (let run = 0; run < Number(RUNS); run++) {
    const start = process.hrtime.bigint();
    const items = await loadAll(calendar);
    const ms = Number(process.hrtime.bigint() - start) / 1e6;
    best = Math.min(best, ms);
    count = items.length;
  }
  console.log(`best_ms=${best.toFixed(1)} events=${count}`);
}

main().catch(err => {
  console.error(String(err && err.stack ? err.stack : err));
  process.exit(1);
});
