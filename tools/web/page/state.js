// The page's one state, which every panel renders from: the gateway's shared state as it last
// broadcast it (`server`: game, module, model, held thread), and this tab's view of it. Changes
// go through `update`, which tells every subscribed panel, in the order they subscribed, the keys
// that changed (with `model` when the game's model did).
import { currentType, instanceNames } from './compute.js';

export const state = {
  server: { connected: false, attached: false, model: null, held: null },
  typeName: '', // the type the table shows
  selected: null, // the instance of the instance panel and of the plot
  overlaid: new Set(), // instances overlaid in the plot (ctrl-click)
  sort: { column: 'instance', down: false },
  lastValues: new Map(), // instance name -> { variable: text }, as last read from the game
};

const listeners = [];

export function subscribe(listener) {
  listeners.push(listener);
}

export function update(changes, ...alsoChanged) {
  Object.assign(state, changes);
  const changed = new Set([...Object.keys(changes), ...alsoChanged]);
  for (const listener of listeners) listener(changed);
}

export const select = (name) => update({ selected: name });
export const shownType = () => currentType(state.server.model, state.typeName);
export const shownInstances = () => instanceNames(shownType());
