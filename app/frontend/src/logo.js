// The program's mark: octopus.svg, the drawing of the window and desktop icon, which the build
// inlines as text, as a data URL for the top bar's image.
import LOGO_SVG from '../octopus.svg';

export const LOGO_URL = `data:image/svg+xml,${encodeURIComponent(LOGO_SVG)}`;
