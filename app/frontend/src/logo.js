// The program's mark, the same drawing as octopus.svg (the window and desktop
// icon), as a data URL for the top bar's image.

export const LOGO_SVG =
  '<svg xmlns="http://www.w3.org/2000/svg" width="512" height="512" viewBox="0 0 512 512">\n' +
  '  <rect width="512" height="512" rx="112" fill="#0b0b0d"/>\n' +
  '  <rect x="6" y="6" width="500" height="500" rx="106" fill="none" stroke="#24242b" stroke-width="4"/>\n' +
  '  <g fill="none" stroke-linecap="round" stroke-linejoin="round" stroke-width="38">\n' +
  '    <path stroke="#ff3fa4" d="M172 296C150 336 150 392 122 426C100 452 64 448 58 420C54 398 74 386 90 398"/>\n' +
  '    <path stroke="#ff3fa4" d="M340 296C362 336 362 392 390 426C412 452 448 448 454 420C458 398 438 386 422 398"/>\n' +
  '    <path stroke="#e4ff3d" d="M222 318C214 360 198 394 176 424C164 440 170 458 188 456"/>\n' +
  '    <path stroke="#e4ff3d" d="M290 318C298 360 314 394 336 424C348 440 342 458 324 456"/>\n' +
  '  </g>\n' +
  '  <circle cx="256" cy="214" r="128" fill="#e4ff3d"/>\n' +
  '  <ellipse cx="208" cy="222" rx="22" ry="30" fill="#0b0b0d"/>\n' +
  '  <ellipse cx="304" cy="222" rx="22" ry="30" fill="#0b0b0d"/>\n' +
  '  <circle cx="215" cy="210" r="7" fill="#e4ff3d"/>\n' +
  '  <circle cx="311" cy="210" r="7" fill="#e4ff3d"/>\n' +
  '</svg>\n';

export const LOGO_URL = `data:image/svg+xml,${encodeURIComponent(LOGO_SVG)}`;
