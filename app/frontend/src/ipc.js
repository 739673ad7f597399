// The page's link to the native side, and the only module that uses it.
//
// Calls: window.webkit.messageHandlers.wendaro.postMessage(JSON.stringify({cmd, args})) answers a
// promise of a text envelope, {"ok": <result>} or {"err": "<text>"}; `invoke` resolves with the
// result or rejects with the bare text. Events: the native side calls
// window.__wendaroEvents(batch), batch being the JSON text of [[name, payload], ...], in order,
// only for names subscribed with host:listen; each goes to its listeners as {event, payload}.

const listeners = new Map(); // event name -> Set of handlers

function channel() {
  const handler = globalThis.webkit?.messageHandlers?.wendaro;
  if (!handler || typeof handler.postMessage !== 'function') {
    throw 'the native side is not there';
  }
  return handler;
}

function openEnvelope(reply) {
  const envelope = typeof reply === 'string' ? JSON.parse(reply) : reply;
  if (envelope && typeof envelope === 'object') {
    if ('ok' in envelope) return envelope.ok;
    if ('err' in envelope) throw String(envelope.err);
  }
  throw 'malformed reply from the native side';
}

// Calls a native command; resolves with its JSON result, rejects with its error text.
export async function invoke(cmd, args = {}) {
  const reply = await channel().postMessage(JSON.stringify({ cmd, args }));
  return openEnvelope(reply);
}

// Subscribes handler to an event name; resolves with the native listener id once the native
// side delivers that name. The handler is in place before the request goes out, so no event
// delivered after the subscription can be missed.
export async function listen(event, handler) {
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Set()));
  set.add(handler);
  return invoke('host:listen', { event });
}

// The system's folder picker: resolves with the chosen path, or null when nothing was chosen.
export async function pickFolder(defaultPath) {
  const chosen = await invoke('host:pick_folder', { defaultPath: defaultPath ?? null });
  return typeof chosen === 'string' ? chosen : null;
}

// Tells the native side that the page's frames have stopped (stall.js); it starts the page anew.
export function framesStalled() {
  return invoke('host:frames_stalled');
}

// Tells the native side, once two animation frames have passed (the frame that shows what the
// page holds now has then been painted), that the page is on screen. Not waited for; a refusal
// is of no matter.
export function reportShown() {
  const frame = globalThis.requestAnimationFrame ?? ((fn) => setTimeout(fn, 16));
  frame(() => frame(() => {
    invoke('host:shown').catch(() => {});
  }));
}

// Hands one batch of events to the listeners, in order. A listener that throws is reported on
// the console and does not keep the others from their events.
export function deliverEvents(batch) {
  const events = typeof batch === 'string' ? JSON.parse(batch) : batch;
  if (!Array.isArray(events)) return 0;
  for (const entry of events) {
    if (!Array.isArray(entry)) continue;
    const [event, payload] = entry;
    const set = listeners.get(event);
    if (!set) continue;
    for (const handler of [...set]) {
      try {
        handler({ event, payload: payload === undefined ? null : payload });
      } catch (err) {
        console.error('event handler failed', event, err);
      }
    }
  }
  return events.length;
}

globalThis.__wendaroEvents = deliverEvents;
