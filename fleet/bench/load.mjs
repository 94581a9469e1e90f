// A fleet's retained state and traffic, as kavrod's MQTT bridge would
// publish it, for measuring the fleet view against many kiosks.
//
//   node load.mjs --url mqtt://127.0.0.1:PORT [--credentials FILE]
//                 [--sites 2000] [--units 2] [--prefix kiosk-] [--seed 1]
//                 [--rate R --seconds S [--churn-only]] [--clear]
//
// Publishes, QoS 1 and retained, each site's kavro/<site>/online and each
// unit's kavro/<site>/<unit>/status in kavrod's status shape, with a mix of
// what a fleet shows: a few sites offline, some units jammed or holding a
// card, some bins high or full, some units offline or in hardware error.
// With --rate and --seconds it then changes R statuses a second for S
// seconds over random units (device, card position, bin count), with now and
// then a site going offline and coming back; --churn-only skips the load
// (the fleet is the one the same --seed loaded before). --clear publishes nothing but
// empty retained messages to every topic the same --sites, --units and
// --prefix would publish, which removes them from the broker.
//
// The same --seed gives the same fleet and the same sequence of changes.
// Each phase ends with one JSON line on standard output: what it published
// and how fast. The credentials file is kavrod's: {"username", "password"}.
import { readFileSync } from 'node:fs';
import { parseArgs } from 'node:util';
import mqtt from 'mqtt';

const usage =
  'usage: node load.mjs --url mqtt://HOST:PORT [--credentials FILE] [--sites N] [--units M]\n' +
  '                     [--prefix P] [--seed S] [--rate R --seconds S [--churn-only]] [--clear]';

function fail(message) {
  process.stderr.write(`load.mjs: ${message}\n`);
  process.exit(2);
}

let values;
try {
  ({ values } = parseArgs({
    options: {
      url: { type: 'string' },
      credentials: { type: 'string' },
      username: { type: 'string' },
      password: { type: 'string' },
      sites: { type: 'string', default: '2000' },
      units: { type: 'string', default: '2' },
      prefix: { type: 'string', default: 'kiosk-' },
      seed: { type: 'string', default: '1' },
      rate: { type: 'string', default: '0' },
      seconds: { type: 'string', default: '0' },
      clear: { type: 'boolean', default: false },
      'churn-only': { type: 'boolean', default: false },
      help: { type: 'boolean', default: false },
    },
  }));
} catch (e) {
  fail(`${e.message}\n${usage}`);
}
if (values.help) {
  process.stdout.write(usage + '\n');
  process.exit(0);
}

function count(name, min, max) {
  const text = values[name];
  const n = Number(text);
  if (!/^\d+(\.\d+)?$/.test(text) || n < min || n > max)
    fail(`--${name} must be a number from ${min} to ${max}, not '${text}'`);
  return n;
}

