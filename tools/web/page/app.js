// The inspector page: one WebSocket to the gateway, requests answered by id, and the
// shared state (game, module, breakpoints, held thread) pushed to every tab.
const $ = (id) => document.getElementById(id);

// ---- the gateway ---------------------------------------------------------------
let socket;
let nextId = 1;
const waiting = new Map();
let state = { connected: false, attached: false, model: null, held: null };

function request(op, args = {}) {
  return new Promise((resolve) => {
    if (!socket || socket.readyState !== WebSocket.OPEN) {
      resolve({ ok: false, error: 'not connected to the gateway' });
      return;
    }
    const id = nextId++;
    waiting.set(id, resolve);
    socket.send(JSON.stringify({ id, op, ...args }));
  });
}

// The page token of a gateway that listens beyond loopback: given once at the end of
// the address (#token=...), then taken out of it so that it is neither shown nor passed
// on with a link, or typed in when the gateway refuses the tab.
function pageToken() {
  const fragment = new URLSearchParams(location.hash.slice(1));
  if (fragment.get('token')) {
    sessionStorage.setItem('nuraPageToken', fragment.get('token'));
    window.history.replaceState(null, '', location.pathname + location.search);
  }
  return sessionStorage.getItem('nuraPageToken') || '';
}

function askPageToken() {
  return new Promise((resolve) => {
    $('token-form').hidden = false;
    $('page-token').focus();
    $('token-form').onsubmit = (event) => {
      event.preventDefault();
      $('token-form').hidden = true;
      sessionStorage.setItem('nuraPageToken', $('page-token').value.trim());
      $('page-token').value = '';
      resolve();
    };
  });
}

// Resolves true once the tab's WebSocket is open, false when the gateway refused it.
function open() {
  return new Promise((resolve) => {
    const token = pageToken();
    socket = new WebSocket(`ws://${location.host}/ws${token ? `?token=${encodeURIComponent(token)}` : ''}`);
    let opened = false;
    socket.onopen = () => { opened = true; resolve(true); };
    socket.onmessage = (message) => {
      const data = JSON.parse(message.data);
      if (data.id !== undefined && waiting.has(data.id)) {
        waiting.get(data.id)(data);
        waiting.delete(data.id);
      }
      if (data.event) onEvent(data);
    };
    socket.onclose = () => {
      if (!opened) {
        resolve(false);
        return;
      }
      showNotice('the gateway closed the connection: reload the page');
      for (const resolve of waiting.values()) resolve({ ok: false, error: 'gateway gone' });
      waiting.clear();
    };
  });
}

function showNotice(text) {
  $('notice').hidden = !text;
  $('notice').textContent = text || '';
}

function onEvent(data) {
  if (data.event === 'state') applyState(data);
  else if (data.event === 'gameLost') showNotice(`game connection lost: ${data.text}`);
  else if (data.event === 'detached') showNotice(`detached: ${data.text}`);
  else if (data.event === 'changed') refresh();
}

// ---- shared state ------------------------------------------------------------------
function currentType() {
  const model = state.model;
  if (!model) return null;
  return model.types.find((t) => t.name === $('type').value) || model.types.find((t) => t.instances.length) || null;
}

function applyState(next) {
  const modelChanged = JSON.stringify(next.model) !== JSON.stringify(state.model);
  state = next;
  if (next.game && !$('game').value) $('game').value = next.game;
  $('status').textContent = !next.connected ? 'not connected'
    : next.attached ? `attached to ${next.module} ${next.version} at ${next.game}` : `connected to ${next.game}`;
  if (next.attached) showNotice('');
  $('altered').hidden = !next.alteredNames;
  $('altered').textContent = next.alteredNames
    ? `${next.alteredNames} name(s) of the game are not UTF-8: shown with \uFFFD` : '';
  $('attach').disabled = !next.connected || next.attached;
  $('detach').disabled = !next.attached;
  if (modelChanged) buildModel();
  showHeld();
  refresh();
}

function showHeld() {
  const held = state.held;
  $('banner').hidden = !held;
  if (held) {
    $('held').textContent =
      `${held.instance} held at ${held.breakpoint} (${held.breakpointType}), game time ${held.gameTime}`;
  }
  for (const row of document.querySelectorAll('#table tbody tr'))
    row.classList.toggle('held', !!held && row.dataset.instance === held.instance);
}

