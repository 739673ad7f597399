// Frames that never come. The web process paints a frame only once the window's process has
// taken the one before; when that one is lost (a window's process without a free descriptor
// cannot take the frame's shared memory), no frame comes again and the page stands still,
// though its scripts still run and its calls are still answered. A frame asked for and not
// given within FRAME_STALL_MS while the page is shown is taken for that, and `stalled` is told,
// once: the native side then starts the page anew. A hidden page gets no frames, which is no
// stall: the watch looks again when it may be shown. DOM-free: the frame and timer functions
// and the page's visibility come from the caller.
export const FRAME_STALL_MS = 3000;

export function frameWatch({ frame, setTimer, clearTimer, shown, stalled, limitMs = FRAME_STALL_MS }) {
  let timer = null;
  let told = false;
  function check() {
    timer = null;
    if (!shown()) {
      timer = setTimer(check, limitMs);
      return;
    }
    told = true;
    stalled();
  }
  return {
    // A frame is asked for: one of the watch's own follows it, and the time starts unless a
    // look is under way.
    asked() {
      if (timer !== null || told) return;
      timer = setTimer(check, limitMs);
      frame(() => {
        if (timer !== null) clearTimer(timer);
        timer = null;
      });
    },
  };
}
