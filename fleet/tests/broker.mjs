// The broker of the fleet tests and benchmarks: aedes with a TCP listener
// (for kavrod, mosquitto_pub and mosquitto_sub) and an MQTT-over-WebSocket
// listener (for the page), both on loopback.
//
//   node broker.mjs [--tcp PORT] [--ws PORT] [--accounts FILE]
//
// Port 0 (the default) takes a free one. Once both listen it prints one
// line, {"tcp": N, "ws": M}, on standard output. SIGTERM or SIGINT closes it.
//
// With --accounts, only the accounts of FILE may connect, each under the
// same rules as the Mosquitto ACL of fleet/broker/ (the kiosk's user is
// its site):
//   {"kiosks": {"SITE": "PASSWORD", ...},
//    "operators": {"NAME": {"password": "PASSWORD", "commands": true|false}, ...}}
// A kiosk writes only its own site's online, status, event and completion
// topics and reads only its own command topics; an operator reads every
// site's online, status, event and completion topics, and reads and writes
// the command topics only with "commands": true. A refused publish closes
// the client's connection (MQTT 3.1.1 has no way to tell the client); a
// refused subscription is answered with the failure code 0x80.
import { readFileSync } from 'node:fs';
import { parseArgs } from 'node:util';
import { Aedes } from 'aedes';
import factory from 'aedes-server-factory';

const { values } = parseArgs({
  options: {
    tcp: { type: 'string', default: '0' },
    ws: { type: 'string', default: '0' },
    accounts: { type: 'string' },
  },
});

// Does the ACL topic pattern cover every topic the filter can match?
export function covers(pattern, filter) {
  const p = pattern.split('/');
  const f = filter.split('/');
  for (let i = 0; i < p.length; i++) {
    if (p[i] === '#') return true;
    if (i >= f.length) return false;
    if (f[i] === '#') return false;
    if (p[i] === '+') continue;
    if (f[i] === '+' || f[i] !== p[i]) return false;
  }
  return p.length === f.length;
}

const READ = ['kavro/+/online', 'kavro/+/+/status', 'kavro/+/+/event', 'kavro/+/+/completion'];
const COMMAND = 'kavro/+/+/command';

function rules(accounts, user) {
  if (accounts.kiosks && Object.hasOwn(accounts.kiosks, user)) {
    const site = `kavro/${user}`;
    return {
      password: accounts.kiosks[user],
      write: [`${site}/online`, `${site}/+/status`, `${site}/+/event`, `${site}/+/completion`],
      read: [`${site}/+/command`],
    };
  }
  const o = accounts.operators && Object.hasOwn(accounts.operators, user) && accounts.operators[user];
  if (!o) return null;
  return {
    password: o.password,
    write: o.commands ? [COMMAND] : [],
    read: o.commands ? [...READ, COMMAND] : READ,
  };
}

const aedes = await Aedes.createBroker();

if (values.accounts) {
  const accounts = JSON.parse(readFileSync(values.accounts, 'utf8'));
  aedes.authenticate = (client, username, password, done) => {
    const r = typeof username === 'string' ? rules(accounts, username) : null;
    if (!r || !password || password.toString() !== r.password) {
      const error = new Error('bad user name or password');
      error.returnCode = 4;
      return done(error, false);
    }
    client.kavroRules = r;
    done(null, true);
  };
  aedes.authorizePublish = (client, packet, done) => {
    // A client of null is the broker itself, publishing a will.
    if (!client) return done(null);
    const r = client.kavroRules;
    if (r && r.write.some((p) => covers(p, packet.topic))) return done(null);
    done(new Error(`not allowed to publish to ${packet.topic}`));
  };
  aedes.authorizeSubscribe = (client, sub, done) => {
    const r = client.kavroRules;
    done(null, r && r.read.some((p) => covers(p, sub.topic)) ? sub : null);
  };
}

aedes.on('clientError', (client, error) => {
  process.stderr.write(`broker: ${client ? client.id : '?'}: ${error.message}\n`);
});

function listen(server, port) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(Number(port), '127.0.0.1', () => resolve(server.address().port));
  });
}

const tcp = factory.createServer(aedes);
const ws = factory.createServer(aedes, { ws: true });
const ports = { tcp: await listen(tcp, values.tcp), ws: await listen(ws, values.ws) };
process.stdout.write(JSON.stringify(ports) + '\n');

function close() {
  tcp.close();
  ws.close();
  aedes.close(() => process.exit(0));
}
process.on('SIGTERM', close);
process.on('SIGINT', close);