if (!values.url || !/^mqtts?:\/\//.test(values.url)) fail(`--url mqtt://HOST:PORT is needed\n${usage}`);
const sites = Math.floor(count('sites', 1, 1000000));
const units = Math.floor(count('units', 1, 100));
const seed = Math.floor(count('seed', 0, 4294967295));
const rate = count('rate', 0, 100000);
const seconds = count('seconds', 0, 86400);
// A site is one topic level: no separators or wildcards.
if (/[/+#\0]/.test(values.prefix)) fail('--prefix must not hold /, + or #');
if (values['churn-only'] && !(rate > 0 && seconds > 0)) fail('--churn-only needs --rate and --seconds');

const options = { clean: true, reconnectPeriod: 0, connectTimeout: 10000 };
options.clientId = `kavro-load-${process.pid}`;
if (values.credentials) {
  let c;
  try {
    c = JSON.parse(readFileSync(values.credentials, 'utf8'));
  } catch (e) {
    fail(`credentials file ${values.credentials}: ${e.message}`);
  }
  if (typeof c.username !== 'string' || typeof c.password !== 'string')
    fail(`credentials file ${values.credentials} needs string "username" and "password"`);
  options.username = c.username;
  options.password = c.password;
}
if (values.username !== undefined) options.username = values.username;
if (values.password !== undefined) options.password = values.password;

// mulberry32: small, fast and the same on every Node.
function generator(s) {
  let a = s >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const random = generator(seed);
const pick = (table) => {
  // table: [[weight, value], ...], weights summing to 1
  let r = random();
  for (const [w, v] of table) {
    if (r < w) return v;
    r -= w;
  }
  return table[table.length - 1][1];
};

const width = String(sites).length < 4 ? 4 : String(sites).length;
const siteName = (i) => values.prefix + String(i + 1).padStart(width, '0');
const unitName = (j) => `CardReader${j + 1}`;

// The field profile's state bytes: the card position first, the captured
// count as a digit last, as kavrod's profiles read them.
const MEDIA_BYTE = { notPresent: '0', entering: '1', present: '2', jammed: '9' };
const hex = (text) => Buffer.from(text, 'latin1').toString('hex');
const BASE = Date.parse('2026-12-26T06:00:00.000Z');

function newUnit(site, j) {
  const device = pick([
    [0.9, 'online'],
    [0.04, 'hardwareError'],
    [0.04, 'offline'],
    [0.02, 'deviceBusy'],
  ]);
  const media = pick([
    [0.84, 'notPresent'],
    [0.06, 'present'],
    [0.04, 'entering'],
    [0.06, 'jammed'],
  ]);
  // Bins of 9 cards with a threshold of 7: most low, some high, a few full;
  // one unit in ten has neither configured.
  const configured = random() >= 0.1;
  const bin = pick([
    [0.86, Math.floor(random() * 7)],
    [0.1, 7 + Math.floor(random() * 2)],
    [0.04, 9],
  ]);
  return {
    site,
    name: unitName(j),
    port: `/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_K${String(site).padStart(5, '0')}${j}-if00-port0`,
    line: `/dev/ttyUSB${j}`,
    device,
    media,
    bin,
    capacity: configured ? 9 : 0,
    threshold: configured ? 7 : 0,
    since: new Date(BASE + Math.floor(random() * 3600000)).toISOString(),
  };
}

function binStatus(u, known) {
  if (!known) return null;
  if (u.capacity !== 0 && u.bin >= u.capacity) return 'full';
  if (u.threshold !== 0 && u.bin >= u.threshold) return 'high';
  return 'ok';
}

// kavrod's retained status of one unit (keys in its order, as it sends them).
function status(u, commands) {
  const answers = u.device === 'online' || u.device === 'deviceBusy';
  const state = answers ? hex(MEDIA_BYTE[u.media] + '1003' + String(u.bin)) : null;
  const kavro = {
    address: 0,
    binCapacity: u.capacity,
    binStatus: binStatus(u, answers),
    binThreshold: u.threshold,
    detail: answers
      ? null
      : u.device === 'offline'
        ? 'no valid reply (address 0): is it powered, on this line, at this rate and address?'
        : 'bad block check (address 0): noise on the line, or a unit at another rate',
    line: u.line,
    mqttCommands: commands,
    name: u.name,
    port: u.port,
    profile: 'field',
    rate: 9600,
    reason: answers ? null : u.device === 'offline' ? 'noReply' : 'badBlockCheck',
    simulated: false,
    state,
  };
  if (answers) kavro.binCount = u.bin;
  return {
    cardReader: { media: answers ? u.media : 'unknown' },
    common: { device: u.device },
    kavro: Object.fromEntries(Object.entries(kavro).sort(([a], [b]) => (a < b ? -1 : 1))),
    since: u.since,
  };
}

const fleet = [];
for (let i = 0; i < sites; i++) {
  const name = siteName(i);
  const site = { name, online: random() >= 0.03, commands: random() >= 0.2, units: [] };
  for (let j = 0; j < units; j++) site.units.push(newUnit(i + 1, j));
  fleet.push(site);
}

let closing = false;
const client = mqtt.connect(values.url, options);
await new Promise((resolve) => {
  client.once('connect', resolve);
  client.once('error', (e) => fail(`cannot connect to ${values.url}: ${e.message}`));
  client.once('close', () => fail(`the broker at ${values.url} closed the connection`));
});
client.removeAllListeners('close');
client.on('close', () => {
  if (!closing) fail('the broker closed the connection (a refused publish?)');
});

let published = 0;
let bytes = 0;
// Publishes are sent at once and their acknowledgements awaited together,
// at most this many unacknowledged, as a busy broker connection carries them.
const WINDOW = 500;
let inflight = [];
async function publish(topic, payload) {
  const text = payload === '' ? '' : JSON.stringify(payload);
  bytes += topic.length + text.length;
  published++;
  inflight.push(client.publishAsync(topic, text, { qos: 1, retain: true }));
  if (inflight.length >= WINDOW) await drain();
}
async function drain() {
  const waiting = inflight;
  inflight = [];
  await Promise.all(waiting);
}

function report(phase, started, extra = {}) {
  const elapsed = (performance.now() - started) / 1000;
  const line = {
    phase,
    sites,
    units: sites * units,
    messages: published,
    bytes,
    seconds: Number(elapsed.toFixed(3)),
    perSecond: elapsed > 0 ? Math.round(published / elapsed) : null,
    ...extra,
  };
  process.stdout.write(JSON.stringify(line) + '\n');
  published = 0;
  bytes = 0;
}

if (values.clear) {
  const started = performance.now();
  for (const site of fleet) {
    await publish(`kavro/${site.name}/online`, '');
    for (const u of site.units) await publish(`kavro/${site.name}/${u.name}/status`, '');
  }
  await drain();
  report('clear', started);
} else {
  let started = performance.now();
  if (!values['churn-only']) {
    for (const site of fleet) {
      // The status first, as kavrod publishes it, then the site's flag.
      for (const u of site.units) await publish(`kavro/${site.name}/${u.name}/status`, status(u, site.commands));
      await publish(`kavro/${site.name}/online`, site.online);
    }
    await drain();
    report('load', started, {
      offlineSites: fleet.filter((s) => !s.online).length,
      jammed: fleet.flatMap((s) => s.units).filter((u) => u.device === 'online' && u.media === 'jammed').length,
    });
  }

  if (rate > 0 && seconds > 0) {
    started = performance.now();
    const total = Math.round(rate * seconds);
    let done = 0;
    let siteChanges = 0;
    while (done < total) {
      const due = Math.min(total, Math.floor(((performance.now() - started) / 1000) * rate) + 1);
      while (done < due) {
        const site = fleet[Math.floor(random() * fleet.length)];
        done++;
        if (random() < 0.05) {
          // A site's connection lost, or back with its status again.
          site.online = !site.online;
          siteChanges++;
          await publish(`kavro/${site.name}/online`, site.online);
          if (site.online)
            for (const u of site.units) await publish(`kavro/${site.name}/${u.name}/status`, status(u, site.commands));
          continue;
        }
        const u = site.units[Math.floor(random() * site.units.length)];
        const change = pick([
          [0.6, 'media'],
          [0.25, 'device'],
          [0.15, 'bin'],
        ]);
        if (change === 'media')
          u.media = pick([
            [0.4, 'notPresent'],
            [0.3, 'entering'],
            [0.25, 'present'],
            [0.05, 'jammed'],
          ]);
        else if (change === 'device') u.device = u.device === 'online' ? pick([[0.5, 'hardwareError'], [0.5, 'offline']]) : 'online';
        else u.bin = u.bin >= 9 ? 0 : u.bin + 1;
        u.since = new Date().toISOString();
        await publish(`kavro/${site.name}/${u.name}/status`, status(u, site.commands));
      }
      await drain();
      await new Promise((r) => setTimeout(r, 10));
    }
    await drain();
    report('churn', started, { changes: total, siteChanges, rate });
  }
}

closing = true;
await client.endAsync();
