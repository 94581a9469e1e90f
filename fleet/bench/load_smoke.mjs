// Checks load.mjs against the tests' broker: the retained topics it leaves
// are exactly the fleet's, in kavrod's status shape, the same for the same
// seed, with every case the fleet view shows; --clear leaves none; bad
// arguments, a refused account and a missing broker end it with an error.
//
//   node load_smoke.mjs
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import mqtt from 'mqtt';

const here = dirname(fileURLToPath(import.meta.url));
const LOAD = join(here, 'load.mjs');
const BROKER = join(here, '..', 'tests', 'broker.mjs');
const DEADLINE = 60000;

// Runs a program to its end; fails the check if it outlives the deadline.
function run(args) {
  return new Promise((resolve) => {
    const p = spawn(process.execPath, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    p.stdout.on('data', (d) => (out += d));
    p.stderr.on('data', (d) => (err += d));
    const timer = setTimeout(() => p.kill('SIGKILL'), DEADLINE);
    p.on('close', (code, signal) => {
      clearTimeout(timer);
      assert.notEqual(signal, 'SIGKILL', `${args.join(' ')} hung: ${err}`);
      resolve({ code, out, err, lines: out.trim() ? out.trim().split('\n').map((l) => JSON.parse(l)) : [] });
    });
  });
}

function startBroker(extra = []) {
  return new Promise((resolve, reject) => {
    const p = spawn(process.execPath, [BROKER, ...extra], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    p.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve({ process: p, ...JSON.parse(out) });
    });
    p.on('exit', (code) => reject(new Error(`broker exited with ${code}`)));
  });
}

// Every retained message under kavro/# (or what an operator account may
// read): topic to payload text. Collects until none has come for a second
// (retained messages arrive at once), and not before `least` have come.
async function retained(port, auth = {}, least = 0) {
  const filters = auth.username ? ['kavro/+/online', 'kavro/+/+/status'] : ['kavro/#'];
  const c = await mqtt.connectAsync(`mqtt://127.0.0.1:${port}`, { reconnectPeriod: 0, ...auth });
  const seen = new Map();
  let last = Date.now();
  c.on('message', (topic, payload, packet) => {
    if (packet.retain) seen.set(topic, payload.toString());
    last = Date.now();
  });
  await c.subscribeAsync(filters, { qos: 1 });
  const start = Date.now();
  while ((seen.size < least || Date.now() - last < 1000) && Date.now() - start < DEADLINE) await new Promise((r) => setTimeout(r, 100));
  await c.endAsync();
  return seen;
}

function topics(sites, units) {
  const t = [];
  for (let i = 1; i <= sites; i++) {
    const site = `kiosk-${String(i).padStart(4, '0')}`;
    t.push(`kavro/${site}/online`);
    for (let j = 1; j <= units; j++) t.push(`kavro/${site}/CardReader${j}/status`);
  }
  return t.sort();
}

const STATUS_KEYS = ['cardReader', 'common', 'kavro', 'since'];
const KAVRO_KEYS = ['address', 'binCapacity', 'binStatus', 'binThreshold', 'detail', 'line', 'mqttCommands',
  'name', 'port', 'profile', 'rate', 'reason', 'simulated', 'state'];
const DEVICES = ['online', 'offline', 'hardwareError', 'deviceBusy', 'noDevice', 'starting'];
const MEDIA = ['present', 'notPresent', 'entering', 'jammed', 'unknown'];

