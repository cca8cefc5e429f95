// The instance panel: the selected instance's variables, each written by Enter, and its
// object breakpoint.
import { $ } from './dom.js';
import { request } from './gateway.js';
import { OP } from './operations.js';
import { shownType, state, subscribe } from './state.js';

export function initInstance() {
  $('object-breakpoint').onchange = () =>
    state.selected && request(OP.objectBreakpoint, { instance: state.selected, on: $('object-breakpoint').checked });
  subscribe((changed) => {
    if (changed.has('selected')) showSelected();
  });
}

function showSelected() {
  const name = state.selected;
  $('instance-name').textContent = name || '(none selected)';
  $('variables').tBodies[0].replaceChildren();
  $('set-error').textContent = '';
  const type = shownType();
  const info = type && type.instances.find((i) => i.name === name);
  $('object-breakpoint').checked = !!(info && info.objectBreakpoint);
  if (name) showInstance();
}

// Reads the selected instance's variables; a value being edited is left as it is.
export async function showInstance() {
  const selected = state.selected;
  const answer = await request(OP.instance, { instance: selected });
  if (!answer.ok || answer.instance !== state.selected) return;
  const body = $('variables').tBodies[0];
  for (const v of answer.variables) {
    let tr = body.querySelector(`tr[data-variable="${v.name}"]`);
    if (!tr) {
      tr = body.insertRow();
      tr.dataset.variable = v.name;
      tr.insertCell().textContent = v.name;
      tr.insertCell().textContent = v.type.toLowerCase();
      tr.insertCell().appendChild(variableInput(v));
    }
    const input = tr.querySelector('input');
    if (!input.dataset.editing) input.value = v.value ?? '';
  }
}

function variableInput(v) {
  const input = document.createElement('input');
  input.name = v.name;
  input.readOnly = v.readOnly;
  input.title = v.readOnly ? 'read-only' : v.whileHeld ? 'written only while a thread is held' : 'Enter sets it';
  input.onfocus = () => {
    input.dataset.editing = '1';
  };
  input.onblur = () => {
    delete input.dataset.editing;
  };
  input.onkeydown = async (event) => {
    if (event.key !== 'Enter' || input.readOnly) return;
    const answer = await request(OP.set, { instance: state.selected, variable: v.name, value: input.value });
    $('set-error').textContent = answer.ok ? '' : `${v.name}: ${answer.error}`;
    if (answer.ok) input.blur();
  };
  return input;
}
