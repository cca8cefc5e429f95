// Breakpoints and run control: each breakpoint of the model on or off with its condition,
// *Break all*, and the banner of the held thread with its steps (buttons and F5, F10, F11).
import { heldText, markColumn } from './compute.js';
import { $, showNotice } from './dom.js';
import { request } from './gateway.js';
import { OP } from './operations.js';
import { state, subscribe } from './state.js';

// As in editors: F5 continues, F10 steps to the next stop of any instance, F11 to the
// next stop of the held instance.
const KEYS = {
  F5: [OP.continue],
  F10: [OP.step, { sameInstance: false }],
  F11: [OP.step, { sameInstance: true }],
};

export function initBreakpoints() {
  $('break-all').onclick = () => runControl(OP.breakAll);
  $('continue').onclick = () => runControl(OP.continue);
  $('step-same').onclick = () => runControl(OP.step, { sameInstance: true });
  $('step-any').onclick = () => runControl(OP.step, { sameInstance: false });
  document.addEventListener('keydown', (event) => {
    if (!KEYS[event.key] || !state.server.held) return;
    event.preventDefault();
    runControl(...KEYS[event.key]);
  });
  subscribe((changed) => {
    if (changed.has('model')) buildBreakpoints();
    if (changed.has('server')) showHeld();
  });
}

function showHeld() {
  const held = state.server.held;
  $('banner').hidden = !held;
  if (held) $('held').textContent = heldText(held);
}

function buildBreakpoints() {
  const list = $('breakpoint-list');
  list.replaceChildren();
  for (const type of state.server.model ? state.server.model.types : []) {
    for (const bp of type.breakpoints) list.appendChild(breakpointRow(bp));
  }
}

function breakpointRow(bp) {
  const div = document.createElement('div');
  div.className = 'breakpoint';
  div.dataset.breakpoint = bp.name;
  const box = document.createElement('input');
  box.type = 'checkbox';
  box.checked = bp.on;
  box.onchange = () => request(OP.breakpoint, { breakpoint: bp.name, on: box.checked });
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
    const answer = await request(OP.condition, { breakpoint: bp.name, condition: condition.value });
    error.textContent = answer.ok ? '' : markColumn(condition.value, answer);
  };
  div.append(label, condition, error);
  return div;
}

async function runControl(op, args = {}) {
  const answer = await request(op, args);
  if (!answer.ok) showNotice(`${op}: ${answer.error}`);
}
