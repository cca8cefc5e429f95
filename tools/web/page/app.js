// The inspector page: wires the panels to the one state (state.js) and to the tab's WebSocket to
// the gateway (gateway.js), which pushes the shared state (game, module, breakpoints, held thread)
// to every tab; reads the game at the chosen rate; follows a link's game once the person agrees.
import { initBreakpoints } from './breakpoints.js';
import { initCalls } from './calls.js';
import { alteredText, exclusive, statusText } from './compute.js';
import { $, showNotice } from './dom.js';
import { askPageToken, gateway, request } from './gateway.js';
import { initInstance, showInstance } from './instance.js';
import { initMap, refreshMapWhenDue } from './map.js';
import { checkOperations, OP } from './operations.js';
import { refreshPlot, initPlots } from './plots.js';
import { select, shownInstances, shownType, state, subscribe, update } from './state.js';
import { initTable, refreshRows } from './table.js';

const ticker = { timer: null };

function onEvent(data) {
  if (data.event === 'state') {
    const modelChanged = JSON.stringify(data.model) !== JSON.stringify(state.server.model);
    update({ server: data }, ...(modelChanged ? ['model'] : []));
  } else if (data.event === 'gameLost') {
    showNotice(`game connection lost: ${data.text}`);
  } else if (data.event === 'detached') {
    showNotice(`detached: ${data.text}`);
  } else if (data.event === 'changed') {
    refresh();
  }
}

function showHeader() {
  const server = state.server;
  if (server.game && !$('game').value) $('game').value = server.game;
  $('status').textContent = statusText(server);
  if (server.attached) showNotice('');
  $('altered').hidden = !server.alteredNames;
  $('altered').textContent = alteredText(server.alteredNames);
  $('attach').disabled = !server.connected || server.attached;
  $('detach').disabled = !server.attached;
}

// The table's rows, the selected instance and, when due, the map.
const refresh = exclusive(async () => {
  const type = shownType();
  if (!state.server.attached || !type) return;
  const readNow = await refreshRows(type);
  if (state.selected) await showInstance();
  await refreshMapWhenDue(readNow);
});

function schedule() {
  clearInterval(ticker.timer);
  const rate = Number($('rate').value);
  if (rate > 0) {
    ticker.timer = setInterval(() => {
      refresh();
      refreshPlot();
    }, rate);
  }
}

async function attach(force = false) {
  const answer = await request(OP.attach, { module: $('module').value, version: Number($('version').value), force });
  if (answer.ok) return true;
  if (answer.takeover && !force &&
      window.confirm(`Another client is attached to ${$('module').value}. Take the module over?`)) return attach(true);
  showNotice(`attach: ${answer.error}`);
  return false;
}

async function connect() {
  const answer = await request(OP.connect, { game: $('game').value.trim() });
  if (!answer.ok) showNotice(`connect: ${answer.error}`);
  return answer.ok;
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

async function main() {
  // The panels render in the order they subscribe: the header first, the re-reading last.
  subscribe((changed) => {
    if (changed.has('server')) showHeader();
  });
  initTable();
  initInstance();
  initBreakpoints();
  initPlots();
  initMap();
  initCalls();
  subscribe((changed) => {
    if (changed.has('model') && state.selected && !shownInstances().includes(state.selected)) select(null);
    if (changed.has('server') || changed.has('typeName')) refresh();
  });
  $('connect').onclick = connect;
  $('attach').onclick = () => attach();
  $('detach').onclick = () => request(OP.detach);
  $('filter').onchange = refresh;
  $('rate').onchange = schedule;
  $('table-scroll').onscroll = () => refresh();
  gateway.onEvent = onEvent;
  gateway.onClosed = () => showNotice('the gateway closed the connection: reload the page');
  while (!await gateway.open()) await askPageToken();
  checkOperations((text) => {
    console.warn(text);
    showNotice(text);
  });
  // /?game=127.0.0.1:4000&module=sim&version=1 opens attached, once the person agrees: any
  // site can link here, and the gateway's connection is every tab's.
  const query = new URLSearchParams(location.search);
  if (query.get('module')) $('module').value = query.get('module');
  if (query.get('version')) $('version').value = query.get('version');
  schedule();
  const linked = query.get('game');
  if (linked) {
    const hello = await request(OP.hello);
    const sameGame = hello.connected && hello.game === linked;
    if (!sameGame && !await confirmLink(linked, hello)) return;
    $('game').value = linked;
    if ((sameGame || await connect()) && query.get('module') && !state.server.attached) await attach();
  }
}

main();
