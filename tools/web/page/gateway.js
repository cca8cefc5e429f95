// The tab's one WebSocket to the gateway: requests answered by id, the gateway's events handed
// on, and the page token of a gateway that wants one.
import { $ } from './dom.js';

class Gateway {
  socket = null;
  nextId = 1;
  waiting = new Map(); // request id -> the promise's resolve
  onEvent = () => {};
  onClosed = () => {}; // the gateway closed an open connection

  // Resolves with the answer, or with {ok: false, error} when there is no connection.
  request(op, args = {}) {
    return new Promise((resolve) => {
      if (!this.socket || this.socket.readyState !== WebSocket.OPEN) {
        resolve({ ok: false, error: 'not connected to the gateway' });
        return;
      }
      const id = this.nextId++;
      this.waiting.set(id, resolve);
      this.socket.send(JSON.stringify({ id, op, ...args }));
    });
  }

  // Resolves true once the tab's WebSocket is open, false when the gateway refused it.
  open() {
    return new Promise((resolve) => {
      const token = pageToken();
      const socket = new WebSocket(`ws://${location.host}/ws${token ? `?token=${encodeURIComponent(token)}` : ''}`);
      this.socket = socket;
      let opened = false;
      socket.onopen = () => {
        opened = true;
        resolve(true);
      };
      socket.onmessage = (message) => {
        const data = JSON.parse(message.data);
        if (data.id !== undefined && this.waiting.has(data.id)) {
          this.waiting.get(data.id)(data);
          this.waiting.delete(data.id);
        }
        if (data.event) this.onEvent(data);
      };
      socket.onclose = () => {
        if (!opened) {
          resolve(false);
          return;
        }
        this.onClosed();
        for (const answer of this.waiting.values()) answer({ ok: false, error: 'gateway gone' });
        this.waiting.clear();
      };
    });
  }
}

export const gateway = new Gateway();
export const request = (op, args) => gateway.request(op, args);

// The page token of a gateway that listens beyond loopback: given once at the end of
// the address (#token=...), then taken out of it so that it is neither shown nor passed
// on with a link, or typed in when the gateway refuses the tab.
function pageToken() {
  const fragment = new URLSearchParams(location.hash.slice(1));
  if (fragment.get('token')) {
    sessionStorage.setItem('nuraPageToken', fragment.get('token'));
    window.history.replaceState(null, '', location.pathname + location.search);
  }
  return sessionStorage.getItem('nuraPageToken') || '';
}

export function askPageToken() {
  return new Promise((resolve) => {
    $('token-form').hidden = false;
    $('page-token').focus();
    $('token-form').onsubmit = (event) => {
      event.preventDefault();
      $('token-form').hidden = true;
      sessionStorage.setItem('nuraPageToken', $('page-token').value.trim());
      $('page-token').value = '';
      resolve();
    };
  });
}
