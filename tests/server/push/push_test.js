// The push socket checked with the reference client library (pusher-js) against a real service.
// Usage: node push_test.js PATH_TO_vurn-rendezvous (run by run_push_tests.sh after `npm ci`).
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const Pusher = require('pusher-js');

const binary = process.argv[2] || process.env.VURN_RENDEZVOUS;
let service;
let base;
let dir;

async function waitFor(check, ms, what) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    const value = check();
    if (value) return value;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error('timed out waiting for ' + what);
}

async function api(method, p, token, body) {
  const headers = { Accept: 'application/json' };
  if (token) headers.Authorization = 'Bearer ' + token;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const r = await fetch(base + p, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  return { status: r.status, body: await r.json() };
}

async function device(name) {
  const r = await api('POST', '/api/vurn/register', null, { name, platform: 'linux', machine_id: name, app_version: '0.3.2' });
  assert.equal(r.status, 200);
  return r.body;
}

function events(emitter) {
  const seen = [];
  emitter.bind_global((event, data) => seen.push({ event, data }));
  return seen;
}

// A client as the program would configure it, with an authoriser that asks our auth endpoint.
function client(record, authorise) {
  return new Pusher(record.key, {
    cluster: 'local',
    wsHost: record.host,
    wsPort: record.port,
    forceTLS: record.scheme === 'https',
    enabledTransports: ['ws'],
    disableStats: true,
    channelAuthorization: { customHandler: authorise },
  });
}

function authoriser(token) {
  return ({ socketId, channelName }, callback) => {
    api('POST', '/api/vurn/broadcasting/auth', token, { socket_id: socketId, channel_name: channelName })
      .then((r) => (r.status === 200 ? callback(null, { auth: r.body.auth }) : callback(new Error('refused ' + r.status), null)))
      .catch((e) => callback(e, null));
  };
}

test.before(async () => {
  assert.ok(binary && fs.existsSync(binary), 'the service binary is needed: ' + binary);
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vurn-push-'));
  const portFile = path.join(dir, 'port');
  service = spawn(binary, ['--listen', '127.0.0.1:0', '--db', path.join(dir, 'db'), '--port-file', portFile, '--quiet'],
    { stdio: ['ignore', 'inherit', 'inherit'] });
  const port = await waitFor(() => fs.existsSync(portFile) && fs.readFileSync(portFile, 'utf8').trim(), 30000, 'the service');
  base = 'http://127.0.0.1:' + port;
});

test.after(() => {
  if (service) service.kill('SIGTERM');
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('subscribes to the private channel and hears the other side signal', async () => {
  const viewer = await device('viewer');
  const host = await device('host');
  await api('POST', '/api/vurn/poll', host.token, { ack: 0 });
  const rt = (await api('GET', '/api/vurn/realtime', viewer.token)).body.realtime;
  const pusher = client(rt, authoriser(viewer.token));
  try {
    const channel = pusher.subscribe(rt.channel);
    const seen = events(channel);
    await waitFor(() => channel.subscribed, 15000, 'the subscription');
    assert.match(pusher.connection.socket_id, /^\d+\.\d+$/);

    const dialled = await api('POST', '/api/vurn/sessions', viewer.token, { code: host.code });
    assert.equal(dialled.status, 200);
    const id = dialled.body.session.id;
    const accepted = await api('POST', `/api/vurn/sessions/${id}/signal`, host.token, { type: 'accept' });
    assert.equal(accepted.status, 200);

    const signal = await waitFor(() => seen.find((e) => e.event === 'vurn.signal'), 15000, 'vurn.signal');
    assert.deepEqual(signal.data, { session_id: id, type: 'accept' });
    const session = await waitFor(() => seen.find((e) => e.event === 'vurn.session'), 15000, 'vurn.session');
    assert.equal(session.data.id, id);
  } finally {
    pusher.disconnect();
  }
});

test('a subscription with a forged signature is refused', async () => {
  const viewer = await device('forger');
  const rt = (await api('GET', '/api/vurn/realtime', viewer.token)).body.realtime;
  const pusher = client(rt, (_params, callback) => callback(null, { auth: rt.key + ':' + '0'.repeat(64) }));
  const errors = [];
  pusher.connection.bind('error', (e) => errors.push(e));
  try {
    const channel = pusher.subscribe(rt.channel);
    const error = await waitFor(() => errors.find((e) => e.data && e.data.code === 4009), 15000, 'error 4009');
    assert.equal(error.data.code, 4009);
    assert.equal(channel.subscribed, false);
  } finally {
    pusher.disconnect();
  }
});

test('another device cannot get a signature for this channel', async () => {
  const owner = await device('owner');
  const other = await device('other');
  const rt = (await api('GET', '/api/vurn/realtime', owner.token)).body.realtime;
  const pusher = client(rt, authoriser(other.token));
  try {
    const channel = pusher.subscribe(rt.channel);
    const failures = [];
    channel.bind('pusher:subscription_error', (e) => failures.push(e));
    await waitFor(() => failures.length > 0, 15000, 'the subscription error');
    assert.equal(channel.subscribed, false);
  } finally {
    pusher.disconnect();
  }
});

test('an unknown application key is refused at the handshake', async () => {
  const d = await device('stranger');
  const rt = (await api('GET', '/api/vurn/realtime', d.token)).body.realtime;
  const pusher = client({ ...rt, key: 'nope' }, authoriser(d.token));
  const states = [];
  pusher.connection.bind('state_change', (s) => states.push(s.current));
  try {
    await waitFor(() => states.includes('failed') || states.includes('disconnected'), 15000, 'the refusal');
    assert.ok(!states.includes('connected'), states.join(','));
  } finally {
    pusher.disconnect();
  }
});