function buildModel() {
  const model = state.model;
  const typeSelect = $('type');
  const chosen = typeSelect.value;
  typeSelect.replaceChildren();
  for (const type of model ? model.types : []) typeSelect.add(new Option(type.name, type.name));
  const withInstances = model && model.types.find((t) => t.instances.length);
  typeSelect.value = model && model.types.some((t) => t.name === chosen) ? chosen : withInstances ? withInstances.name : '';
  buildTable();
  buildBreakpoints();
  buildPlotChoices();
  buildMapChoices();
  buildCalls();
  if (selected && !instanceNames().includes(selected)) selectInstance(null);
}

function instanceNames() {
  const type = currentType();
  return type ? type.instances.map((i) => i.name) : [];
}

// ---- the instances table ---------------------------------------------------------
let sortColumn = 'instance';
let sortDown = false;
let selected = null;
const overlaid = new Set();
const lastValues = new Map();

function buildTable() {
  const type = currentType();
  const head = $('table').tHead;
  head.replaceChildren();
  $('table').tBodies[0].replaceChildren();
  if (!type) return;
  const row = head.insertRow();
  for (const column of ['instance', ...type.variables.map((v) => v.name)]) {
    const th = document.createElement('th');
    th.textContent = column;
    th.dataset.column = column;
    th.onclick = () => {
      sortDown = sortColumn === column ? !sortDown : false;
      sortColumn = column;
      renderRows();
    };
    row.appendChild(th);
  }
  renderRows(instanceNames().map((name) => ({ instance: name, values: lastValues.get(name) || {} })));
}

let shownRows = [];
function renderRows(rows = shownRows) {
  shownRows = rows;
  const type = currentType();
  if (!type) return;
  const compare = (a, b) => {
    const x = sortColumn === 'instance' ? a.instance : a.values[sortColumn];
    const y = sortColumn === 'instance' ? b.instance : b.values[sortColumn];
    const nx = Number(x), ny = Number(y);
    const order = x !== undefined && y !== undefined && !isNaN(nx) && !isNaN(ny) ? nx - ny
      : String(x ?? '').localeCompare(String(y ?? ''), undefined, { numeric: true });
    return sortDown ? -order : order;
  };
  const sorted = [...rows].sort(compare);
  for (const th of $('table').tHead.querySelectorAll('th')) {
    th.classList.toggle('sorted', th.dataset.column === sortColumn);
    th.classList.toggle('down', sortDown);
  }
  const body = $('table').tBodies[0];
  const existing = new Map([...body.rows].map((r) => [r.dataset.instance, r]));
  const columns = type.variables.map((v) => v.name);
  const fragment = [];
  for (const row of sorted) {
    let tr = existing.get(row.instance);
    if (!tr) {
      tr = document.createElement('tr');
      tr.dataset.instance = row.instance;
      tr.insertCell().textContent = row.instance;
      for (let i = 0; i < columns.length; ++i) tr.insertCell();
      tr.onclick = (event) => {
        if (event.ctrlKey || event.metaKey) {
          if (overlaid.has(row.instance)) overlaid.delete(row.instance); else overlaid.add(row.instance);
          tr.classList.toggle('overlay', overlaid.has(row.instance));
          refreshPlot();
        } else {
          selectInstance(row.instance);
        }
      };
    }
    // Only rows read since the last rendering have new values.
    if (tr.shownValues !== row.values) {
      tr.shownValues = row.values;
      columns.forEach((name, i) => {
        const cell = tr.cells[i + 1];
        const text = row.values[name] ?? cell.textContent;
        if (cell.textContent !== text) cell.textContent = text;
      });
    }
    tr.classList.toggle('selected', row.instance === selected);
    tr.classList.toggle('held', !!state.held && state.held.instance === row.instance);
    fragment.push(tr);
  }
  // Rows move only when the order changed: a thousand rows re-inserted at every refresh
  // would cost the page its frame rate.
  const inOrder = fragment.length === body.rows.length && fragment.every((tr, i) => body.rows[i] === tr);
  if (!inOrder) body.replaceChildren(...fragment);
}

