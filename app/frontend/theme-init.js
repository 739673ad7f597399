// Applies the stored look to the root element before the first paint. A classic script in the
// head, ahead of the module and the style sheet. It only reads; storage that is missing or throws
// leaves the page file's defaults (dark, neon, motion on).
(function () {
  try {
    var root = document.documentElement;
    var store = window.localStorage;
    var theme = store.getItem('wendaro.theme');
    if (theme === 'light' || theme === 'dark') root.setAttribute('data-theme', theme);
    var accent = store.getItem('wendaro.accent');
    if (accent) root.setAttribute('data-accent', accent);
    if (store.getItem('wendaro.motion') === 'reduced') root.setAttribute('data-motion', 'reduced');
  } catch {
    // Keep the defaults.
  }
})();
