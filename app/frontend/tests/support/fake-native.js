// A stand-in for the native side, for page tests (injected before the page's scripts) and for
// node unit tests (imported for its effect). It installs window.webkit.messageHandlers.wendaro
// the way the native host does: postMessage(JSON text of {cmd, args}) answers a promise of the
// envelope text {"ok": result} or {"err": text}; events go to window.__wendaroEvents as the JSON
// text of [[name, payload], ...], only for names subscribed with host:listen.
//
// Behind it is a small scripted manager. Tests drive it through globalThis.__fakeNative:
//   calls                  every call received, in order: {cmd, args}
//   manager                the manager's state (items, settings, routes, interfaces, bridge, ...)
//   on(cmd, fn)            answers cmd with fn(args) instead (throw a text, or return a promise,
//                          to refuse or delay); on(cmd, null) restores the scripted answer
//   emit(name, payload)    delivers one event now (when subscribed)
//   subscribed             the event names the page listens to
//   settle()               a promise that resolves once pending answers and events have gone out
// Before the page loads, a test may set globalThis.__fakeNativeSetup = (fake) => {...} to script
// the manager (for page tests: page.addInitScript after this file).
(function () {
  'use strict';
  const g = globalThis;

  const manager = {
    items: [],
    nextId: 1,
    settings: {
      download_dir: '/home/user/Downloads',
      max_concurrent: 3,
      connections_per_network: 32,
      speed_limit: 0,
      network_limits: {},
      networks: { mode: 'auto' },
    },
    routes: [{ id: 'default', label: 'System default', bound: false }],
    interfaces: [],
    bridge: { port: 47610, token: '0123456789abcdef0123456789abcdef0123456789abcdef', autostart: false },
    pickedFolder: null,
    revealed: [],
  };
  const calls = [];
  const overrides = new Map();
  const subscribed = new Set();
  let nextListener = 1;
  let inFlight = 0;
  let waiters = [];

  function deliver(batch) {
    const events = batch.filter(([name]) => subscribed.has(name));
    if (!events.length || typeof g.__wendaroEvents !== 'function') return;
    g.__wendaroEvents(JSON.stringify(events));
  }

  function emit(name, payload) {
    deliver([[name, payload === undefined ? null : payload]]);
  }

  // Events caused by a command go out after its answer, as they do from the native side.
  function later(fn) {
    inFlight++;
    setTimeout(() => {
      try {
        fn();
      } finally {
        done();
      }
    }, 0);
  }

  function done() {
    if (--inFlight === 0) {
      const w = waiters;
      waiters = [];
      for (const resolve of w) resolve();
    }
  }

  function settle() {
    return new Promise((resolve) => {
      const check = () => (inFlight === 0 ? resolve() : waiters.push(check));
      setTimeout(check, 0);
    });
  }

  function view(item) {
    return JSON.parse(JSON.stringify(item));
  }

  function findItem(id) {
    return manager.items.find((x) => x.id === id);
  }

  function changed(item) {
    later(() => emit('wendaro://item', view(item)));
  }

  function need(args, key) {
    if (!args || !(key in args)) throw `invalid args \`${key}\` for command: missing field \`${key}\``;
    return args[key];
  }

  const commands = {
    list: () => manager.items.map(view),
    add: (args) => {
      const nd = need(args, 'new');
      const urls = nd.urls || [];
      // The manager's refusals: no link, or a link that is not http(s) with a host.
      if (!urls.length) throw 'no link given';
      for (const link of urls) {
        let url = null;
        try {
          url = new URL(link.trim());
        } catch {
          // Falls through to the refusal.
        }
        if (!url || !['http:', 'https:'].includes(url.protocol) || !url.hostname) {
          throw `${link}: only http and https links are supported`;
        }
      }
      const item = {
        id: manager.nextId++,
        urls,
        dir: nd.dir || manager.settings.download_dir,
        file_name: nd.file_name ?? null,
        status: nd.paused ? 'paused' : 'queued',
        error: null,
        path: null,
        size: null,
        done: 0,
        added_at: 1700000000,
        finished_at: null,
        snapshot: null,
      };
      manager.items.push(item);
      changed(item);
      return item.id;
    },
    pause: (args) => {
      const item = findItem(need(args, 'id'));
      if (item && (item.status === 'running' || item.status === 'queued')) {
        item.status = 'paused';
        item.snapshot = null;
        changed(item);
      }
      return null;
    },
    resume: (args) => {
      const item = findItem(need(args, 'id'));
      if (item && (item.status === 'paused' || item.status === 'failed')) {
        item.status = 'queued';
        item.error = null;
        changed(item);
      }
      return null;
    },
    remove: (args) => {
      const id = need(args, 'id');
      need(args, 'deleteFile');
      const at = manager.items.findIndex((x) => x.id === id);
      if (at >= 0) {
        manager.items.splice(at, 1);
        later(() => emit('wendaro://removed', id));
      }
      return null;
    },
    move_to: (args) => {
      const id = need(args, 'id');
      const index = need(args, 'index');
      const at = manager.items.findIndex((x) => x.id === id);
      if (at >= 0) {
        const [item] = manager.items.splice(at, 1);
        manager.items.splice(Math.min(index, manager.items.length), 0, item);
      }
      return null;
    },
    clear_completed: () => {
      const gone = manager.items.filter((x) => x.status === 'completed');
      manager.items = manager.items.filter((x) => x.status !== 'completed');
      for (const item of gone) later(() => emit('wendaro://removed', item.id));
      return null;
    },
    get_settings: () => view(manager.settings),
    set_settings: (args) => {
      const s = need(args, 'settings');
      if (typeof s.download_dir !== 'string' || !s.download_dir.startsWith('/')) {
        throw 'the download folder must be a full path';
      }
      // Kept within the manager's bounds, as it stores and broadcasts them.
      const within = (v, lo, hi, fallback) => Math.min(hi, Math.max(lo, v ?? fallback));
      manager.settings = {
        ...view(s),
        max_concurrent: within(s.max_concurrent, 1, 16, 3),
        connections_per_network: within(s.connections_per_network, 1, 64, 32),
      };
      later(() => emit('wendaro://settings', view(manager.settings)));
      return null;
    },
    routes: () => view(manager.routes),
    interfaces: () => view(manager.interfaces),
    bridge: () => view(manager.bridge),
    set_bridge_autostart: (args) => {
      manager.bridge.autostart = Boolean(need(args, 'autostart'));
      return null;
    },
    reveal: (args) => {
      const item = findItem(need(args, 'id'));
      if (!item || item.status !== 'completed' || !item.path) throw 'the file is not there any more';
      manager.revealed.push(item.path);
      return null;
    },
    'host:listen': (args) => {
      subscribed.add(need(args, 'event'));
      return nextListener++;
    },
    'host:pick_folder': () => manager.pickedFolder,
    'host:shown': () => null,
  };

  async function answer(cmd, args) {
    const override = overrides.get(cmd);
    if (override) return override(args);
    if (cmd.startsWith('host:') && !(cmd in commands)) throw `host command ${cmd} is not allowed`;
    const fn = commands[cmd];
    if (!fn) throw `Command ${cmd} not found`;
    return fn(args);
  }

  function postMessage(text) {
    let request;
    try {
      request = JSON.parse(text);
    } catch {
      return Promise.resolve(JSON.stringify({ err: 'the message is not JSON' }));
    }
    calls.push({ cmd: request.cmd, args: request.args });
    inFlight++;
    return new Promise((resolve) => setTimeout(resolve, 0))
      .then(() => answer(request.cmd, request.args))
      .then(
        (value) => JSON.stringify({ ok: value === undefined ? null : value }),
        (err) => JSON.stringify({ err: String(err) }),
      )
      .finally(done);
  }

  const fake = {
    calls,
    manager,
    subscribed,
    emit,
    settle,
    on(cmd, fn) {
      if (fn) overrides.set(cmd, fn);
      else overrides.delete(cmd);
    },
    reset() {
      calls.length = 0;
      overrides.clear();
    },
  };
  g.__fakeNative = fake;
  g.webkit = { messageHandlers: { wendaro: { postMessage } } };
  if (typeof g.__fakeNativeSetup === 'function') g.__fakeNativeSetup(fake);
})();
