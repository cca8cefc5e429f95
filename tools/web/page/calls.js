// Remote calls: a form per function of the model, an input per argument, and the result.
import { $ } from './dom.js';
import { request } from './gateway.js';
import { OP } from './operations.js';
import { state, subscribe } from './state.js';

export function initCalls() {
  subscribe((changed) => {
    if (changed.has('model')) buildCalls();
  });
}

function buildCalls() {
  const list = $('function-list');
  list.replaceChildren();
  for (const f of state.server.model ? state.server.model.functions : []) list.appendChild(callForm(f));
}

function callForm(f) {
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
    const answer = await request(OP.call, { function: f.name, arguments: inputs.map((i) => i.value) });
    result.textContent = answer.ok ? (answer.result ?? '(done)') : `error: ${answer.error}`;
  };
  return form;
}
