// The history panel: the selected instance's last history records as text, and a plot (uPlot)
// of the chosen numeric variables of it and of the overlaid instances over game time.
import { addSamples, exclusive, numericVariables, plotData, timelineText } from './compute.js';
import { $ } from './dom.js';
import { request } from './gateway.js';
import { OP } from './operations.js';
import { shownType, state, subscribe } from './state.js';

const COLOURS = ['#1565c0', '#c62828', '#2e7d32', '#ef6c00', '#6a1b9a', '#00838f'];
const chart = { plot: null, uPlot: null }; // the uPlot drawn, and its class once loaded
const samples = new Map(); // instance name -> its points (game time -> values)

export function initPlots() {
  subscribe((changed) => {
    if (changed.has('model') || changed.has('typeName')) buildPlotChoices();
    if (changed.has('selected') || changed.has('overlaid')) refreshPlot();
  });
}

function dropPlot() {
  chart.plot?.destroy();
  chart.plot = null;
}

function buildPlotChoices() {
  const box = $('plot-variables');
  box.replaceChildren();
  numericVariables(shownType()).forEach((name, i) => {
    const label = document.createElement('label');
    const check = document.createElement('input');
    check.type = 'checkbox';
    check.value = name;
    check.checked = i < 2;
    check.onchange = () => {
      dropPlot();
      refreshPlot();
    };
    label.append(check, ` ${name} `);
    box.appendChild(label);
  });
}

// Each chosen variable of each plotted instance over game time: the history's records, then
// the values read while the page watches.
export const refreshPlot = exclusive(async () => {
  const selected = state.selected;
  if (!state.server.attached || !selected) return;
  const names = [selected, ...[...state.overlaid].filter((n) => n !== selected)];
  const chosen = [...$('plot-variables').querySelectorAll('input:checked')].map((c) => c.value);
  const series = [];
  for (const name of names) {
    const answer = await request(OP.history, { instance: name });
    if (!answer.ok) continue;
    if (name === selected) $('timeline').textContent = timelineText(answer.records);
    const points = addSamples(samples.get(name) || new Map(), answer, state.lastValues.get(name));
    samples.set(name, points);
    for (const variable of chosen) series.push({ name, variable, points });
  }
  await drawPlot(series);
});

async function drawPlot(series) {
  if (!chart.uPlot) {
    try {
      chart.uPlot = (await import('/vendor/uPlot.esm.js')).default;
    } catch {
      $('plot').textContent = 'plots are not part of this build (uPlot missing)';
      return;
    }
  }
  const { data, points } = plotData(series);
  const labels = series.map((s) => `${s.name}.${s.variable}`).join('|');
  if (chart.plot && chart.plot.labels !== labels) dropPlot();
  if (!chart.plot) {
    chart.plot = new chart.uPlot({
      width: 520,
      height: 220,
      scales: { x: { time: false } },
      series: [{ label: 'game time' }, ...series.map((s, i) => ({
        label: `${s.name}.${s.variable}`,
        stroke: COLOURS[i % COLOURS.length],
        spanGaps: true,
        points: { show: true, size: 4 },
      }))],
    }, data, $('plot'));
    chart.plot.labels = labels;
  } else {
    chart.plot.setData(data);
  }
  $('plot').dataset.points = String(points);
}
