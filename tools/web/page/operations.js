// The operations the page asks of the gateway (the `op` of its WebSocket requests), named once
// here for every call site. docs/inspector.md documents them, which a Node test checks; at start
// the page compares them with the operations the gateway lists (/operations.json).
export const OP = Object.freeze({
  hello: 'hello',
  connect: 'connect',
  attach: 'attach',
  detach: 'detach',
  rows: 'rows',
  instance: 'instance',
  set: 'set',
  breakpoint: 'breakpoint',
  condition: 'condition',
  objectBreakpoint: 'objectBreakpoint',
  breakAll: 'breakAll',
  step: 'step',
  continue: 'continue',
  history: 'history',
  call: 'call',
});

// The page's operations that a listing ({"operations": [{"name": ...}]}) lacks; none for what is
// not such a listing (a gateway that lists nothing is not checked).
export function missingOperations(listing, used = Object.values(OP)) {
  if (!listing || !Array.isArray(listing.operations)) return [];
  const offered = new Set(listing.operations.map((operation) => operation && operation.name));
  return used.filter((name) => !offered.has(name));
}

// Asks the gateway for its operations and reports those of the page it does not offer.
export async function checkOperations(report) {
  let listing = null;
  try {
    const response = await fetch('/operations.json');
    if (response.ok) listing = await response.json();
  } catch {
    return;
  }
  const missing = missingOperations(listing);
  if (missing.length) report(`this gateway does not offer the page's operations ${missing.join(', ')}`);
}
