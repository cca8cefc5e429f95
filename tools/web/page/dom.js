// The page's elements by id, and its one line of notices (errors of the gateway or the game).
export const $ = (id) => document.getElementById(id);

export function showNotice(text) {
  $('notice').hidden = !text;
  $('notice').textContent = text || '';
}
