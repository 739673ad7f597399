// The faces the first screen shows (the empty list's box is drawn in the monospace face's
// symbols), as arguments of document.fonts.load. Text laid out while its face is still loading
// goes down its family list, and each family there that the system does not have costs WebKit a
// search through all of the system's fonts: so the page is mounted once these are in (or have
// failed; src/main.js). index.html preloads these faces' files: the two lists go together.
export const FIRST_FACES = [
  ['14px "Geist Variable"'],
  ['12px "Geist Mono Variable"'],
  ['12px "Geist Mono Variable"', '\u2591'],
  ['11px "Departure Mono"'],
];
