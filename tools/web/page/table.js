// The instances table: a row per instance of the chosen type, a column per variable, sorted by
// a header's click; the rows in view (or, with a filter, the rows it keeps) read from the game.
import { keptTypeName, markColumn, sortRows, visibleRange } from './compute.js';
import { $ } from './dom.js';
import { request } from './gateway.js';
import { OP } from './operations.js';
import { select, shownInstances, shownType, state, subscribe, update } from './state.js';

const view = { rows: [] }; // the rows last rendered, sorted again when the order changes

export function initTable() {
  $('type').onchange = () => update({ typeName: $('type').value });
  subscribe((changed) => {
    if (changed.has('model')) buildTypes();
    if (changed.has('model') || changed.has('typeName')) buildTable();
    else if (changed.has('sort')) renderRows();
    if (changed.has('selected') || changed.has('overlaid') || changed.has('server')) markRows();
  });
}

// The type choice follows the model; the type shown stays the same while the model has it.
function buildTypes() {
  const model = state.server.model;
  const typeSelect = $('type');
  typeSelect.replaceChildren();
  for (const type of model ? model.types : []) typeSelect.add(new Option(type.name, type.name));
  // Set during the model's notice, so that the panels after this one see it.
  state.typeName = keptTypeName(model, state.typeName);
  typeSelect.value = state.typeName;
}

const lastRead = (names) => names.map((name) => ({ instance: name, values: state.lastValues.get(name) || {} }));

function buildTable() {
  const type = shownType();
  const head = $('table').tHead;
  head.replaceChildren();
  $('table').tBodies[0].replaceChildren();
  if (!type) return;
  const row = head.insertRow();
  for (const column of ['instance', ...type.variables.map((v) => v.name)]) {
    const th = document.createElement('th');
    th.textContent = column;
    th.dataset.column = column;
    th.onclick = () => update({ sort: { column, down: state.sort.column === column ? !state.sort.down : false } });
    row.appendChild(th);
  }
  renderRows(lastRead(shownInstances()));
}

function toggleOverlay(name) {
  const overlaid = new Set(state.overlaid);
  if (!overlaid.delete(name)) overlaid.add(name);
  update({ overlaid });
}

function markRow(tr) {
  const name = tr.dataset.instance;
  tr.classList.toggle('selected', name === state.selected);
  tr.classList.toggle('held', !!state.server.held && state.server.held.instance === name);
  tr.classList.toggle('overlay', state.overlaid.has(name));
}

function markRows() {
  for (const tr of $('table').tBodies[0].rows) markRow(tr);
}

function renderRows(rows = view.rows) {
  view.rows = rows;
  const type = shownType();
  if (!type) return;
  const sorted = sortRows(rows, state.sort);
  for (const th of $('table').tHead.querySelectorAll('th')) {
    th.classList.toggle('sorted', th.dataset.column === state.sort.column);
    th.classList.toggle('down', state.sort.down);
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
        if (event.ctrlKey || event.metaKey) toggleOverlay(row.instance);
        else select(row.instance);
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
    markRow(tr);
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
  const [first, last] = visibleRange({
    scrollTop: scroller.scrollTop,
    headHeight: $('table').tHead.getBoundingClientRect().height,
    rowHeight: rows[0].getBoundingClientRect().height,
    viewHeight: scroller.clientHeight,
    count: rows.length,
  });
  const names = [];
  for (let i = first; i <= last; ++i) names.push(rows[i].dataset.instance);
  return names;
}

// Reads the table's rows of `type` and renders them; resolves with the names of the instances
// read (none when the game refused).
export async function refreshRows(type) {
  const filter = $('filter').value.trim();
  const args = { type: type.name };
  if (filter) args.filter = filter;
  else args.instances = $('table').tBodies[0].rows.length ? visibleNames() : shownInstances();
  const answer = await request(OP.rows, args);
  $('filter-error').textContent = answer.ok ? '' : markColumn(filter, answer);
  if (!answer.ok) return new Set();
  for (const row of answer.rows) state.lastValues.set(row.instance, row.values);
  renderRows(filter ? answer.rows : lastRead(shownInstances()));
  return new Set(answer.rows.map((row) => row.instance));
}
