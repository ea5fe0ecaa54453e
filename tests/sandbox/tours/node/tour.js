'use strict';
// A tour of the sandbox's Calendar API with Google's own Node.js client (googleapis and google-auth-library),
// code this project did not write: if the sandbox answers anything that library does not expect, a step fails.
//
//   node tour.js BASE_URL CLIENT_ID CLIENT_SECRET SERVICE_ACCOUNT_KEY_FILE
//
// The sandbox's CA comes in through NODE_EXTRA_CA_CERTS; the sandbox must run with --auto-approve, since the
// tour signs in through the consent page without anyone to press Allow.

const assert = require('node:assert/strict');
const https = require('node:https');
const {google} = require('googleapis');
const {JWT, OAuth2Client} = require('google-auth-library');

const [BASE, CLIENT_ID, CLIENT_SECRET, KEY_FILE] = process.argv.slice(2);
if (!BASE || !CLIENT_ID || !CLIENT_SECRET || !KEY_FILE) {
  console.error('usage: node tour.js BASE_URL CLIENT_ID CLIENT_SECRET SERVICE_ACCOUNT_KEY_FILE');
  process.exit(2);
}
const SCOPE = 'https://www.googleapis.com/auth/calendar';
// A loopback redirect of a native app; nothing listens there, the tour reads the code from the 302 itself.
const REDIRECT_URI = 'http://127.0.0.1:9/oauth2callback';

let passed = 0;
let failed = 0;
async function step(name, body) {
  try {
    await body();
    passed++;
    console.log(`ok   ${name}`);
  } catch (err) {
    failed++;
    console.log(`FAIL ${name}`);
    console.log(String(err && err.stack ? err.stack : err).replace(/^/gm, '     '));
    if (err && err.response) console.log(`     reply: ${err.response.status} ${JSON.stringify(err.response.data)}`);
  }
}

// The error a call must end in: the HTTP status and the first "errors[].reason" of Google's error body.
async function expectError(call, status, reason) {
  let error;
  try {
    await call();
  } catch (err) {
    error = err;
  }
  assert.ok(error, `expected HTTP ${status}, the call succeeded`);
  assert.ok(error.response, `expected HTTP ${status}, got ${error}`);
  assert.equal(error.response.status, status);
  const body = error.response.data;
  assert.equal(body.error.code, status);
  if (reason) assert.equal(body.error.errors[0].reason, reason);
  return error;
}

// GET without following redirects, through the same trust store the library uses.
function getNoRedirect(url) {
  return new Promise((resolve, reject) => {
    https.get(url, res => {
      res.resume();
      res.on('end', () => resolve(res));
    }).on('error', reject);
  });
}

function at(day, hour) {
  return {dateTime: `2030-03-${String(day).padStart(2, '0')}T${String(hour).padStart(2, '0')}:00:00Z`};
}