// Only the rows in view are read from the game (a filter reads every instance, since it
// decides which rows there are).
function visibleNames() {
  const rows = $('table').tBodies[0].rows;
  if (!rows.length) return [];
  const scroller = $('table-scroll');
  const height = rows[0].getBoundingClientRect().height || 20;
  const top = scroller.scrollTop - $('table').tHead.getBoundingClientRect().height;
  const first = Math.max(0, Math.floor(top / height));
  const last = Math.min(rows.length - 1, Math.ceil((top + scroller.clientHeight) / height));
  const names = [];
  for (let i = first; i <= last; ++i) names.push(rows[i].dataset.instance);
  return names;
}

let refreshing = false;
async function refresh() {
  if (refreshing || !state.attached) return;
  const type = currentType();
  if (!type) return;
  refreshing = true;
  try {
    const filter = $('filter').value.trim();
    const args = { type: type.name };
    if (filter) args.filter = filter;
    else args.instances = $('table').tBodies[0].rows.length ? visibleNames() : instanceNames();
    const answer = await request('rows', args);
    $('filter-error').textContent = answer.ok ? '' : markColumn(filter, answer);
    const readNow = new Set(answer.ok ? answer.rows.map((row) => row.instance) : []);
    if (answer.ok) {
      for (const row of answer.rows) lastValues.set(row.instance, row.values);
      if (filter) renderRows(answer.rows);
      else renderRows(instanceNames().map((name) => ({ instance: name, values: lastValues.get(name) || {} })));
    }
    if (selected) await showInstance();
    // The map reads two variables of every instance: only while it is in view, and at most
    // MAP_READS_PER_SECOND of them (a thousand agents are placed every two seconds).
    const mapInterval = (2 * instanceNames().length * 1000) / MAP_READS_PER_SECOND;
    if (mapInView && Date.now() - mapReadAt >= mapInterval) {
      mapReadAt = Date.now();
      await refreshMap(readNow);
    }
  } finally {
    refreshing = false;
  }
}

// The translator names the column at fault: a caret under it.
function markColumn(text, answer) {
  if (!answer.column) return answer.error;
  return `${answer.error}\n${text}\n${' '.repeat(answer.column - 1)}^`;
}

let timer = null;
function schedule() {
  clearInterval(timer);
  const rate = Number($('rate').value);
  if (rate > 0) timer = setInterval(() => { refresh(); refreshPlot(); }, rate);
}

// ---- the instance panel ------------------------------------------------------
function selectInstance(name) {
  selected = name;
  $('instance-name').textContent = name || '(none selected)';
  $('variables').tBodies[0].replaceChildren();
  $('set-error').textContent = '';
  for (const tr of $('table').tBodies[0].rows) tr.classList.toggle('selected', tr.dataset.instance === name);
  const type = currentType();
  const info = type && type.instances.find((i) => i.name === name);
  $('object-breakpoint').checked = !!(info && info.objectBreakpoint);
  history = [];
  if (name) showInstance();
  refreshPlot();
  drawMap();
}

async function showInstance() {
  const answer = await request('instance', { instance: selected });
  if (!answer.ok || answer.instance !== selected) return;
  const body = $('variables').tBodies[0];
  for (const v of answer.variables) {
    let tr = body.querySelector(`tr[data-variable="${v.name}"]`);
    if (!tr) {
      tr = body.insertRow();
      tr.dataset.variable = v.name;
      tr.insertCell().textContent = v.name;
      tr.insertCell().textContent = v.type.toLowerCase();
      const input = document.createElement('input');
      input.name = v.name;
      input.readOnly = v.readOnly;
      input.title = v.readOnly ? 'read-only' : v.whileHeld ? 'written only while a thread is held' : 'Enter sets it';
      input.onfocus = () => { input.dataset.editing = '1'; };
      input.onblur = () => { delete input.dataset.editing; };
      input.onkeydown = async (event) => {
        if (event.key !== 'Enter' || input.readOnly) return;
        const answer = await request('set', { instance: selected, variable: v.name, value: input.value });
        $('set-error').textContent = answer.ok ? '' : `${v.name}: ${answer.error}`;
        if (answer.ok) input.blur();
      };
      tr.insertCell().appendChild(input);
    }
    const input = tr.querySelector('input');
    if (!input.dataset.editing) input.value = v.value ?? '';
  }
}

