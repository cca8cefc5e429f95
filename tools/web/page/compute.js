// What the panels compute from the state, apart from the DOM and the gateway: the page's pure
// part, unit-tested under Node (tests/web/page).

// The type the table shows: the chosen one, else the first that has instances.
export function currentType(model, name) {
  if (!model) return null;
  return model.types.find((t) => t.name === name) || model.types.find((t) => t.instances.length) || null;
}

export const instanceNames = (type) => (type ? type.instances.map((i) => i.name) : []);

// The type chosen once the model changed: the same one while it exists, else the first that
// has instances.
export function keptTypeName(model, chosen) {
  if (!model) return '';
  if (model.types.some((t) => t.name === chosen)) return chosen;
  const withInstances = model.types.find((t) => t.instances.length);
  return withInstances ? withInstances.name : '';
}

// Rows ({instance, values}) in the order of a column: numbers as numbers, other text in natural
// order ("agent2" before "agent10").
export function sortRows(rows, { column, down }) {
  const valueOf = (row) => (column === 'instance' ? row.instance : row.values[column]);
  return [...rows].sort((a, b) => {
    const x = valueOf(a);
    const y = valueOf(b);
    const nx = Number(x);
    const ny = Number(y);
    const order = x !== undefined && y !== undefined && !isNaN(nx) && !isNaN(ny) ? nx - ny
      : String(x ?? '').localeCompare(String(y ?? ''), undefined, { numeric: true });
    return down ? -order : order;
  });
}

// The translator names the column at fault (from 1): its error, the text, and a caret under it.
export function markColumn(text, answer) {
  if (!answer.column) return answer.error;
  return `${answer.error}\n${text}\n${' '.repeat(Math.max(0, answer.column - 1))}^`;
}

export function statusText(server) {
  if (!server.connected) return 'not connected';
  return server.attached ? `attached to ${server.module} ${server.version} at ${server.game}`
    : `connected to ${server.game}`;
}

export const alteredText = (count) => (count ? `${count} name(s) of the game are not UTF-8: shown with \uFFFD` : '');

export const heldText = (held) =>
  `${held.instance} held at ${held.breakpoint} (${held.breakpointType}), game time ${held.gameTime}`;

// The rows of a scrolled table that are in view, as the first and last index.
export function visibleRange({ scrollTop, headHeight, rowHeight, viewHeight, count }) {
  const height = rowHeight || 20;
  const top = scrollTop - headHeight;
  const first = Math.max(0, Math.floor(top / height));
  const last = Math.min(count - 1, Math.ceil((top + viewHeight) / height));
  return [first, last];
}

export function numericVariables(type) {
  const numeric = /^(INT|UINT|FLOAT)\d+$/;
  return type ? type.variables.filter((v) => numeric.test(v.type)).map((v) => v.name) : [];
}

// What the map may place instances by (vectors) and colour them by (anything but arrays).
export function mapChoices(type) {
  const variables = type ? type.variables : [];
  return {
    positions: variables.filter((v) => v.type.startsWith('VEC_')).map((v) => v.name),
    colours: variables.filter((v) => !v.type.startsWith('ARRAY')).map((v) => v.name),
  };
}

// The last history records, newest first, one line each.
export function timelineText(records) {
  return records.slice(-12).reverse()
    .map((r) => `${String(r.gameTime).padStart(8)}  ${r.breakpoint}  ${
      Object.entries(r.values).map(([k, v]) => `${k}=${v}`).join(' ')}`)
    .join('\n');
}

// An instance's plotted points (game time -> values): a history answer's records, then `live`,
// the values read now, at the answer's game time unless a record has it. Bounded: the first
// points added go first.
export function addSamples(points, answer, live, bound = 2000) {
  for (const record of answer.records) points.set(record.gameTime, record.values);
  if (live && !points.has(answer.gameTime)) points.set(answer.gameTime, live);
  while (points.size > bound) points.delete(points.keys().next().value);
  return points;
}

// uPlot's data for series ({name, variable, points}): the game times of all of them in order,
// then each series' numbers at those times (null where it has none), and how many points there are.
export function plotData(series) {
  const times = [...new Set(series.flatMap((s) => [...s.points.keys()]))].sort((a, b) => a - b);
  const data = [times, ...series.map((s) => times.map((t) => {
    const value = s.points.get(t)?.[s.variable];
    return value === undefined ? null : Number(value);
  }))];
  const points = data.slice(1).reduce((n, d) => n + d.filter((v) => v !== null).length, 0);
  return { data, points };
}

const PALETTE = ['#42a5f5', '#66bb6a', '#ffa726', '#ef5350', '#ab47bc', '#26c6da', '#8d6e63', '#d4e157'];

// The same value is always the same colour.
export function colourOf(value) {
  let h = 0;
  for (const c of String(value)) h = (h * 31 + c.charCodeAt(0)) >>> 0;
  return PALETTE[h % PALETTE.length];
}

// The map's markers for rows ({instance, values}): placed by the vector `position` ("(x, y, z)")
// in the 400x300 view with a margin of 10, y upwards, coloured by the value of `colour`. Rows
// without a readable position have no marker.
export function mapMarkers(rows, position, colour) {
  const points = rows.map((row) => {
    const [x, y] = (row.values[position] || '').replace(/[()]/g, '').split(',').map(Number);
    return { name: row.instance, x, y, colour: row.values[colour] };
  }).filter((p) => Number.isFinite(p.x) && Number.isFinite(p.y));
  const xs = points.map((p) => p.x);
  const ys = points.map((p) => p.y);
  const minX = Math.min(...xs, 0);
  const maxX = Math.max(...xs, 1);
  const minY = Math.min(...ys, 0);
  const maxY = Math.max(...ys, 1);
  const scale = Math.min(380 / (maxX - minX || 1), 280 / (maxY - minY || 1));
  return points.map((p) => ({
    name: p.name,
    cx: (10 + (p.x - minX) * scale).toFixed(1),
    cy: (290 - (p.y - minY) * scale).toFixed(1),
    fill: colourOf(p.colour),
    title: `${p.name} ${colour}=${p.colour}`,
  }));
}

// An async task that is not started again while it runs: a call meanwhile does nothing.
export function exclusive(task) {
  let running = false;
  return async (...args) => {
    if (running) return undefined;
    running = true;
    try {
      return await task(...args);
    } finally {
      running = false;
    }
  };
}
