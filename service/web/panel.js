// The unit panel: lists the service's units, shows each one's status and
// state live, runs its commands and keeps a trace of every exchange. It
// speaks only to the service that served it, over the same WebSocket API as
// any other client, and takes command names, parameters, result meanings and
// line rates from the service's capabilities.
'use strict';

(() => {
  const API_PATH = '/xfs4iot/v1.0/';
  const TOKEN_KEY = 'kavro.panel.token';
  const TRACE_LIMIT = 1000;
  const BACKOFF_MS = [500, 1000, 2000, 4000, 8000, 15000];
  const COMMAND_GUARD_MS = 60000;

  const $ = (sel, root = document) => root.querySelector(sel);

  function el(tag, attrs = {}, ...children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs)) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'class') node.className = v;
      else if (k === 'text') node.textContent = v;
      else if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
      else node.setAttribute(k, v === true ? '' : String(v));
    }
    for (const c of children) if (c !== null && c !== undefined) node.append(c);
    return node;
  }

  // ---- token ---------------------------------------------------------------

  const token = {
    value: sessionStorage.getItem(TOKEN_KEY) || '',
    asking: null,
    // A token in the address (?token=) is taken once and removed from the
    // address bar so that it does not stay in the history.
    fromAddress() {
      const params = new URLSearchParams(location.search);
      const t = params.get('token');
      if (!t) return;
      this.set(t);
      params.delete('token');
      const rest = params.toString();
      history.replaceState(null, '', location.pathname + (rest ? '?' + rest : '') + location.hash);
    },
    set(t) {
      this.value = t;
      if (t) sessionStorage.setItem(TOKEN_KEY, t);
      else sessionStorage.removeItem(TOKEN_KEY);
    },
    // Shows the dialog once for all connections waiting on a token.
    ask(refused) {
      if (this.asking) return this.asking;
      const dialog = $('#token-dialog');
      const input = $('#token-input');
      const p = dialog.querySelector('p');
      p.textContent = refused
        ? 'The service refused the token. Enter it again; it is kept for this browser session only.'
        : 'This service asks for a token. It is kept for this browser session only.';
      input.value = '';
      this.asking = new Promise((resolve) => {
        dialog.addEventListener('close', () => {
          this.set(input.value.trim());
          this.asking = null;
          resolve();
        }, { once: true });
      });
      dialog.showModal();
      input.focus();
      return this.asking;
    },
    url(path) {
      const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
      const q = this.value ? '?token=' + encodeURIComponent(this.value) : '';
      return `${scheme}//${location.host}${path}${q}`;
    },
  };

  // Whether a failed connection failed for want of a token: the service
  // answers plain HTTP requests with 401 then.
  async function needsToken() {
    try {
      const headers = token.value ? { Authorization: 'Bearer ' + token.value } : {};
      const r = await fetch('/healthz', { headers, cache: 'no-store' });
      return r.status === 401;
    } catch {
      return false;
    }
  }

  // ---- one WebSocket with requests and their completions -------------------

  let nextRequestId = 1;

  class Link {
    constructor(path, { onEvent, onUp, onDown }) {
      this.path = path;
      this.onEvent = onEvent;
      this.onUp = onUp;
      this.onDown = onDown;
      this.pending = new Map();
      this.attempt = 0;
      this.ws = null;
      this.timer = null;
      this.closed = false;
      this.everOpened = false;
    }

    start() {
      this.closed = false;
      this.connect();
    }

    stop() {
      this.closed = true;
      clearTimeout(this.timer);
      if (this.ws) this.ws.close();
    }

    connect() {
      const ws = new WebSocket(token.url(this.path));
      this.ws = ws;
      let opened = false;
      ws.onopen = () => {
        opened = true;
        this.everOpened = true;
        this.attempt = 0;
        this.onUp();
      };
      ws.onmessage = (ev) => this.receive(ev.data);
      ws.onclose = async () => {
        if (this.ws !== ws) return;
        this.ws = null;
        for (const p of this.pending.values()) p.fail(new Error('the connection to the service was lost'));
        this.pending.clear();
        if (this.closed) return;
        if (!opened && (await needsToken())) {
          await token.ask(Boolean(token.value));
          if (!this.closed) this.connect();
          return;
        }
        const delay = BACKOFF_MS[Math.min(this.attempt, BACKOFF_MS.length - 1)];
        this.attempt += 1;
        this.onDown(delay, this.attempt);
        this.timer = setTimeout(() => this.connect(), delay);
      };
    }

    receive(text) {
      let msg;
      try {
        msg = JSON.parse(text);
      } catch {
        return;
      }
      const h = msg && msg.header;
      if (!h) return;
      const p = this.pending.get(h.requestId);
      if (h.type === 'acknowledge' && p) {
        if (h.status) {
          this.pending.delete(h.requestId);
          p.fail(new Error(`the service did not accept the command: ${h.status}`));
        }
      } else if (h.type === 'completion' && p) {
        this.pending.delete(h.requestId);
        p.done(msg);
      } else if (h.type === 'event' || h.type === 'unsolicited') {
        this.onEvent(msg);
      }
    }

    // Sends a command; resolves with its completion message.
    request(name, payload = {}) {
      return new Promise((resolve, reject) => {
        if (!this.ws || this.ws.readyState !== WebSocket.OPEN) {
          reject(new Error('not connected to the service'));
          return;
        }
        const requestId = nextRequestId++;
        const guard = setTimeout(() => {
          this.pending.delete(requestId);
          reject(new Error('no completion from the service'));
        }, COMMAND_GUARD_MS);
        this.pending.set(requestId, {
          done: (m) => { clearTimeout(guard); resolve(m); },
          fail: (e) => { clearTimeout(guard); reject(e); },
        });
        this.ws.send(JSON.stringify({
          header: { type: 'command', name, requestId, version: '2.0' },
          payload,
        }));
      });
    }

    get up() {
      return Boolean(this.ws && this.ws.readyState === WebSocket.OPEN);
    }
  }

  // ---- helpers over the service's messages ---------------------------------

  // Hex text ("313030" or "31 30 30") as a list of byte values.
  function hexBytes(hex) {
    if (typeof hex !== 'string') return [];
    const clean = hex.replace(/[^0-9a-fA-F]/g, '');
    const out = [];
    for (let i = 0; i + 1 < clean.length; i += 2) out.push(parseInt(clean.slice(i, i + 2), 16));
    return out;
  }
  const hex2 = (b) => b.toString(16).toUpperCase().padStart(2, '0');
  const printable = (b) => (b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '·');

  const traceLines = (trace) => (Array.isArray(trace) ? trace.map(String) : []);

  // "CaptureCardOut" -> "Capture card out".
  function wordsOf(name) {
    const s = name.replace(/([a-z])([A-Z])/g, '$1 $2').replace(/([A-Z]+)([A-Z][a-z])/g, '$1 $2');
    return s.charAt(0).toUpperCase() + s.slice(1).toLowerCase();
  }

  // The button text of a command: the service's short name ("get-address"
  // -> "Get address"), else the message name in words.
  function labelOf(c) {
    if (!c.name) return wordsOf(c.message.replace(/^Kavro\./, ''));
    const t = c.name.replace(/-/g, ' ');
    return t.charAt(0).toUpperCase() + t.slice(1);
  }

  const time = (d) => d.toLocaleTimeString([], { hour12: false }) + '.' + String(d.getMilliseconds()).padStart(3, '0');
  // A trace line's stamp as the tool prints it, "10:02:03.417 +12.0 ms": the
  // panel has the lines when the completion comes, so the first (the frame
  // sent) has the time the command was sent, the others the completion's.
  const stamps = (entry) => entry.lines.map((_, i) => (i === 0 || !entry.done
    ? `${time(entry.time)} +0.0 ms`
    : `${time(entry.done)} +${(entry.done - entry.time).toFixed(1)} ms`));

  // ---- parameters ----------------------------------------------------------

  // The typed byte's grammar as the service publishes it (capabilities'
  // kavro.byteGrammar): its words and its forms, each pattern compiled as
  // published. A text matches at most one form.
  function compileGrammar(g) {
    const forms = ((g && g.forms) || []).map((f) => ({ ...f, re: new RegExp(f.pattern) }));
    return { text: (g && g.text) || '', forms, examples: forms.map((f) => f.example).join(', ') };
  }

  // The byte a text stands for in the grammar, or undefined.
  function byteOf(grammar, text) {
    for (const f of grammar.forms) {
      const m = f.re.exec(text);
      if (m) return f.value === 'hex' ? parseInt(m[1], 16) : m[1].charCodeAt(0);
    }
    return undefined;
  }

  // Reads a parameter input by its published field: a byte in the grammar
  // (sent as the typed text, which the service reads by the same grammar),
  // an address up to the field's max, or one of the field's rates.
  // Returns {value, byte?} or {error}.
  function readParam(p, raw, grammar) {
    const text = raw.trim();
    if (p.kind === 'rate') {
      const n = Number(text);
      return p.rates.includes(n) ? { value: n } : { error: `one of ${p.rates.join(', ')}` };
    }
    if (p.kind === 'address') {
      const range = `a number from 0 to ${p.max}`;
      if (!/^\d{1,3}$/.test(text)) return { error: range };
      const n = Number(text);
      return n <= p.max ? { value: n } : { error: range };
    }
    const byte = byteOf(grammar, raw);
    return byte === undefined ? { error: `one byte: ${grammar.text}` } : { value: raw, byte };
  }

  // What a byte input will send, shown beside it.
  function describeParam(p, r) {
    if (r.error || p.kind !== 'byte') return '';
    return `0x${hex2(r.byte)}` + (r.byte >= 0x20 && r.byte < 0x7f ? ` '${String.fromCharCode(r.byte)}'` : '');
  }

  // ---- the trace panel -----------------------------------------------------

  const trace = {
    entries: [],
    list: null,
    init() {
      this.list = $('#trace-list');
      $('#trace-copy').addEventListener('click', () => this.copy());
      $('#trace-download').addEventListener('click', () => this.download());
      $('#trace-clear').addEventListener('click', () => this.clear());
      this.refresh();
    },
    add(entry) {
      this.entries.push(entry);
      if (this.entries.length > TRACE_LIMIT) {
        this.entries.shift();
        this.list.lastElementChild?.remove();
      }
      const stamped = stamps(entry);
      const lines = entry.lines.map((l, i) => {
        const dir = /^\s*(TX|RX)\b/i.exec(l);
        return el('div', { class: 'line' + (dir ? ' ' + dir[1].toLowerCase() : ''), 'data-stamp': stamped[i] }, l);
      });
      const item = el('li', { class: 'entry', 'data-outcome': entry.ok ? 'ok' : 'fail' },
        el('div', { class: 'entry-head' },
          el('time', { datetime: entry.time.toISOString(), text: time(entry.time) }),
          el('span', { class: 'entry-unit', text: entry.unit }),
          el('span', { class: 'entry-command', text: entry.command }),
          el('span', { class: 'entry-result', text: entry.result })),
        lines.length ? el('div', { class: 'lines' }, ...lines)
          : el('div', { class: 'lines none', text: 'nothing reached the line' }));
      this.list.prepend(item);
      this.refresh();
    },
    refresh() {
      $('#trace-count').textContent = String(this.entries.length);
      $('#trace-empty').hidden = this.entries.length > 0;
    },
    // The trace as text, oldest first as a log reads.
    text() {
      return this.entries.map((e) =>
        [`${e.time.toISOString()} ${e.unit} ${e.command}: ${e.result}`, ...stamps(e).map((s, i) => `  ${s}  ${e.lines[i]}`)].join('\n'))
        .join('\n') + '\n';
    },
    note(msg) {
      const n = $('#trace-note');
      n.textContent = msg;
      clearTimeout(this.noteTimer);
      this.noteTimer = setTimeout(() => { n.textContent = ''; }, 4000);
    },
    async copy() {
      const text = this.text();
      try {
        await navigator.clipboard.writeText(text);
      } catch {
        // Without the clipboard API (plain http on another host): a hidden
        // text area and the copy command.
        const area = el('textarea', { class: 'offscreen' });
        area.value = text;
        document.body.append(area);
        area.select();
        document.execCommand('copy');
        area.remove();
      }
      this.note(`Copied ${this.entries.length} exchanges.`);
    },
    download() {
      const blob = new Blob([this.text()], { type: 'text/plain' });
      const a = el('a', { href: URL.createObjectURL(blob), download: `kavro-trace-${new Date().toISOString().replace(/[:.]/g, '-')}.txt` });
      document.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(a.href), 1000);
      this.note('Trace downloaded.');
    },
    clear() {
      this.entries = [];
      this.list.replaceChildren();
      this.refresh();
      this.note('Trace cleared.');
    },
  };

  // ---- confirming commands that may cut the unit off -----------------------

  // What each such command will change, in words, from its payload and what
  // the card knows of the unit.
  const CONFIRM = {
    'Kavro.SetBaud': (p, u) => ({
      title: `Change the unit's line rate to ${p.baud} baud?`,
      text: `The unit then talks at ${p.baud} baud, but the service keeps its port at ${u.rate ?? 'its configured'} baud: `
        + `the unit may become unreachable until the configured rate is changed to ${p.baud} and the service restarted.`,
      ok: `Set ${p.baud} baud`,
    }),
    'Kavro.SetMacAddr': (p, u) => ({
      title: `Change the unit's address from ${u.address ?? '?'} to ${p.newAddress}?`,
      text: `The service then talks to the unit at address ${p.newAddress}. If the change does not take, `
        + 'the unit may become unreachable.',
      ok: `Set address ${p.newAddress}`,
    }),
    'Kavro.MacInit': (p, u) => ({
      title: 'Initialise the unit?',
      text: `This writes ${p.param1} and ${p.param2} into the unit at address ${p.address ?? u.address ?? '?'}; `
        + 'its settings change and it may become unreachable at its present address or rate.',
      ok: 'Initialise',
    }),
  };

  // Asks in a modal dialog; resolves true only for the dialog's own
  // confirm button (Cancel and Escape say no).
  function confirmCommand({ title, text, ok }) {
    const dialog = $('#confirm-dialog');
    $('#confirm-title').textContent = title;
    $('#confirm-text').textContent = text;
    $('#confirm-ok').textContent = ok;
    dialog.returnValue = '';
    return new Promise((resolve) => {
      dialog.addEventListener('close', () => resolve(dialog.returnValue === 'confirm'), { once: true });
      dialog.showModal();
      $('#confirm-cancel').focus();
    });
  }

  // ---- a unit card ---------------------------------------------------------

  const DEVICE_TEXT = {
    starting: 'Starting',
    online: 'Online',
    offline: 'Offline',
    noDevice: 'No device',
    hardwareError: 'Hardware error',
    deviceBusy: 'Busy',
    unknown: 'Unknown',
  };
  // Commands are offered while the device answers, or says it is in trouble
  // (a reset may bring it back).
  const DEVICE_USABLE = new Set(['online', 'hardwareError', 'deviceBusy']);

  const POSITION_TEXT = {
    none: 'no card',
    slot: 'card at the slot',
    transport: 'card in the transport',
    bin: 'card captured',
    jammed: 'card jammed',
    unknown: 'position unknown',
  };
  const MEDIA_POSITION = { entering: 'slot', present: 'transport', notPresent: 'none', jammed: 'jammed' };

  class UnitCard {
    constructor(name) {
      this.name = name;
      this.device = 'unknown';
      this.busy = false;
      this.binCount = null;
      this.caps = null;
      this.node = $('#unit-template').content.firstElementChild.cloneNode(true);
      this.node.dataset.unit = name;
      $('.unit-name', this.node).textContent = name;
      this.link = new Link(API_PATH + encodeURIComponent(name), {
        onEvent: (m) => this.event(m),
        onUp: () => this.up(),
        onDown: () => this.setDevice(this.device, true),
      });
      this.setDevice('unknown', true);
    }

    start() { this.link.start(); }
    stop() { this.link.stop(); }

    async up() {
      try {
        const caps = await this.link.request('Common.Capabilities');
        this.capabilities(caps.payload || {});
        const status = await this.link.request('Common.Status');
        this.status(status.payload || {});
      } catch (e) {
        this.showResult({ command: 'connect', ok: false, name: 'Not connected', meaning: e.message });
      }
    }

    event(msg) {
      if (msg.header.name === 'Common.StatusChangedEvent') this.status(msg.payload || {});
    }

    // ---- capabilities: what this unit's service offers
    capabilities(caps) {
      this.caps = caps;
      const kavro = caps.kavro || {};
      const info = (caps.common && caps.common.deviceInformation) || [];
      this.setMeta({ ...kavro, model: (info[0] && info[0].modelName) || '' });
      this.setSimulated(kavro.simulated);
      this.results = new Map((kavro.results || []).map((r) => [r.name, r.meaning]));
      this.rates = kavro.rates || [];
      this.grammar = compileGrammar(kavro.byteGrammar);
      this.buildCommands((kavro.commands || []).map((c) => ({
        ...c,
        params: (c.fields || []).map((f) => ({
          field: f.name,
          kind: f.kind,
          max: f.max,
          rates: f.rates || this.rates,
          help: f.help || '',
          label: wordsOf(f.name).replace(/(\D)(\d)$/, '$1 $2'),
          optional: f.required === false,
        })),
      })));
    }

    setMeta({ port, line, rate, address, model }) {
      if (port !== undefined) {
        const node = $('.meta-port', this.node);
        node.textContent = port === '@sim' ? 'built-in simulated unit' : port;
        node.title = line && line !== port ? `opened as ${line}` : '';
      }
      if (rate !== undefined) {
        this.rate = rate;
        $('.meta-rate', this.node).textContent = `${rate} baud`;
      }
      if (address !== undefined) {
        this.address = address;
        $('.meta-address', this.node).textContent = String(address);
      }
      if (model) $('.meta-model', this.node).textContent = model;
    }

    setSimulated(simulated) {
      if (simulated === undefined) return;
      this.node.dataset.simulated = simulated ? 'true' : 'false';
      $('.sim-badge', this.node).hidden = !simulated;
    }

    // Why the unit is not online, as the service says, beside its status.
    setReason(reason, detail) {
      this.reason = reason || null;
      this.detail = detail || '';
      this.showReason();
    }

    showReason() {
      const node = $('.device-reason', this.node);
      const shown = Boolean(this.link.up && this.reason && this.device !== 'online');
      node.hidden = !shown;
      node.dataset.reason = shown ? this.reason : '';
      node.textContent = shown ? this.detail || this.reason : '';
    }

    buildCommands(list) {
      const box = $('.commands', this.node);
      box.replaceChildren();
      const plain = el('div', { class: 'command-row', role: 'group', 'aria-label': 'Commands' });
      const withParams = el('div', { class: 'command-forms' });
      for (const c of list) {
        const params = c.params || [];
        const label = labelOf(c);
        if (params.length === 0) {
          plain.append(el('button', {
            type: 'button', class: 'cmd', 'data-command': c.message, title: c.summary || '',
            onclick: () => this.run(c, label, {}),
          }, label));
          continue;
        }
        const form = el('form', {
          class: 'command-form ' + (params.length === 1 ? 'single' : 'multi'), 'data-command': c.message, novalidate: true,
        });
        const fields = [];
        const inputs = el('div', { class: 'fields' });
        for (const p of params) {
          const id = `${this.name}-${c.message}-${p.field}`.replace(/[^A-Za-z0-9_-]/g, '_');
          let input;
          if (p.kind === 'rate') {
            input = el('select', { id, name: p.field });
            for (const r of p.rates) input.append(el('option', { value: r, selected: r === 9600 }, `${r}`));
          } else {
            input = el('input', {
              id, name: p.field, type: 'text', autocomplete: 'off', spellcheck: 'false',
              inputmode: p.kind === 'address' ? 'numeric' : 'text',
              placeholder: p.optional ? "unit's" : p.kind === 'address' ? `0–${p.max}` : this.grammar.examples,
              title: p.kind === 'byte' ? `${p.help}: ${this.grammar.text}` : p.help,
              maxlength: 8, 'aria-describedby': id + '-err',
            });
          }
          const err = el('span', { class: 'field-error', id: id + '-err', 'aria-live': 'polite' });
          const hint = el('span', { class: 'field-hint' });
          input.addEventListener('input', () => {
            hint.textContent = input.value ? describeParam(p, readParam(p, input.value, this.grammar)) : '';
            err.textContent = '';
            input.removeAttribute('aria-invalid');
          });
          fields.push({ p, input, err });
          inputs.append(el('label', { for: id, class: 'field' },
            el('span', { class: 'field-name', text: params.length === 1 ? `${label}: ${p.label || p.field}` : (p.label || p.field) }), input, hint, err));
        }
        form.append(inputs, el('button', { type: 'submit', class: 'cmd', title: c.summary || '' }, label));
        form.addEventListener('submit', (ev) => {
          ev.preventDefault();
          const payload = {};
          let ok = true;
          for (const { p, input, err } of fields) {
            if (p.optional && input.value.trim() === '') continue;
            const r = readParam(p, input.value, this.grammar);
            err.textContent = r.error ? `Enter ${r.error}.` : '';
            input.setAttribute('aria-invalid', r.error ? 'true' : 'false');
            if (r.error) {
              if (ok) input.focus();
              ok = false;
            } else payload[p.field] = r.value;
          }
          if (ok) this.run(c, label, payload);
        });
        withParams.append(form);
      }
      box.append(plain, withParams);
      this.refreshControls();
    }

    // ---- status: from Common.Status and Common.StatusChangedEvent
    status(payload) {
      const common = payload.common || {};
      if (common.device) this.setDevice(common.device);
      const kavro = payload.kavro || {};
      this.setMeta({ ...kavro, model: '' });
      this.setSimulated(kavro.simulated);
      if ('reason' in kavro) this.setReason(kavro.reason, kavro.detail);
      if (typeof kavro.state === 'string') this.setState(hexBytes(kavro.state));
      const cr = payload.cardReader || {};
      this.setDecoded(cr.media, kavro.binCount);
    }

    setDevice(device, linkChanged = false) {
      this.device = device;
      const connected = this.link.up;
      const shown = connected ? device : 'service';
      this.node.dataset.device = shown;
      $('.badge', this.node).textContent = connected ? (DEVICE_TEXT[device] || device) : 'No service';
      if (linkChanged && !connected) this.node.dataset.device = 'service';
      this.showReason();
      this.refreshControls();
    }

    setState(bytes) {
      const list = $('.state-bytes', this.node);
      list.replaceChildren(...bytes.map((b, i) => el('li', { title: `byte ${i + 1}: 0x${hex2(b)}` },
        el('span', { class: 'hex', text: hex2(b) }),
        el('span', { class: 'chr', text: printable(b) }))));
    }

    // The picture, from the media and bin count that the unit's decoding
    // profile gives; hidden for a unit without one.
    setDecoded(media, binCount) {
      const fig = $('.picture', this.node);
      const pos = MEDIA_POSITION[media];
      const known = pos !== undefined || (binCount !== undefined && binCount !== null);
      fig.hidden = !known;
      if (!known) return;
      const where = pos || 'unknown';
      fig.dataset.position = where;
      $('.position-text', this.node).textContent = POSITION_TEXT[where] || where;
      if (binCount !== undefined && binCount !== null) {
        const before = this.binCount;
        this.binCount = binCount;
        $('.bin-count', this.node).textContent = String(binCount);
        this.drawBin(binCount);
        if (before !== null && binCount !== before) {
          fig.classList.remove('captured');
          void fig.getBoundingClientRect();
          fig.classList.add('captured');
        }
      }
    }

    drawBin(count) {
      const stack = $('.bin-stack', this.node);
      const shown = Math.min(count, 9);
      const cards = [];
      for (let i = 0; i < shown; i += 1) {
        const r = document.createElementNS('http://www.w3.org/2000/svg', 'rect');
        r.setAttribute('x', '230');
        r.setAttribute('y', String(76 - i * 6));
        r.setAttribute('width', '56');
        r.setAttribute('height', '4');
        r.setAttribute('rx', '1.5');
        cards.push(r);
      }
      stack.replaceChildren(...cards);
    }

    refreshControls() {
      const usable = this.link.up && DEVICE_USABLE.has(this.device) && !this.busy;
      for (const c of this.node.querySelectorAll('.commands button, .commands input, .commands select')) c.disabled = !usable;
      this.node.classList.toggle('busy', this.busy);
      this.node.setAttribute('aria-busy', this.busy ? 'true' : 'false');
    }

    // ---- running a command
    async run(c, label, payload) {
      if (this.busy) return;
      const ask = CONFIRM[c.message];
      if (ask && !(await confirmCommand(ask(payload, this)))) return;
      if (this.busy) return;
      this.busy = true;
      this.refreshControls();
      this.showResult({ command: label, running: true, name: 'Running…', meaning: '' });
      const started = new Date();
      try {
        const m = await this.link.request(c.message, payload);
        const completed = new Date();
        // The outcome is the completion header's; the unit's own result
        // and data are in the payload.
        const h = m.header || {};
        const p = m.payload || {};
        const code = h.completionCode;
        const resultName = p.resultName || code || 'no result';
        const ok = code === 'success' && (p.result === undefined || p.result === 0);
        const meaning = h.errorDescription || this.results.get(resultName) || '';
        const data = hexBytes(p.data);
        this.showResult({ command: label, ok, name: resultName, meaning, data });
        if (c.message === 'Kavro.QueryState' && ok && data.length) this.setState(data);
        // A command may change what the status shows without an event (a
        // new address): read it again.
        if (ok) this.link.request('Common.Status').then((r) => this.status(r.payload || {}), () => {});
        // A reset reads the unit's identification, which the capabilities
        // report as its model.
        if (c.message === 'Kavro.Reset' && ok) this.link.request('Common.Capabilities').then((r) => this.setMeta({ model: r.payload?.common?.deviceInformation?.[0]?.modelName }), () => {});
        trace.add({ time: started, done: completed, unit: this.name, command: label, result: resultName, ok, lines: traceLines(p.trace) });
      } catch (e) {
        this.showResult({ command: label, ok: false, name: 'Not sent', meaning: e.message });
        trace.add({ time: started, unit: this.name, command: label, result: 'not sent: ' + e.message, ok: false, lines: [] });
      } finally {
        this.busy = false;
        this.refreshControls();
      }
    }

    showResult({ command, ok, running, name, meaning, data }) {
      const box = $('.result', this.node);
      box.dataset.outcome = running ? 'running' : ok ? 'ok' : 'fail';
      $('.result-command', box).textContent = command;
      $('.result-name', box).textContent = name;
      $('.result-meaning', box).textContent = meaning || '';
      $('.result-data', box).textContent = data && data.length ? data.map(hex2).join(' ') : '';
    }
  }

  // ---- the publisher: which units there are --------------------------------

  const units = new Map();

  function serviceBanner(state, text) {
    const s = $('#service');
    s.dataset.state = state;
    $('#service-text').textContent = text;
  }

  const publisher = new Link(API_PATH, {
    onEvent: () => {},
    onUp: async () => {
      serviceBanner('up', 'Connected to the service');
      try {
        const m = await publisher.request('ServicePublisher.GetServices');
        const p = m.payload || {};
        if (p.vendorName) serviceBanner('up', `Connected to ${p.vendorName}`);
        const names = (p.services || []).map((s) => {
          // Only the unit's name is taken from the URI: the page keeps
          // talking to the host that served it.
          const path = new URL(s.serviceURI, location.href).pathname;
          return decodeURIComponent(path.slice(path.lastIndexOf('/') + 1));
        }).filter((n) => n);
        showUnits(names);
      } catch (e) {
        serviceBanner('down', `The service did not list its units: ${e.message}`);
      }
    },
    onDown: (delay, attempt) => {
      const secs = Math.round(delay / 100) / 10;
      serviceBanner('down', `Service unreachable — reconnecting in ${secs} s (attempt ${attempt})`);
      for (const u of units.values()) u.setDevice(u.device, true);
    },
  });

  function showUnits(names) {
    const box = $('#units');
    for (const [name, u] of units) {
      if (!names.includes(name)) {
        u.stop();
        u.node.parentElement.remove();
        units.delete(name);
      }
    }
    for (const name of names) {
      if (units.has(name)) continue;
      const u = new UnitCard(name);
      units.set(name, u);
      box.append(el('div', { class: 'unit-wrap' }, u.node));
      u.start();
    }
    $('#no-units').hidden = units.size > 0;
    if (units.size === 0) $('#no-units').textContent = 'The service has no units configured.';
  }

  // ---- start ---------------------------------------------------------------

  $('#token-dialog').addEventListener('cancel', (ev) => ev.preventDefault());
  token.fromAddress();
  trace.init();
  publisher.start();
  window.kavroPanel = { units, trace };
})();