// ---- breakpoints and run control --------------------------------------------------
function buildBreakpoints() {
  const list = $('breakpoint-list');
  list.replaceChildren();
  for (const type of state.model ? state.model.types : []) {
    for (const bp of type.breakpoints) {
      const div = document.createElement('div');
      div.className = 'breakpoint';
      div.dataset.breakpoint = bp.name;
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.checked = bp.on;
      box.onchange = () => request('breakpoint', { breakpoint: bp.name, on: box.checked });
      const label = document.createElement('label');
      label.append(box, ` ${bp.name} (${bp.type})`);
      const condition = document.createElement('input');
      condition.type = 'text';
      condition.placeholder = 'condition, e.g. hp < 50';
      condition.value = bp.condition;
      const error = document.createElement('div');
      error.className = 'error';
      condition.onkeydown = async (event) => {
        if (event.key !== 'Enter') return;
        const answer = await request('condition', { breakpoint: bp.name, condition: condition.value });
        error.textContent = answer.ok ? '' : markColumn(condition.value, answer);
      };
      div.append(label, condition, error);
      list.appendChild(div);
    }
  }
}

async function runControl(op, args = {}) {
  const answer = await request(op, args);
  if (!answer.ok) showNotice(`${op}: ${answer.error}`);
}

// ---- plots -----------------------------------------------------------------------
let plot = null;
let uPlotClass = null;
let history = [];

function numericVariables() {
  const type = currentType();
  const numeric = /^(INT|UINT|FLOAT)\d+$/;
  return type ? type.variables.filter((v) => numeric.test(v.type)).map((v) => v.name) : [];
}

function buildPlotChoices() {
  const box = $('plot-variables');
  box.replaceChildren();
  numericVariables().forEach((name, i) => {
    const label = document.createElement('label');
    const check = document.createElement('input');
    check.type = 'checkbox';
    check.value = name;
    check.checked = i < 2;
    check.onchange = () => { plot?.destroy(); plot = null; refreshPlot(); };
    label.append(check, ` ${name} `);
    box.appendChild(label);
  });
}

// Each selected variable of each plotted instance over game time: the history's
// records, then the samples taken while the page watches.
const samples = new Map();
let plotting = false;
async function refreshPlot() {
  if (plotting || !state.attached || !selected) return;
  plotting = true;
  try {
    const names = [selected, ...[...overlaid].filter((n) => n !== selected)];
    const chosen = [...$('plot-variables').querySelectorAll('input:checked')].map((c) => c.value);
    const series = [];
    for (const name of names) {
      const answer = await request('history', { instance: name });
      if (!answer.ok) continue;
      if (name === selected) showTimeline(answer.records);
      const points = samples.get(name) || new Map();
      for (const record of answer.records) points.set(record.gameTime, record.values);
      const live = lastValues.get(name);
      if (live && !points.has(answer.gameTime)) points.set(answer.gameTime, live);
      // Bounded: the oldest points go first.
      while (points.size > 2000) points.delete(points.keys().next().value);
      samples.set(name, points);
      for (const variable of chosen) series.push({ name, variable, points });
    }
    drawPlot(series);
  } finally {
    plotting = false;
  }
}

function showTimeline(records) {
  $('timeline').textContent = records.slice(-12).reverse()
    .map((r) => `${String(r.gameTime).padStart(8)}  ${r.breakpoint}  ${Object.entries(r.values).map(([k, v]) => `${k}=${v}`).join(' ')}`)
    .join('\n');
}

async function drawPlot(series) {
  if (!uPlotClass) {
    try {
      uPlotClass = (await import('/vendor/uPlot.esm.js')).default;
    } catch (error) {
      $('plot').textContent = 'plots are not part of this build (uPlot missing)';
      return;
    }
  }
  const times = [...new Set(series.flatMap((s) => [...s.points.keys()]))].sort((a, b) => a - b);
  const data = [times, ...series.map((s) => times.map((t) => {
    const value = s.points.get(t)?.[s.variable];
    return value === undefined ? null : Number(value);
  }))];
  const labels = series.map((s) => `${s.name}.${s.variable}`).join('|');
  if (plot && plot.labels !== labels) { plot.destroy(); plot = null; }
  if (!plot) {
    const colours = ['#1565c0', '#c62828', '#2e7d32', '#ef6c00', '#6a1b9a', '#00838f'];
    plot = new uPlotClass({
      width: 520, height: 220, scales: { x: { time: false } },
      series: [{ label: 'game time' }, ...series.map((s, i) => ({
        label: `${s.name}.${s.variable}`, stroke: colours[i % colours.length], spanGaps: true,
        points: { show: true, size: 4 },
      }))],
    }, data, $('plot'));
    plot.labels = labels;
  } else {
    plot.setData(data);
  }
  $('plot').dataset.points = String(data.slice(1).reduce((n, d) => n + d.filter((v) => v !== null).length, 0));
}

