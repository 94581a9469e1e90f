// The fleet view: every site and card unit that the kiosks' service reports
// over MQTT, read straight from the operator's broker over WebSocket.
// Everything from the broker is hostile input: topic levels and payloads
// are shown as text only, malformed messages are counted and ignored, and
// what is kept is bounded.
(function () {
  'use strict';

  const CONFIG = window.kavroFleetConfig || {};
  const LIMIT = {
    sites: 10000, // sites kept; more are counted and ignored
    units: 40000, // units kept over all sites
    events: 50, // events kept per unit
    traces: 20, // completion traces kept per unit
    payload: 256 * 1024, // bytes of one message parsed
    text: 2000, // characters of one value shown
    name: 128, // characters of a site or unit name
  };
  const ROW_HEIGHT = 28; // px, as .units tbody tr in fleet.css
  const COMMAND_TIMEOUT = 30000; // ms the kiosk is given for a command
  const COMPLETION_MARGIN = 10000; // ms more before the page gives up
  const PROBE_TIMEOUT = 5000; // ms for the test message of a command topic to come back
  const KEY = { broker: 'kavroFleet.broker', user: 'kavroFleet.user', password: 'kavroFleet.password' };
  const USABLE = new Set(['online', 'deviceBusy']);

  const $ = (s, root) => (root || document).querySelector(s);
  const el = (tag, attrs, ...children) => {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'class') e.className = v;
      else if (k === 'text') e.textContent = v;
      else e.setAttribute(k, v === true ? '' : String(v));
    }
    for (const c of children) e.append(c instanceof Node ? c : clip(String(c)));
    return e;
  };
  const clip = (s) => (s.length > LIMIT.text ? s.slice(0, LIMIT.text) + '…' : s);
  const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const str = (v) => (typeof v === 'string' ? v : undefined);

  // ---- the model ------------------------------------------------------------

  const sites = new Map(); // name -> {name, online: true|false|null, units: Map}
  let unitCount = 0;
  const stats = {
    connected: false, sites: 0, sitesOnline: 0, units: 0, messages: 0, ignored: 0,
    renders: 0, lastRenderMs: 0, maxRenderMs: 0, totalRenderMs: 0, pending: 0,
  };
  const dropped = { sites: 0, units: 0 };

  function site(name, create) {
    let s = sites.get(name);
    if (!s && create) {
      if (sites.size >= LIMIT.sites) { dropped.sites++; return null; }
      s = { name, online: null, units: new Map() };
      sites.set(name, s);
    }
    return s || null;
  }

  function unit(s, name, create) {
    let u = s.units.get(name);
    if (!u && create) {
      if (unitCount >= LIMIT.units) { dropped.units++; return null; }
      u = {
        site: s, name, status: null, device: 'unknown', media: '', binCount: null, binThreshold: 0,
        binCapacity: 0, binStatus: null, since: null, mqttCommands: false, events: [], traces: [],
      };
      s.units.set(name, u);
      unitCount++;
    }
    return u || null;
  }

  // The unit's state as the table shows and filters it.
  function stateOf(u) {
    if (u.site.online === false) return 'site-offline';
    return u.device;
  }
  const isOnline = (u) => u.site.online !== false && USABLE.has(u.device);
  const isJammed = (u) => u.site.online !== false && u.media === 'jammed';
  const isBinHigh = (u) => u.binStatus === 'high' || u.binStatus === 'full';

  function parseJson(payload) {
    if (payload.length > LIMIT.payload) return undefined;
    try {
      return JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(payload));
    } catch (e) {
      return undefined;
    }
  }

  const validName = (n) => n.length > 0 && n.length <= LIMIT.name;

  // One message from the broker into the model; false when it is ignored.
  function handle(topic, payload) {
    const t = topic.split('/');
    if (t[0] !== 'kavro' || !t.slice(1).every(validName)) return false;
    if (t.length === 3 && t[2] === 'online') {
      const v = parseJson(payload);
      if (typeof v !== 'boolean') return false;
      const s = site(t[1], true);
      if (!s) return true;
      s.online = v;
      return true;
    }
    if (t.length !== 4) return false;
    const [, siteName, unitName, kind] = t;
    if (kind === 'command') {
      // Our own test message coming back; others' commands are not shown.
      if (payload.length === 0) probeEchoed(siteName, unitName);
      return true;
    }
    if (kind === 'status' && payload.length === 0) {
      // A cleared retained status: the unit is gone.
      const s = site(siteName, false);
      if (s && s.units.delete(unitName)) unitCount--;
      return true;
    }
    const v = parseJson(payload);
    if (!isObj(v)) return false;
    if (kind === 'status') return onStatus(siteName, unitName, v);
    if (kind === 'event') return onEvent(siteName, unitName, v);
    if (kind === 'completion') return onCompletion(siteName, unitName, v);
    return false;
  }

  function onStatus(siteName, unitName, v) {
    const common = v.common;
    if (!isObj(common) || typeof common.device !== 'string') return false;
    const s = site(siteName, true);
    const u = s && unit(s, unitName, true);
    if (!u) return true;
    const cr = isObj(v.cardReader) ? v.cardReader : {};
    const k = isObj(v.kavro) ? v.kavro : {};
    u.status = v;
    u.device = common.device.slice(0, 40);
    u.media = (str(cr.media) || '').slice(0, 40);
    u.binCount = Number.isInteger(k.binCount) ? k.binCount : null;
    u.binThreshold = Number.isInteger(k.binThreshold) ? k.binThreshold : 0;
    u.binCapacity = Number.isInteger(k.binCapacity) ? k.binCapacity : 0;
    u.binStatus = str(k.binStatus) || null;
    u.mqttCommands = k.mqttCommands === true;
    const since = Date.parse(str(v.since) || '');
    u.since = Number.isFinite(since) ? since : null;
    return true;
  }

  function header(v) {
    return isObj(v.header) ? v.header : {};
  }

  function traceOf(v) {
    const p = isObj(v.payload) ? v.payload : {};
    return Array.isArray(p.trace) ? p.trace.slice(0, 200).map((l) => (typeof l === 'string' ? l : JSON.stringify(l))) : null;
  }

  function keepTrace(u, v) {
    const lines = traceOf(v);
    if (!lines) return;
    const h = header(v);
    u.traces.unshift({ time: Date.now(), name: String(h.name || ''), requestId: h.requestId, code: String(h.completionCode || ''), lines });
    if (u.traces.length > LIMIT.traces) u.traces.length = LIMIT.traces;
  }

  function onEvent(siteName, unitName, v) {
    const s = site(siteName, true);
    const u = s && unit(s, unitName, true);
    if (!u) return true;
    const h = header(v);
    u.events.unshift({ time: Date.now(), type: String(h.type || ''), name: String(h.name || ''), requestId: h.requestId, payload: v.payload });
    if (u.events.length > LIMIT.events) u.events.length = LIMIT.events;
    if (h.type === 'completion') keepTrace(u, v);
    return true;
  }

  function onCompletion(siteName, unitName, v) {
    const s = site(siteName, true);
    const u = s && unit(s, unitName, true);
    if (!u) return true;
    const h = header(v);
    keepTrace(u, v);
    const key = `${siteName}/${unitName}`;
    for (const c of sent) {
      if (c.key === key && c.requestId === h.requestId && c.name === h.name && !c.completion) {
        c.completion = v;
        clearTimeout(c.timer);
        pendingIds.delete(c.requestId);
      }
    }
    return true;
  }

  // ---- batching: messages go into the model at once, the DOM follows at
  // most once per animation frame

  let scheduled = false;
  function markDirty() {
    if (scheduled) return;
    scheduled = true;
    document.body.dataset.pending = String(stats.pending || 1);
    const run = () => { if (scheduled) render(); };
    requestAnimationFrame(run);
    setTimeout(run, 100); // background tabs get no frames
  }

  function onMessage(topic, payload) {
    stats.messages++;
    stats.pending++;
    let ok = false;
    try {
      ok = handle(topic, payload);
    } catch (e) {
      ok = false;
    }
    if (!ok) stats.ignored++;
    markDirty();
  }

  // ---- the view -------------------------------------------------------------

  const view = { filter: 'all', search: '', sort: 'name', dir: 1, selected: null };
  let shown = []; // the units the table lists, in order

  const STATE_RANK = { 'site-offline': 0, offline: 1, noDevice: 2, hardwareError: 3, starting: 4, unknown: 5, deviceBusy: 6, online: 7 };
  const FILTERS = {
    all: () => true,
    'sites-online': (u) => u.site.online === true,
    'sites-offline': (u) => u.site.online === false,
    online: isOnline,
    offline: (u) => !isOnline(u),
    jammed: isJammed,
    bin: isBinHigh,
  };
  const byName = (a, b) => (a.site.name < b.site.name ? -1 : a.site.name > b.site.name ? 1 : a.name < b.name ? -1 : a.name > b.name ? 1 : 0);
  const SORTS = {
    name: byName,
    state: (a, b) => ((STATE_RANK[stateOf(a)] ?? 5) - (STATE_RANK[stateOf(b)] ?? 5)) || byName(a, b),
    // Longest in its state first: the oldest since.
    since: (a, b) => ((a.since ?? Infinity) - (b.since ?? Infinity)) || byName(a, b),
  };

  function summary() {
    let sitesOnline = 0, sitesOffline = 0, online = 0, offline = 0, jammed = 0, bin = 0;
    for (const s of sites.values()) {
      if (s.online === true) sitesOnline++;
      else if (s.online === false) sitesOffline++;
      for (const u of s.units.values()) {
        if (isOnline(u)) online++; else offline++;
        if (isJammed(u)) jammed++;
        if (isBinHigh(u)) bin++;
      }
    }
    return { sitesOnline, sitesOffline, online, offline, jammed, bin };
  }

  function render() {
    scheduled = false;
    const t0 = performance.now();
    const sum = summary();
    $('#n-units').textContent = unitCount;
    $('#n-sites-online').textContent = sum.sitesOnline;
    $('#n-sites-offline').textContent = sum.sitesOffline;
    $('#n-online').textContent = sum.online;
    $('#n-offline').textContent = sum.offline;
    $('#n-jammed').textContent = sum.jammed;
    $('#n-bin').textContent = sum.bin;
    const f = FILTERS[view.filter] || FILTERS.all;
    const q = view.search.toLowerCase();
    shown = [];
    for (const s of sites.values()) {
      const siteHit = !q || s.name.toLowerCase().includes(q);
      for (const u of s.units.values()) {
        if (f(u) && (siteHit || u.name.toLowerCase().includes(q))) shown.push(u);
      }
    }
    const sort = SORTS[view.sort];
    shown.sort((a, b) => view.dir * sort(a, b));
    $('#count').textContent = `${shown.length} of ${unitCount} units`;
    const limits = [];
    if (dropped.sites) limits.push(`${dropped.sites} messages of sites beyond the first ${LIMIT.sites} were ignored`);
    if (dropped.units) limits.push(`${dropped.units} messages of units beyond the first ${LIMIT.units} were ignored`);
    if (stats.ignored) limits.push(`${stats.ignored} malformed messages ignored`);
    const lim = $('#limits');
    lim.hidden = !limits.length;
    lim.textContent = limits.join('; ');
    renderRows();
    if (view.selected) renderDetail();
    stats.sites = sites.size;
    stats.sitesOnline = sum.sitesOnline;
    stats.units = unitCount;
    stats.pending = 0;
    stats.renders++;
    const ms = performance.now() - t0;
    stats.lastRenderMs = ms;
    stats.maxRenderMs = Math.max(stats.maxRenderMs, ms);
    stats.totalRenderMs += ms;
    document.body.dataset.pending = '0';
  }

  // "how long in this state", short: 42 s, 7 min, 3 h 5 min, 2 d 4 h
  function age(since, now) {
    if (since === null) return '';
    const s = Math.max(0, Math.floor((now - since) / 1000));
    if (s < 60) return `${s} s`;
    if (s < 3600) return `${Math.floor(s / 60)} min`;
    if (s < 86400) return `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min`;
    return `${Math.floor(s / 86400)} d ${Math.floor((s % 86400) / 3600)} h`;
  }

  const STATE_TEXT = { 'site-offline': 'offline (site)' };

  // Only the rows in view (and a few around them) are in the DOM.
  function renderRows() {
    const scroller = $('#scroller');
    const first = Math.max(0, Math.floor(scroller.scrollTop / ROW_HEIGHT) - 10);
    // Never more rows than a screen holds, whatever the layout makes of
    // the scroller's height.
    const height = Math.min(scroller.clientHeight || 600, window.innerHeight || 1000);
    const count = Math.ceil(height / ROW_HEIGHT) + 20;
    const last = Math.min(shown.length, first + count);
    const now = Date.now();
    const pad = (n) => el('tr', { class: 'pad', style: `height:${n * ROW_HEIGHT}px`, 'aria-hidden': 'true' }, el('td', { colspan: 5 }));
    const rows = [pad(first)];
    for (let i = first; i < last; i++) {
      const u = shown[i];
      const st = stateOf(u);
      const key = `${u.site.name}/${u.name}`;
      const bin = u.binCount === null ? '?' : `${u.binCount}` + (u.binThreshold ? ` / ${u.binThreshold}` : '');
      const tr = el('tr', {
        class: 'row', tabindex: '0', 'data-site': u.site.name, 'data-unit': u.name, 'data-state': st,
        'data-media': u.media, 'data-bin': u.binStatus || '', 'aria-selected': view.selected === key ? 'true' : 'false',
      },
      el('td', { class: 'name' }, el('span', { class: 'site' }, u.site.name), ' / ', el('span', { class: 'unit' }, u.name)),
      el('td', { class: `state st-${/^[A-Za-z-]+$/.test(st) ? st : 'other'}` }, STATE_TEXT[st] || st),
      el('td', { class: `media m-${u.media === 'jammed' ? 'jammed' : 'other'}` }, u.media),
      el('td', { class: `bin b-${u.binStatus || 'unknown'}` }, bin),
      el('td', { class: 'since', 'data-since': u.since ?? '' }, age(u.since, now)));
      rows.push(tr);
    }
    rows.push(pad(shown.length - last));
    const focused = document.activeElement && document.activeElement.closest && document.activeElement.closest('#rows tr.row');
    const keep = focused && [focused.dataset.site, focused.dataset.unit];
    $('#rows').replaceChildren(...rows);
    if (keep) {
      for (const tr of $('#rows').children) {
        if (tr.dataset.site === keep[0] && tr.dataset.unit === keep[1]) { tr.focus({ preventScroll: true }); break; }
      }
    }
  }

  // "since" ages live, in place.
  setInterval(() => {
    const now = Date.now();
    for (const td of document.querySelectorAll('#rows td.since')) {
      const s = td.dataset.since;
      if (s) td.textContent = age(Number(s), now);
    }
  }, 1000);

  // ---- the detail of one unit -----------------------------------------------

  function selectedUnit() {
    if (!view.selected) return null;
    const i = view.selected.indexOf('/');
    const s = site(view.selected.slice(0, i), false);
    return s ? s.units.get(view.selected.slice(i + 1)) || null : null;
  }

  function openFromHash() {
    const h = location.hash.slice(1);
    const i = h.indexOf('/');
    if (i <= 0) { closeDetail(false); return; }
    let siteName, unitName;
    try {
      siteName = decodeURIComponent(h.slice(0, i));
      unitName = decodeURIComponent(h.slice(i + 1));
    } catch (e) {
      return;
    }
    view.selected = `${siteName}/${unitName}`;
    // The kiosk's own commands are asked again for each unit opened.
    capsAsked.delete(view.selected);
    kavroBuilt.clear();
    $('#d-kavro').replaceChildren();
    $('#detail').hidden = false;
    markDirty();
  }

  function closeDetail(clearHash) {
    view.selected = null;
    $('#detail').hidden = true;
    if (clearHash && location.hash) history.replaceState(null, '', location.pathname + location.search);
    markDirty();
  }

  function flatten(obj, prefix, out) {
    for (const [k, v] of Object.entries(obj)) {
      const key = prefix ? `${prefix}.${k}` : k;
      if (isObj(v) && out.length < 200) flatten(v, key, out);
      else if (out.length < 200) out.push([key, typeof v === 'string' ? v : JSON.stringify(v)]);
    }
    return out;
  }

  const time = (ms) => new Date(ms).toISOString().slice(11, 23);

  function renderDetail() {
    const u = selectedUnit();
    const [siteName, unitName] = [view.selected.slice(0, view.selected.indexOf('/')), view.selected.slice(view.selected.indexOf('/') + 1)];
    $('#d-title').textContent = `${siteName} / ${unitName}`;
    const d = $('#detail');
    d.dataset.site = siteName;
    d.dataset.unit = unitName;
    if (!u) {
      $('#d-state').textContent = 'No status from this unit yet.';
      $('#d-status').replaceChildren();
      $('#d-events').replaceChildren();
      $('#d-traces').replaceChildren();
      setCommands(null, 'unknown', 'no status from this unit');
      return;
    }
    const st = stateOf(u);
    $('#d-state').textContent = `${STATE_TEXT[st] || st}${u.media ? `, card ${u.media}` : ''}${u.since !== null ? `, for ${age(u.since, Date.now())}` : ''}`;
    d.dataset.state = st;
    $('#d-status').replaceChildren(...flatten(u.status || {}, '', []).flatMap(([k, v]) => [el('dt', {}, k), el('dd', {}, v)]));
    $('#d-events').replaceChildren(...u.events.map((e) => el('li', { 'data-name': e.name, 'data-type': e.type },
      el('time', {}, time(e.time)), ' ', el('b', {}, e.name || '(no name)'), e.type === 'event' ? '' : ` ${e.type}`,
      e.payload === undefined ? '' : el('code', {}, JSON.stringify(e.payload)))));
    $('#d-traces').replaceChildren(...u.traces.map((t) => el('figure', { class: 'trace', 'data-name': t.name, 'data-request-id': t.requestId ?? '' },
      el('figcaption', {}, `${time(t.time)} ${t.name} #${t.requestId ?? '?'} ${t.code}`),
      el('pre', {}, t.lines.join('\n')))));
    commandState(u);
    renderSent();
  }

  // ---- commands -------------------------------------------------------------

  // Per site: may our account command it? A broker that refuses the
  // subscription to the site's command topics says no at once (SUBACK
  // 0x80). Many brokers grant every subscription and drop at delivery what
  // the account may not read, and take a publish they will not pass on
  // without a word (or close the connection, as MQTT 3.1.1 allows). So
  // the page then publishes one empty retained message to the unit's
  // command topic, which the kiosk never takes as a command (and which
  // clears any retained one), and waits for it to come back: only an
  // account that may write and read the topic sees it. The ACL grants the
  // two together.
  const rights = new Map(); // site -> 'checking' | 'yes' | 'no'
  // Sites whose test message the broker answered by closing the
  // connection: kept across reconnects, so that no reconnect loop follows.
  const refusedSites = new Set();
  const probes = new Map(); // "site/unit" -> timer of the test message awaiting its echo
  const capsAsked = new Set(); // units whose capabilities were asked since the detail opened
  const kavroBuilt = new Map(); // unit key -> the capabilities its buttons were built from
  const sent = []; // commands sent, newest last
  const pendingIds = new Set();

  function checkRight(u) {
    const siteName = u.site.name;
    if (refusedSites.has(siteName)) {
      rights.set(siteName, 'no');
      return;
    }
    if (rights.has(siteName) || !client || !stats.connected) return;
    rights.set(siteName, 'checking');
    const asked = client;
    asked.subscribe(`kavro/${siteName}/+/command`, { qos: 1 }, (err, granted) => {
      if (client !== asked) return;
      // A refusal is the SUBACK's failure code 0x80 (MQTT.js hands the packet
      // over with the error, or the granted QoS with success).
      const codes = err ? ((err.packet && err.packet.granted) || []) : (granted || []).map((g) => (g && g.qos));
      const refused = codes.some((q) => Number.isInteger(q) && (q & 0x80) !== 0);
      if (refused) rights.set(siteName, 'no');
      else if (err) rights.set(siteName, 'error');
      else probe(asked, u);
      markDirty();
    });
  }

  function probe(asked, u) {
    const key = `${u.site.name}/${u.name}`;
    probes.set(key, setTimeout(() => {
      probes.delete(key);
      if (client !== asked) return;
      rights.set(u.site.name, 'no');
      markDirty();
    }, PROBE_TIMEOUT));
    asked.publish(`kavro/${key}/command`, '', { qos: 1, retain: true });
  }

  function probeEchoed(siteName, unitName) {
    const key = `${siteName}/${unitName}`;
    const timer = probes.get(key);
    if (timer === undefined) return;
    clearTimeout(timer);
    probes.delete(key);
    rights.set(siteName, 'yes');
  }

  // The connection closed: a test message still waiting was refused.
  function probesEnd() {
    for (const [key, timer] of probes) {
      clearTimeout(timer);
      refusedSites.add(key.slice(0, key.indexOf('/')));
    }
    probes.clear();
  }

  function commandState(u) {
    const key = `${u.site.name}/${u.name}`;
    let reason = '', code = '';
    if (!stats.connected) { code = 'not-connected'; reason = 'not connected to the broker'; }
    else if (u.site.online === false) { code = 'site-offline'; reason = 'the site is offline'; }
    else if (!USABLE.has(u.device)) { code = 'unit-not-online'; reason = `the unit is not online (${u.device})`; }
    else if (!u.mqttCommands) { code = 'no-mqtt-commands'; reason = 'this kiosk does not take commands from the broker: it runs without --mqtt-commands'; }
    else {
      checkRight(u);
      const r = rights.get(u.site.name);
      if (r === 'no') { code = 'account'; reason = 'your broker account may not send commands to this kiosk'; }
      else if (r === 'error') { code = 'no-answer'; reason = 'the broker did not say whether your account may send commands to this kiosk'; }
      else if (r !== 'yes') { code = 'checking'; reason = 'checking whether your broker account may send commands to this kiosk…'; }
    }
    if (!code && !capsAsked.has(key)) {
      capsAsked.add(key);
      send(u, 'Common.Capabilities', {}, true);
    }
    setCommands(u, code, reason);
  }

  function setCommands(u, code, reason) {
    const r = $('#d-reason');
    r.dataset.reason = code;
    r.textContent = reason ? `Commands disabled: ${reason}.` : '';
    r.hidden = !reason;
    const box = $('#d-commands');
    box.dataset.enabled = code ? 'false' : 'true';
    for (const c of box.querySelectorAll('button, input, select')) c.disabled = !!code;
  }

  function freshId() {
    let id;
    do {
      id = 1 + Math.floor(Math.random() * 0x7ffffffe);
    } while (pendingIds.has(id));
    return id;
  }

  function send(u, name, payload, quiet) {
    const requestId = freshId();
    const key = `${u.site.name}/${u.name}`;
    const c = { key, unit: u, name, payload, requestId, time: Date.now(), completion: null, note: '', quiet };
    pendingIds.add(requestId);
    c.timer = setTimeout(() => {
      if (c.completion) return;
      pendingIds.delete(requestId);
      c.note = 'no completion: the kiosk may be away, or the broker refused the command';
      markDirty();
    }, COMMAND_TIMEOUT + COMPLETION_MARGIN);
    sent.push(c);
    if (sent.length > 200) {
      const old = sent.shift();
      clearTimeout(old.timer);
      pendingIds.delete(old.requestId);
    }
    client.publish(`kavro/${u.site.name}/${u.name}/command`,
      JSON.stringify({ requestId, name, payload, timeout: COMMAND_TIMEOUT }), { qos: 1, retain: false });
    markDirty();
    return c;
  }

  function renderSent() {
    const items = [];
    let capsSeen = false; // only the newest answer builds the kiosk's commands
    for (let i = sent.length - 1; i >= 0; i--) {
      const c = sent[i];
      if (c.key !== view.selected) continue;
      if (c.name === 'Common.Capabilities' && c.completion && !capsSeen) {
        capsSeen = true;
        applyCapabilities(c);
      }
      if (c.quiet && !c.note) continue;
      const h = c.completion ? header(c.completion) : {};
      const p = c.completion && isObj(c.completion.payload) ? c.completion.payload : {};
      const state = c.completion ? (h.completionCode === 'success' ? 'success' : 'failed') : c.note ? 'lost' : 'pending';
      const li = el('li', { 'data-name': c.name, 'data-request-id': c.requestId, 'data-state': state, 'data-code': h.completionCode || '' },
        el('time', {}, time(c.time)), ' ', el('b', {}, c.name), ` #${c.requestId} `,
        c.completion ? `${h.completionCode || '(no code)'}${h.errorDescription ? `: ${h.errorDescription}` : ''}${str(p.name) || str(p.resultName) ? ` (${str(p.name) || str(p.resultName)})` : ''}`
          : c.note || 'pending…');
      if (c.completion && Array.isArray(p.trace)) li.append(el('pre', { class: 'trace' }, p.trace.slice(0, 200).map(String).join('\n')));
      items.push(li);
      if (items.length >= 30) break;
    }
    $('#d-sent').replaceChildren(...items);
  }

  // What needs a confirmation: the commands that move a card or change the line.
  const CONFIRM = {
    'CardReader.Reset': (p) => (p.to === 'retain' ? 'reset the unit and capture its card into the bin' : p.to === 'exit' ? 'reset the unit and eject its card to the slot' : null),
    'CardReader.Move': (p) => ({ exit: 'eject the card to the slot', unit1: 'capture the card into the bin', transport: 'take the card back into the unit' })[p.to] || 'move the card',
    'Kavro.CaptureCardOut': () => 'capture the card into the bin',
    'Kavro.CaptureCardBack': () => 'take the card back into the unit',
    'Kavro.EjectCardOut': () => 'eject the card out of the unit',
    'Kavro.EjectCardFront': () => 'eject the card to the slot',
    'Kavro.SetBaud': (p) => `change the unit's line rate to ${p.baud} baud: the kiosk may lose the unit until its configuration follows`,
    'Kavro.SetMacAddr': (p) => `change the unit's address to ${p.newAddress}: the kiosk may lose the unit`,
    'Kavro.MacInit': () => "initialise the unit's address and settings: the kiosk may lose the unit",
    'Kavro.Reset': () => 'reset the unit',
  };

  function confirmed(what, u) {
    return new Promise((resolve) => {
      const d = $('#confirm');
      $('#confirm-title').textContent = `${u.site.name} / ${u.name}`;
      $('#confirm-text').textContent = `This will ${what}. Send it?`;
      d.returnValue = '';
      d.addEventListener('close', () => resolve(d.returnValue === 'ok'), { once: true });
      d.showModal();
      $('#confirm-cancel').focus();
    });
  }

  async function submitCommand(form) {
    const u = selectedUnit();
    if (!u || $('#d-commands').dataset.enabled !== 'true') return;
    const name = form.dataset.command;
    const payload = {};
    for (const input of form.querySelectorAll('[name]')) {
      if (input.value === '' && input.dataset.optional === 'true') continue;
      payload[input.name] = input.dataset.kind === 'rate' || input.dataset.kind === 'address' ? Number(input.value) : input.value;
      if (input.dataset.kind === 'address' && !/^\d{1,3}$/.test(input.value)) { input.setCustomValidity('a number'); input.reportValidity(); return; }
    }
    const ask = CONFIRM[name] && CONFIRM[name](payload);
    if (ask && !(await confirmed(ask, u))) return;
    if ($('#d-commands').dataset.enabled !== 'true') return;
    send(u, name, payload, false);
  }

  // The Kavro.* commands and their fields, from the kiosk's own capabilities.
  function applyCapabilities(c) {
    const p = isObj(c.completion.payload) ? c.completion.payload : {};
    const k = isObj(p.kavro) ? p.kavro : {};
    if (kavroBuilt.get(c.key) === c || !Array.isArray(k.commands)) return;
    kavroBuilt.set(c.key, c);
    const rates = Array.isArray(k.rates) ? k.rates.filter(Number.isInteger) : [];
    const grammar = isObj(k.byteGrammar) && typeof k.byteGrammar.text === 'string' ? k.byteGrammar.text : '';
    const forms = [];
    for (const cmd of k.commands.slice(0, 50)) {
      if (!isObj(cmd) || typeof cmd.message !== 'string' || !/^Kavro\.[A-Za-z]+$/.test(cmd.message)) continue;
      const form = el('form', { class: 'cmd', 'data-command': cmd.message, title: str(cmd.summary) || '' }, el('button', { type: 'submit' }, str(cmd.name) || cmd.message));
      for (const f of (Array.isArray(cmd.fields) ? cmd.fields : []).slice(0, 5)) {
        if (!isObj(f) || typeof f.name !== 'string' || !/^[A-Za-z0-9]+$/.test(f.name)) continue;
        let input;
        if (f.kind === 'rate') {
          input = el('select', { name: f.name, 'data-kind': 'rate' });
          for (const r of Array.isArray(f.rates) ? f.rates.filter(Number.isInteger) : rates) input.append(el('option', { value: r }, String(r)));
        } else {
          input = el('input', {
            name: f.name, 'data-kind': str(f.kind) || 'byte', size: 6, required: f.required !== false,
            'data-optional': f.required === false ? 'true' : 'false',
            placeholder: f.kind === 'address' ? `0..${Number.isInteger(f.max) ? f.max : 15}` : 'byte',
            title: [str(f.help), f.kind === 'byte' ? grammar : ''].filter(Boolean).join(' — '),
          });
        }
        form.append(el('label', {}, `${f.name} `, input));
      }
      forms.push(form);
    }
    $('#d-kavro').replaceChildren(...forms);
    const u = selectedUnit();
    if (u) commandState(u);
  }

  // ---- the connection -------------------------------------------------------

  let client = null;
  let everConnected = false;
  let lastCommandAt = 0;

  function notice(text, kind) {
    const n = $('#notice');
    n.textContent = text || '';
    n.hidden = !text;
    n.dataset.kind = kind || '';
  }

  function setConn(state, text) {
    const c = $('#conn');
    c.dataset.conn = state;
    c.textContent = text;
  }

  // The broker's address: ?broker=, else the tab's setting, else the
  // page's host with config.js's port and path. Returns {url} or {error}.
  function brokerAddress() {
    const params = new URLSearchParams(location.search);
    let text = params.get('broker') || sessionStorage.getItem(KEY.broker) || '';
    if (!text) {
      if (!location.hostname) return { error: 'name the broker (ws://HOST:PORT/path or wss://…): this page has no host to default to' };
      const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
      text = `${scheme}//${location.hostname}:${CONFIG.brokerPort || 9001}${CONFIG.brokerPath || '/mqtt'}`;
    }
    return checkBroker(text);
  }

  function checkBroker(text) {
    let u;
    try {
      u = new URL(text);
    } catch (e) {
      return { error: `not a broker address: ${text}` };
    }
    if (u.protocol !== 'ws:' && u.protocol !== 'wss:') return { error: `the broker's address must start ws:// or wss://, not ${u.protocol}//` };
    if (u.username || u.password) return { error: 'credentials do not belong in the broker address: enter them in the form, they stay in this tab only', strip: true };
    if (location.protocol === 'https:' && u.protocol === 'ws:') return { error: 'this page is served over https: the broker must be wss:// (the browser blocks ws://, and the password would cross in the clear)' };
    return { url: u.href };
  }

  // Credentials in ?broker= are dropped from the address at once.
  // Returns true when it dropped some.
  function stripCredentials() {
    const params = new URLSearchParams(location.search);
    const b = params.get('broker');
    if (!b) return false;
    try {
      const u = new URL(b);
      if (!u.username && !u.password) return false;
      u.username = '';
      u.password = '';
      params.set('broker', u.href);
      history.replaceState(null, '', `${location.pathname}?${params}${location.hash}`);
      return true;
    } catch (e) {
      return false; // not a URL: checkBroker says so
    }
  }

  const CONNACK = { 1: 'the broker does not speak MQTT 3.1.1', 2: 'the broker refused the client id', 3: 'the broker is unavailable', 4: 'refused: bad user name or password', 5: 'refused: this account may not connect', 134: 'refused: bad user name or password', 135: 'refused: this account may not connect' };

  function connect() {
    disconnect();
    const addr = brokerAddress();
    if (addr.error) {
      notice(addr.error, 'error');
      setConn('error', 'not connected');
      return;
    }
    if (typeof window.mqtt === 'undefined') {
      notice('the MQTT client (vendor/mqtt.min.js) did not load', 'error');
      return;
    }
    const user = sessionStorage.getItem(KEY.user) || '';
    const password = sessionStorage.getItem(KEY.password) || '';
    notice('');
    setConn('connecting', `connecting to ${addr.url}`);
    everConnected = false;
    let refused = false;
    const c = window.mqtt.connect(addr.url, {
      protocolVersion: 4, clean: true, clientId: `kavro-fleet-${Math.random().toString(16).slice(2, 10)}`,
      username: user || undefined, password: password || undefined, reconnectPeriod: 3000, connectTimeout: 15000,
      keepalive: 30, resubscribe: true,
    });
    client = c;
    c.on('connect', () => {
      if (client !== c) return;
      everConnected = true;
      stats.connected = true;
      rights.clear();
      capsAsked.clear();
      setConn('connected', `connected to ${addr.url}${user ? ` as ${user}` : ''}`);
      notice('');
      c.subscribe(['kavro/+/online', 'kavro/+/+/status', 'kavro/+/+/event', 'kavro/+/+/completion'], { qos: 1 }, (err) => {
        if (err) notice(`the broker refused the subscriptions: ${err.message}; this account may not read the fleet`, 'error');
      });
      markDirty();
    });
    c.on('message', (topic, payload) => { if (client === c) onMessage(topic, payload); });
    c.on('error', (err) => {
      if (client !== c) return;
      const why = CONNACK[err && err.code];
      if (why) {
        refused = true;
        notice(`${why}; check them in the form (Broker…)`, 'error');
        setConn('error', 'refused');
        c.end(true);
      } else {
        notice(`connection error: ${err && err.message}`, 'error');
      }
    });
    c.on('close', () => {
      if (client !== c) return;
      const probing = probes.size > 0;
      probesEnd();
      const wasConnected = stats.connected;
      stats.connected = false;
      if (refused) return;
      if (wasConnected && probing) {
        notice('the broker closed the connection after a test message to a command topic: your account may not send commands there; reconnecting…', 'error');
      } else if (wasConnected) {
        const recent = Date.now() - lastCommandAt < 5000;
        for (const s of sent) {
          if (!s.completion && !s.note && Date.now() - s.time < 5000) s.note = 'the broker closed the connection right after this command: it may have refused it';
        }
        notice(recent ? 'the broker closed the connection right after a command: it may have refused it; reconnecting…' : 'the broker closed the connection; reconnecting…', 'error');
      } else {
        notice(`the broker at ${addr.url} is not reachable; trying again…`, 'error');
      }
      setConn('error', 'not connected');
      markDirty();
    });
    const publish = c.publish.bind(c);
    c.publish = (...args) => { lastCommandAt = Date.now(); return publish(...args); };
  }

  function disconnect() {
    if (client) {
      const c = client;
      client = null;
      c.end(true);
    }
    stats.connected = false;
    setConn('idle', 'not connected');
  }

  function resetModel() {
    sites.clear();
    refusedSites.clear();
    unitCount = 0;
    dropped.sites = dropped.units = 0;
    for (const c of sent) clearTimeout(c.timer);
    sent.length = 0;
    pendingIds.clear();
    kavroBuilt.clear();
    $('#d-kavro').replaceChildren();
    markDirty();
  }

  // ---- wiring ---------------------------------------------------------------

  function init() {
    const hadCredentials = stripCredentials();
    const params = new URLSearchParams(location.search);
    $('#broker').value = params.get('broker') || sessionStorage.getItem(KEY.broker) || '';
    $('#user').value = sessionStorage.getItem(KEY.user) || '';
    const settings = $('#settings');
    const toggle = $('#settings-toggle');
    const showSettings = (show) => { settings.hidden = !show; toggle.setAttribute('aria-expanded', String(show)); };
    toggle.addEventListener('click', () => showSettings(settings.hidden));
    settings.addEventListener('submit', (e) => {
      e.preventDefault();
      const b = $('#broker').value.trim();
      if (b) {
        const check = checkBroker(b);
        if (check.error) { notice(check.error, 'error'); return; }
        sessionStorage.setItem(KEY.broker, b);
        if (params.get('broker') && params.get('broker') !== b) {
          params.delete('broker');
          history.replaceState(null, '', `${location.pathname}${params.size ? `?${params}` : ''}${location.hash}`);
        }
      } else {
        sessionStorage.removeItem(KEY.broker);
      }
      sessionStorage.setItem(KEY.user, $('#user').value);
      sessionStorage.setItem(KEY.password, $('#password').value);
      $('#password').value = '';
      showSettings(false);
      // Another account or broker may see less: start from what it sends.
      resetModel();
      connect();
    });
    $('#disconnect').addEventListener('click', () => { disconnect(); notice('disconnected'); });
    for (const b of document.querySelectorAll('.summary .fig')) {
      b.addEventListener('click', () => {
        view.filter = view.filter === b.dataset.filter ? 'all' : b.dataset.filter;
        for (const o of document.querySelectorAll('.summary .fig')) o.setAttribute('aria-pressed', String(o.dataset.filter === view.filter));
        $('#scroller').scrollTop = 0;
        markDirty();
      });
    }
    $('#search').addEventListener('input', (e) => { view.search = e.target.value.trim(); $('#scroller').scrollTop = 0; markDirty(); });
    for (const b of document.querySelectorAll('.sort')) {
      b.addEventListener('click', () => {
        if (view.sort === b.dataset.sort) view.dir = -view.dir; else { view.sort = b.dataset.sort; view.dir = 1; }
        for (const o of document.querySelectorAll('.sort')) o.closest('th').removeAttribute('aria-sort');
        b.closest('th').setAttribute('aria-sort', view.dir > 0 ? 'ascending' : 'descending');
        markDirty();
      });
    }
    $('#scroller').addEventListener('scroll', () => renderRows(), { passive: true });
    const openRow = (tr) => {
      location.hash = `${encodeURIComponent(tr.dataset.site)}/${encodeURIComponent(tr.dataset.unit)}`;
    };
    $('#rows').addEventListener('click', (e) => { const tr = e.target.closest('tr.row'); if (tr) openRow(tr); });
    $('#rows').addEventListener('keydown', (e) => {
      const tr = e.target.closest('tr.row');
      if (!tr) return;
      if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); openRow(tr); }
      if (e.key === 'ArrowDown' && tr.nextElementSibling?.classList.contains('row')) { e.preventDefault(); tr.nextElementSibling.focus(); }
      if (e.key === 'ArrowUp' && tr.previousElementSibling?.classList.contains('row')) { e.preventDefault(); tr.previousElementSibling.focus(); }
    });
    $('#d-close').addEventListener('click', () => closeDetail(true));
    document.addEventListener('keydown', (e) => { if (e.key === 'Escape' && !$('#detail').hidden && !$('#confirm').open) closeDetail(true); });
    $('#d-commands').addEventListener('submit', (e) => { e.preventDefault(); submitCommand(e.target); });
    window.addEventListener('hashchange', openFromHash);
    openFromHash();
    markDirty();
    const addr = brokerAddress();
    if (hadCredentials) {
      notice('credentials do not belong in the broker address: they were dropped from it; enter them in the form, they stay in this tab only', 'error');
      showSettings(true);
    } else if (addr.error) {
      notice(addr.error, 'error');
      showSettings(true);
    } else if (sessionStorage.getItem(KEY.user) !== null) {
      connect();
    } else {
      notice('enter the broker account (Broker…) to connect');
      showSettings(true);
    }
  }

  window.kavroFleet = {
    stats: () => ({ ...stats }),
    connect,
    disconnect,
  };

  init();
})();