async function main() {
  const auth = new OAuth2Client({
    clientId: CLIENT_ID,
    clientSecret: CLIENT_SECRET,
    redirectUri: REDIRECT_URI,
    endpoints: {
      oauth2AuthBaseUrl: `${BASE}/o/oauth2/auth`,
      oauth2TokenUrl: `${BASE}/o/oauth2/token`,
      tokenInfoUrl: `${BASE}/tokeninfo`,
    },
  });
  let tokens;

  await step('sign in: authorization code with PKCE from the consent page', async () => {
    const {codeVerifier, codeChallenge} = await auth.generateCodeVerifierAsync();
    const url = auth.generateAuthUrl({
      access_type: 'offline',
      scope: [SCOPE],
      state: 'tour-state',
      code_challenge_method: 'S256',
      code_challenge: codeChallenge,
    });
    assert.ok(url.startsWith(`${BASE}/o/oauth2/auth?`), url);
    const res = await getNoRedirect(url);
    assert.equal(res.statusCode, 302);
    const back = new URL(res.headers.location);
    assert.equal(`${back.origin}${back.pathname}`, REDIRECT_URI);
    assert.equal(back.searchParams.get('state'), 'tour-state');
    const code = back.searchParams.get('code');
    assert.ok(code, `no code in ${back}`);
    const got = await auth.getToken({code, codeVerifier});
    tokens = got.tokens;
    assert.ok(tokens.access_token);
    assert.ok(tokens.refresh_token, 'access_type=offline gives a refresh token');
    assert.equal(tokens.token_type, 'Bearer');
    assert.ok(tokens.expiry_date > Date.now());
    auth.setCredentials(tokens);
  });
  if (!tokens) throw new Error('cannot go on without a token');

  await step('token info of the access token', async () => {
    const info = await auth.getTokenInfo(tokens.access_token);
    assert.ok(info.scopes.includes(SCOPE), JSON.stringify(info));
    assert.equal(info.aud, CLIENT_ID);
    assert.ok(info.expiry_date > Date.now());
  });

  const calendar = google.calendar({version: 'v3', auth, rootUrl: `${BASE}/`});
  let calendarId;

  await step('calendarList.list has the primary calendar', async () => {
    const {data} = await calendar.calendarList.list();
    assert.equal(data.kind, 'calendar#calendarList');
    const primary = data.items.find(item => item.primary);
    assert.ok(primary, JSON.stringify(data.items));
    assert.equal(primary.accessRole, 'owner');
    assert.ok(data.nextSyncToken);
  });

  await step('calendars.insert', async () => {
    const {data, status} = await calendar.calendars.insert({requestBody: {summary: 'Node tour', timeZone: 'UTC'}});
    assert.equal(status, 200);
    assert.equal(data.kind, 'calendar#calendar');
    assert.equal(data.summary, 'Node tour');
    assert.ok(data.id);
    calendarId = data.id;
    const list = await calendar.calendarList.list();
    assert.ok(list.data.items.some(item => item.id === calendarId), 'the new calendar is in the list');
  });
  if (!calendarId) throw new Error('cannot go on without a calendar');

  await step('events: insert, get, patch, update, delete', async () => {
    const inserted = await calendar.events.insert({
      calendarId,
      requestBody: {summary: 'Lunch', description: 'with the team', start: at(2, 12), end: at(2, 13)},
    });
    assert.equal(inserted.data.kind, 'calendar#event');
    assert.equal(inserted.data.status, 'confirmed');
    assert.ok(inserted.data.etag);
    const eventId = inserted.data.id;

    const got = await calendar.events.get({calendarId, eventId});
    assert.equal(got.data.summary, 'Lunch');
    assert.equal(new Date(got.data.start.dateTime).toISOString(), '2030-03-02T12:00:00.000Z');

    const patched = await calendar.events.patch({calendarId, eventId, requestBody: {summary: 'Long lunch'}});
    assert.equal(patched.data.summary, 'Long lunch');
    assert.equal(patched.data.description, 'with the team', 'a patch keeps what it does not name');
    assert.notEqual(patched.data.etag, inserted.data.etag);

    const updated = await calendar.events.update({
      calendarId, eventId, requestBody: {summary: 'Dinner', start: at(2, 19), end: at(2, 21)},
    });
    assert.equal(updated.data.summary, 'Dinner');
    assert.equal(updated.data.description, undefined, 'an update replaces the whole event');
    assert.equal(new Date(updated.data.end.dateTime).toISOString(), '2030-03-02T21:00:00.000Z');

    const deleted = await calendar.events.delete({calendarId, eventId});
    assert.equal(deleted.status, 204);
    await expectError(() => calendar.events.delete({calendarId, eventId}), 410, 'deleted');
  });

  await step('events.list pages through three pages (maxResults 3)', async () => {
    const {data: cal} = await calendar.calendars.insert({requestBody: {summary: 'Node tour paging'}});
    for (let day = 1; day <= 7; day++)
      await calendar.events.insert({calendarId: cal.id, requestBody: {summary: `Day ${day}`, start: at(day, 8), end: at(day, 9)}});
    const pages = [];
    let pageToken;
    do {
      const {data} = await calendar.events.list({calendarId: cal.id, maxResults: 3, pageToken});
      assert.equal(data.kind, 'calendar#events');
      pages.push(data);
      pageToken = data.nextPageToken;
      assert.ok(pages.length <= 5, 'paging ends');
    } while (pageToken);
    assert.deepEqual(pages.map(page => page.items.length), [3, 3, 1]);
    assert.ok(!pages[0].nextSyncToken && !pages[1].nextSyncToken, 'only the last page has the sync token');
    assert.ok(pages[2].nextSyncToken);
    const summaries = new Set(pages.flatMap(page => page.items.map(item => item.summary)));
    assert.equal(summaries.size, 7);
    await calendar.calendars.delete({calendarId: cal.id});
  });

  await step('sync round: a deletion shows as cancelled', async () => {
    const a = await calendar.events.insert({calendarId, requestBody: {summary: 'Keep', start: at(5, 9), end: at(5, 10)}});
    const b = await calendar.events.insert({calendarId, requestBody: {summary: 'Drop', start: at(6, 9), end: at(6, 10)}});
    const full = await calendar.events.list({calendarId});
    assert.ok(full.data.nextSyncToken);
    assert.ok(full.data.items.some(item => item.id === b.data.id));

    await calendar.events.delete({calendarId, eventId: b.data.id});
    const c = await calendar.events.insert({calendarId, requestBody: {summary: 'New', start: at(7, 9), end: at(7, 10)}});
    const delta = await calendar.events.list({calendarId, syncToken: full.data.nextSyncToken});
    const byId = new Map(delta.data.items.map(item => [item.id, item]));
    assert.equal(byId.get(b.data.id)?.status, 'cancelled', JSON.stringify(delta.data.items));
    assert.equal(byId.get(c.data.id)?.status, 'confirmed');
    assert.ok(!byId.has(a.data.id), 'an unchanged event is not sent again');
    assert.ok(delta.data.nextSyncToken);

    const quiet = await calendar.events.list({calendarId, syncToken: delta.data.nextSyncToken});
    assert.deepEqual(quiet.data.items, []);
  });

  await step('an unknown sync token: 410 fullSyncRequired', async () => {
    await expectError(() => calendar.events.list({calendarId, syncToken: 'no-such-sync-token'}), 410, 'fullSyncRequired');
  });

  await step('instances of a recurring event', async () => {
    const {data: series} = await calendar.events.insert({
      calendarId,
      requestBody: {
        summary: 'Stand-up',
        start: {dateTime: '2030-04-01T09:00:00Z', timeZone: 'UTC'},
        end: {dateTime: '2030-04-01T09:15:00Z', timeZone: 'UTC'},
        recurrence: ['RRULE:FREQ=DAILY;COUNT=5'],
      },
    });
    assert.deepEqual(series.recurrence, ['RRULE:FREQ=DAILY;COUNT=5']);
    const {data} = await calendar.events.instances({calendarId, eventId: series.id});
    assert.equal(data.items.length, 5);
    data.items.forEach((item, i) => {
      assert.equal(item.recurringEventId, series.id);
      const expected = `2030-04-0${i + 1}T09:00:00.000Z`;
      assert.equal(new Date(item.start.dateTime).toISOString(), expected);
      assert.equal(new Date(item.originalStartTime.dateTime).toISOString(), expected);
      assert.notEqual(item.id, series.id);
    });
  });

  await step('freeBusy.query', async () => {
    await calendar.events.insert({calendarId, requestBody: {summary: 'Busy', start: at(20, 10), end: at(20, 11)}});
    await calendar.events.insert({
      calendarId, requestBody: {summary: 'Free', transparency: 'transparent', start: at(20, 14), end: at(20, 15)},
    });
    const {data} = await calendar.freebusy.query({
      requestBody: {timeMin: '2030-03-20T00:00:00Z', timeMax: '2030-03-21T00:00:00Z', items: [{id: calendarId}]},
    });
    assert.equal(data.kind, 'calendar#freeBusy');
    const busy = data.calendars[calendarId].busy.map(b => [new Date(b.start).toISOString(), new Date(b.end).toISOString()]);
    assert.deepEqual(busy, [['2030-03-20T10:00:00.000Z', '2030-03-20T11:00:00.000Z']]);
  });

  await step('acl: insert and list', async () => {
    const {data: rule} = await calendar.acl.insert({
      calendarId, requestBody: {role: 'reader', scope: {type: 'user', value: 'friend@example.com'}},
    });
    assert.equal(rule.kind, 'calendar#aclRule');
    assert.equal(rule.role, 'reader');
    assert.equal(rule.id, 'user:friend@example.com');
    const {data} = await calendar.acl.list({calendarId});
    assert.equal(data.kind, 'calendar#acl');
    assert.ok(data.items.some(item => item.id === rule.id && item.role === 'reader'));
    assert.ok(data.items.some(item => item.role === 'owner'));
  });

  await step('settings.list', async () => {
    const {data} = await calendar.settings.list();
    assert.equal(data.kind, 'calendar#settings');
    const timezone = data.items.find(item => item.id === 'timezone');
    assert.ok(timezone && timezone.value, JSON.stringify(data.items));
  });

  await step('colors.get', async () => {
    const {data} = await calendar.colors.get();
    assert.equal(data.kind, 'calendar#colors');
    assert.ok(Object.keys(data.calendar).length > 0);
    assert.ok(data.event['1'].background.startsWith('#'));
  });

  await step('an expired access token is refreshed by the library', async () => {
    const before = auth.credentials.access_token;
    auth.setCredentials({...auth.credentials, expiry_date: Date.now() - 1000});
    const {data} = await calendar.calendars.get({calendarId});
    assert.equal(data.id, calendarId);
    assert.notEqual(auth.credentials.access_token, before, 'a new access token');
  });

  await step('a bad token: 401', async () => {
    const stranger = new OAuth2Client({clientId: CLIENT_ID, endpoints: {oauth2TokenUrl: `${BASE}/o/oauth2/token`}});
    stranger.setCredentials({access_token: 'not-a-token', token_type: 'Bearer'});
    const client = google.calendar({version: 'v3', auth: stranger, rootUrl: `${BASE}/`});
    const err = await expectError(() => client.calendarList.list(), 401, 'authError');
    assert.match(String(err.response.headers.get ? err.response.headers.get('www-authenticate') : err.response.headers['www-authenticate']), /^Bearer/);
  });

  // The library's JWT client trades a service account's assertion only at Google's own token URL (gtoken has
  // it fixed), so here it signs its own JWTs with a scope claim and sends them as the bearer, which the
  // sandbox takes as Google does.
  await step('service account: self-signed JWT with a scope claim (JWT client, useJWTAccessWithScope)', async () => {
    const key = require(KEY_FILE);
    const jwt = new JWT({email: key.client_email, key: key.private_key, keyId: key.private_key_id, scopes: [SCOPE]});
    jwt.useJWTAccessWithScope = true;
    const client = google.calendar({version: 'v3', auth: jwt, rootUrl: `${BASE}/`});
    const {data} = await client.calendarList.list();
    const primary = data.items.find(item => item.primary);
    assert.equal(primary && primary.id, key.client_email, JSON.stringify(data.items));
  });

  await step('calendars.delete', async () => {
    const res = await calendar.calendars.delete({calendarId});
    assert.equal(res.status, 204);
    await expectError(() => calendar.calendars.get({calendarId}), 404, 'notFound');
  });
}

main()
  .catch(err => {
    failed++;
    console.log(`FAIL ${err && err.stack ? err.stack : err}`);
  })
  .finally(() => {
    console.log(`node-tour: ${passed} passed, ${failed} failed`);
    process.exitCode = failed === 0 && passed > 0 ? 0 : 1;
  });