// ---- the map ----------------------------------------------------------------------
function buildMapChoices() {
  const type = currentType();
  const vectors = type ? type.variables.filter((v) => v.type.startsWith('VEC_')).map((v) => v.name) : [];
  const others = type ? type.variables.filter((v) => !v.type.startsWith('ARRAY')).map((v) => v.name) : [];
  fill($('map-position'), vectors, 'position');
  fill($('map-colour'), others, 'state');
}

function fill(select, names, preferred) {
  const chosen = select.value || preferred;
  select.replaceChildren(...names.map((n) => new Option(n, n)));
  if (names.includes(chosen)) select.value = chosen;
}

const MAP_READS_PER_SECOND = 1000;
let mapRows = [];
let mapReadAt = 0;
let mapInView = true;
// `readNow`: instances whose values the table has just read, which the map takes from there.
async function refreshMap(readNow = new Set()) {
  const type = currentType();
  const position = $('map-position').value;
  if (!type || !position) return;
  const colour = $('map-colour').value;
  const instances = instanceNames().filter((name) => !readNow.has(name));
  const answer = await request('rows', { type: type.name, instances, variables: [position, colour] });
  if (!answer.ok) return;
  mapRows = [...answer.rows, ...[...readNow].map((name) => ({ instance: name, values: lastValues.get(name) || {} }))];
  drawMap();
}

function drawMap() {
  const svg = $('map');
  const position = $('map-position').value;
  const colour = $('map-colour').value;
  const points = mapRows.map((row) => {
    const [x, y] = (row.values[position] || '').replace(/[()]/g, '').split(',').map(Number);
    return { name: row.instance, x, y, colour: row.values[colour] };
  }).filter((p) => Number.isFinite(p.x) && Number.isFinite(p.y));
  const xs = points.map((p) => p.x), ys = points.map((p) => p.y);
  const minX = Math.min(...xs, 0), maxX = Math.max(...xs, 1), minY = Math.min(...ys, 0), maxY = Math.max(...ys, 1);
  const scale = Math.min(380 / (maxX - minX || 1), 280 / (maxY - minY || 1));
  const palette = ['#42a5f5', '#66bb6a', '#ffa726', '#ef5350', '#ab47bc', '#26c6da', '#8d6e63', '#d4e157'];
  const hue = (value) => {
    let h = 0;
    for (const c of String(value)) h = (h * 31 + c.charCodeAt(0)) >>> 0;
    return palette[h % palette.length];
  };
  const ns = 'http://www.w3.org/2000/svg';
  // Markers are kept and moved; only instances that came or went add or remove one.
  const markers = new Map([...svg.children].map((c) => [c.dataset.instance, c]));
  for (const p of points) {
    let circle = markers.get(p.name);
    markers.delete(p.name);
    if (!circle) {
      circle = document.createElementNS(ns, 'circle');
      circle.setAttribute('r', 6);
      circle.dataset.instance = p.name;
      circle.appendChild(document.createElementNS(ns, 'title'));
      circle.onclick = () => selectInstance(p.name);
      svg.appendChild(circle);
    }
    circle.setAttribute('cx', (10 + (p.x - minX) * scale).toFixed(1));
    circle.setAttribute('cy', (290 - (p.y - minY) * scale).toFixed(1));
    circle.setAttribute('fill', hue(p.colour));
    circle.classList.toggle('selected', p.name === selected);
    circle.classList.toggle('held', !!state.held && state.held.instance === p.name);
    circle.firstChild.textContent = `${p.name} ${colour}=${p.colour}`;
  }
  for (const gone of markers.values()) gone.remove();
}

