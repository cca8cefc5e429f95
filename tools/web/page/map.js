// The map: every instance at a chosen vector variable, coloured by another; the selected one
// ringed, the held one marked, a click on a marker selects it.
import { mapChoices, mapMarkers } from './compute.js';
import { $ } from './dom.js';
import { request } from './gateway.js';
import { OP } from './operations.js';
import { select, shownInstances, shownType, state, subscribe } from './state.js';

// The map reads two variables of every instance: only while it is in view, and at most
// READS_PER_SECOND of them (a thousand agents are placed every two seconds).
const READS_PER_SECOND = 1000;
const SVG = 'http://www.w3.org/2000/svg';
const view = { rows: [], readAt: 0, inView: true }; // the rows placed, when they were read

export function initMap() {
  $('map-position').onchange = () => refreshMap();
  $('map-colour').onchange = () => refreshMap();
  new IntersectionObserver((entries) => {
    view.inView = entries[0].isIntersecting;
  }).observe($('map'));
  subscribe((changed) => {
    if (changed.has('model') || changed.has('typeName')) buildMapChoices();
    if (changed.has('selected')) drawMap();
  });
}

function buildMapChoices() {
  const { positions, colours } = mapChoices(shownType());
  fill($('map-position'), positions, 'position');
  fill($('map-colour'), colours, 'state');
}

function fill(select, names, preferred) {
  const chosen = select.value || preferred;
  select.replaceChildren(...names.map((n) => new Option(n, n)));
  if (names.includes(chosen)) select.value = chosen;
}

// Reads the map's rows when it is in view and its reading is due. `readNow`: instances whose
// values the table has just read, which the map takes from there.
export async function refreshMapWhenDue(readNow) {
  const interval = (2 * shownInstances().length * 1000) / READS_PER_SECOND;
  if (!view.inView || Date.now() - view.readAt < interval) return;
  view.readAt = Date.now();
  await refreshMap(readNow);
}

async function refreshMap(readNow = new Set()) {
  const type = shownType();
  const position = $('map-position').value;
  if (!type || !position) return;
  const colour = $('map-colour').value;
  const instances = shownInstances().filter((name) => !readNow.has(name));
  const answer = await request(OP.rows, { type: type.name, instances, variables: [position, colour] });
  if (!answer.ok) return;
  const tableRows = [...readNow].map((name) => ({ instance: name, values: state.lastValues.get(name) || {} }));
  view.rows = [...answer.rows, ...tableRows];
  drawMap();
}

function drawMap() {
  const svg = $('map');
  const held = state.server.held;
  // Markers are kept and moved; only instances that came or went add or remove one.
  const markers = new Map([...svg.children].map((c) => [c.dataset.instance, c]));
  for (const m of mapMarkers(view.rows, $('map-position').value, $('map-colour').value)) {
    let circle = markers.get(m.name);
    markers.delete(m.name);
    if (!circle) {
      circle = document.createElementNS(SVG, 'circle');
      circle.setAttribute('r', 6);
      circle.dataset.instance = m.name;
      circle.appendChild(document.createElementNS(SVG, 'title'));
      circle.onclick = () => select(m.name);
      svg.appendChild(circle);
    }
    circle.setAttribute('cx', m.cx);
    circle.setAttribute('cy', m.cy);
    circle.setAttribute('fill', m.fill);
    circle.classList.toggle('selected', m.name === state.selected);
    circle.classList.toggle('held', !!held && held.instance === m.name);
    circle.firstChild.textContent = m.title;
  }
  for (const gone of markers.values()) gone.remove();
}