// Checks every payload against the shape kavrod publishes; returns the statuses.
function checkShapes(seen) {
  const statuses = [];
  for (const [topic, text] of seen) {
    const parts = topic.split('/');
    if (parts.length === 3) {
      assert.ok(text === 'true' || text === 'false', `${topic}: ${text}`);
      continue;
    }
    const s = JSON.parse(text);
    assert.deepEqual(Object.keys(s).sort(), STATUS_KEYS, topic);
    for (const k of KAVRO_KEYS) assert.ok(k in s.kavro, `${topic}: no kavro.${k}`);
    assert.equal(s.kavro.name, parts[2], topic);
    assert.ok(DEVICES.includes(s.common.device), `${topic}: device ${s.common.device}`);
    assert.ok(MEDIA.includes(s.cardReader.media), `${topic}: media ${s.cardReader.media}`);
    assert.equal(typeof s.kavro.mqttCommands, 'boolean', topic);
    assert.ok([null, 'ok', 'high', 'full'].includes(s.kavro.binStatus), topic);
    assert.ok(!Number.isNaN(Date.parse(s.since)), `${topic}: since ${s.since}`);
    // What the unit reports follows from whether it answers, as in kavrod.
    const answers = s.common.device === 'online' || s.common.device === 'deviceBusy';
    assert.equal(s.kavro.state !== null, answers, `${topic}: state ${s.kavro.state} with ${s.common.device}`);
    assert.equal(s.kavro.binStatus !== null, answers, topic);
    if (!answers) assert.equal(s.cardReader.media, 'unknown', topic);
    statuses.push(s);
  }
  return statuses;
}

const checks = [];
function check(name, fn) {
  checks.push({ name, fn });
}

const broker = await startBroker();
const url = `mqtt://127.0.0.1:${broker.tcp}`;
const dir = mkdtempSync(join(tmpdir(), 'kavro-load-smoke-'));

check('a load leaves exactly its retained topics, in the status shape, the same for one seed', async () => {
  const first = await run([LOAD, '--url', url, '--sites', '5', '--seed', '7']);
  assert.equal(first.code, 0, first.err);
  assert.equal(first.lines[0].phase, 'load');
  assert.equal(first.lines[0].messages, 15);
  const seen = await retained(broker.tcp, {}, 15);
  assert.deepEqual([...seen.keys()].sort(), topics(5, 2));
  checkShapes(seen);

  const again = await run([LOAD, '--url', url, '--sites', '5', '--seed', '7']);
  assert.equal(again.code, 0, again.err);
  assert.deepEqual(await retained(broker.tcp, {}, 15), seen);
  const other = await run([LOAD, '--url', url, '--sites', '5', '--seed', '8']);
  assert.equal(other.code, 0, other.err);
  assert.notDeepEqual(await retained(broker.tcp, {}, 15), seen);
});

check('churn changes statuses and sites but adds no topic', async () => {
  const r = await run([LOAD, '--url', url, '--sites', '5', '--units', '3', '--rate', '40', '--seconds', '1']);
  assert.equal(r.code, 0, r.err);
  const churn = r.lines.find((l) => l.phase === 'churn');
  assert.equal(churn.changes, 40);
  assert.ok(churn.messages >= 40, JSON.stringify(churn));
  const seen = await retained(broker.tcp, {}, 20);
  assert.deepEqual([...seen.keys()].sort(), topics(5, 3));
  checkShapes(seen);

  const only = await run([LOAD, '--url', url, '--sites', '5', '--units', '3', '--rate', '40', '--seconds', '1', '--churn-only']);
  assert.equal(only.code, 0, only.err);
  assert.deepEqual(only.lines.map((l) => l.phase), ['churn']);
  assert.deepEqual([...(await retained(broker.tcp, {}, 20)).keys()].sort(), topics(5, 3));
});

check('--clear leaves none of the topics', async () => {
  const r = await run([LOAD, '--url', url, '--sites', '5', '--units', '3', '--clear']);
  assert.equal(r.code, 0, r.err);
  assert.equal(r.lines[0].phase, 'clear');
  assert.equal(r.lines[0].messages, 20);
  assert.deepEqual([...(await retained(broker.tcp)).keys()], []);
});