// ---- remote calls ----------------------------------------------------------------
function buildCalls() {
  const list = $('function-list');
  list.replaceChildren();
  for (const f of state.model ? state.model.functions : []) {
    const form = document.createElement('form');
    form.className = 'call';
    form.dataset.function = f.name;
    form.append(`${f.name}(`);
    const inputs = f.arguments.map((type, i) => {
      const input = document.createElement('input');
      input.placeholder = type;
      input.name = `arg${i}`;
      form.append(input, i + 1 < f.arguments.length ? ', ' : '');
      return input;
    });
    const button = document.createElement('button');
    button.textContent = 'Call';
    const result = document.createElement('span');
    result.className = 'result';
    form.append(`) \u2192 ${f.result} `, button, ' ', result);
    form.onsubmit = async (event) => {
      event.preventDefault();
      const answer = await request('call', { function: f.name, arguments: inputs.map((i) => i.value) });
      result.textContent = answer.ok ? (answer.result ?? '(done)') : `error: ${answer.error}`;
    };
    list.appendChild(form);
  }
}

// ---- wiring ----------------------------------------------------------------------
async function attach(force = false) {
  const answer = await request('attach', {
    module: $('module').value, version: Number($('version').value), force,
  });
  if (answer.ok) return true;
  if (answer.takeover && !force &&
      window.confirm(`Another client is attached to ${$('module').value}. Take the module over?`))
    return attach(true);
  showNotice(`attach: ${answer.error}`);
  return false;
}

async function connect() {
  const answer = await request('connect', { game: $('game').value.trim() });
  if (!answer.ok) showNotice(`connect: ${answer.error}`);
  return answer.ok;
}

async function main() {
  $('connect').onclick = connect;
  $('attach').onclick = () => attach();
  $('detach').onclick = () => request('detach');
  $('type').onchange = () => { buildTable(); buildPlotChoices(); buildMapChoices(); refresh(); };
  $('filter').onchange = refresh;
  $('rate').onchange = schedule;
  $('table-scroll').onscroll = () => refresh();
  $('object-breakpoint').onchange = () =>
    selected && request('objectBreakpoint', { instance: selected, on: $('object-breakpoint').checked });
  $('break-all').onclick = () => runControl('breakAll');
  $('continue').onclick = () => runControl('continue');
  $('step-same').onclick = () => runControl('step', { sameInstance: true });
  $('step-any').onclick = () => runControl('step', { sameInstance: false });
  $('map-position').onchange = () => refreshMap();
  $('map-colour').onchange = () => refreshMap();
  new IntersectionObserver((entries) => { mapInView = entries[0].isIntersecting; }).observe($('map'));
  // As in editors: F5 continues, F10 steps to the next stop of any instance, F11 to the
  // next stop of the held instance.
  document.addEventListener('keydown', (event) => {
    const keys = { F5: ['continue'], F10: ['step', { sameInstance: false }], F11: ['step', { sameInstance: true }] };
    if (!keys[event.key] || !state.held) return;
    event.preventDefault();
    runControl(...keys[event.key]);
  });
  while (!await open()) await askPageToken();
  // /?game=127.0.0.1:4000&module=sim&version=1 opens attached, once the person agrees: any
  // site can link here, and the gateway's connection is every tab's.
  const query = new URLSearchParams(location.search);
  if (query.get('module')) $('module').value = query.get('module');
  if (query.get('version')) $('version').value = query.get('version');
  schedule();
  const linked = query.get('game');
  if (linked) {
    const hello = await request('hello');
    const sameGame = hello.connected && hello.game === linked;
    if (!sameGame && !await confirmLink(linked, hello)) return;
    $('game').value = linked;
    if ((sameGame || await connect()) && query.get('module') && !state.attached) await attach();
  }
}

// Shows the game a link names and resolves true when the person asks to connect to it.
function confirmLink(game, hello) {
  const module = $('module').value ? ` (module ${$('module').value} ${$('version').value})` : '';
  $('link-text').textContent = hello.connected
    ? `This link names the game at ${game}${module}. The gateway is connected to ${hello.game}, for every tab: ` +
      'switch to the link\'s game?'
    : `This link names the game at ${game}${module}. Connect to it?`;
  $('link-connect').textContent = hello.connected ? 'Switch' : 'Connect';
  $('link-offer').hidden = false;
  return new Promise((resolve) => {
    const answer = (yes) => {
      $('link-offer').hidden = true;
      resolve(yes);
    };
    $('link-connect').onclick = () => answer(true);
    $('link-ignore').onclick = () => answer(false);
  });
}

main();
