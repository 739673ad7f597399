// The program's mark: octopus.svg, the drawing of the window and desktop icon, which the build
// draws at the top bar's size and at twice it, for the top bar's image.
import LOGO_1X from 'wendaro-logo/octopus-26.png';
import LOGO_2X from 'wendaro-logo/octopus-52.png';

export const LOGO_URL = LOGO_1X;
export const LOGO_SRCSET = `${LOGO_1X} 1x, ${LOGO_2X} 2x`;