check('a fleet of 300 holds every case the fleet view shows', async () => {
  const r = await run([LOAD, '--url', url, '--sites', '300']);
  assert.equal(r.code, 0, r.err);
  const seen = await retained(broker.tcp, {}, 900);
  assert.equal(seen.size, 900);
  const statuses = checkShapes(seen);
  const online = [...seen].filter(([t]) => t.endsWith('/online')).map(([, v]) => v);
  assert.ok(online.includes('false') && online.includes('true'), 'some sites offline, most online');
  assert.ok(online.filter((v) => v === 'true').length > 0.9 * online.length);
  const has = (f) => statuses.some(f);
  for (const [what, f] of [
    ['jammed', (s) => s.cardReader.media === 'jammed'],
    ['a card present', (s) => s.cardReader.media === 'present'],
    ['hardwareError', (s) => s.common.device === 'hardwareError'],
    ['offline unit', (s) => s.common.device === 'offline'],
    ['bin high', (s) => s.kavro.binStatus === 'high'],
    ['bin full', (s) => s.kavro.binStatus === 'full'],
    ['bin not configured', (s) => s.kavro.binCapacity === 0],
    ['takes commands', (s) => s.kavro.mqttCommands],
    ['takes no commands', (s) => !s.kavro.mqttCommands],
  ])
    assert.ok(has(f), `no unit ${what}`);
  const clear = await run([LOAD, '--url', url, '--sites', '300', '--clear']);
  assert.equal(clear.code, 0, clear.err);
  assert.equal((await retained(broker.tcp)).size, 0);
});

check('bad arguments and a missing broker end with an error and publish nothing', async () => {
  const closed = createServer();
  await new Promise((r) => closed.listen(0, '127.0.0.1', r));
  const nobody = closed.address().port;
  await new Promise((r) => closed.close(r));
  for (const [args, message] of [
    [['--sites', '5'], /--url/],
    [['--url', url, '--sites', 'many'], /--sites/],
    [['--url', url, '--sites', '0'], /--sites/],
    [['--url', url, '--prefix', 'a/b'], /--prefix/],
    [['--url', url, '--rate', '-1'], /--rate/],
    [['--url', url, '--churn-only'], /--churn-only/],
    [['--url', url, '--credentials', join(dir, 'absent.json')], /credentials file/],
    [['--url', `mqtt://127.0.0.1:${nobody}`, '--sites', '5'], /cannot connect|closed/],
  ]) {
    const r = await run([LOAD, ...args]);
    assert.notEqual(r.code, 0, args.join(' '));
    assert.match(r.err, message, args.join(' '));
  }
  assert.equal((await retained(broker.tcp)).size, 0);
});

check('a kiosk account loads its own site from a credentials file and is refused the others', async () => {
  const accounts = join(dir, 'accounts.json');
  writeFileSync(accounts, JSON.stringify({ kiosks: { 'kiosk-0001': 'k1' }, operators: { viewer: { password: 'v', commands: false } } }));
  const guarded = await startBroker(['--accounts', accounts]);
  try {
    const gurl = `mqtt://127.0.0.1:${guarded.tcp}`;
    const credentials = join(dir, 'kiosk.json');
    writeFileSync(credentials, JSON.stringify({ username: 'kiosk-0001', password: 'k1' }));
    const own = await run([LOAD, '--url', gurl, '--sites', '1', '--credentials', credentials]);
    assert.equal(own.code, 0, own.err);
    const viewer = { username: 'viewer', password: 'v' };
    assert.deepEqual([...(await retained(guarded.tcp, viewer, 3)).keys()].sort(), topics(1, 2));

    const others = await run([LOAD, '--url', gurl, '--sites', '3', '--credentials', credentials]);
    assert.notEqual(others.code, 0);
    assert.match(others.err, /closed the connection/);
    assert.deepEqual([...(await retained(guarded.tcp, viewer, 3)).keys()].sort(), topics(1, 2));

    writeFileSync(credentials, JSON.stringify({ username: 'kiosk-0001', password: 'wrong' }));
    const wrong = await run([LOAD, '--url', gurl, '--sites', '1', '--credentials', credentials]);
    assert.notEqual(wrong.code, 0);
    assert.match(wrong.err, /cannot connect|closed/);
  } finally {
    guarded.process.kill('SIGTERM');
  }
});

let failed = 0;
try {
  for (const { name, fn } of checks) {
    try {
      await fn();
      process.stdout.write(`ok: ${name}\n`);
    } catch (e) {
      failed++;
      process.stdout.write(`FAILED: ${name}\n${e.stack}\n`);
    }
  }
} finally {
  broker.process.kill('SIGTERM');
  rmSync(dir, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
