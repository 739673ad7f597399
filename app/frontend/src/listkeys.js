// The download list's keyboard and its toggle rule, as pure functions.

// The command that toggles a download of this status between running and
// paused: 'pause', 'resume', or null (completed, or unknown).
export function toggleCommand(status) {
  if (status === 'running' || status === 'queued') return 'pause';
  if (status === 'paused' || status === 'failed') return 'resume';
  return null;
}

function stepOf(key, count) {
  switch (key) {
    case 'ArrowDown': return 1;
    case 'ArrowUp': return -1;
    case 'Home': return -count;
    case 'End': return count;
    default: return 0;
  }
}

// What a key pressed on a list row does, given the row ids in list order and
// the selected id (null for none, or an id no longer in the list):
//   {select: id}  move the selection (and the focus) to that row
//   {toggle: id}  toggle that download
//   {remove: id}  remove that download at once, without asking
//   null          nothing; the key keeps its default
// A move counts from the selected row, or from the first row when none is
// selected, so ArrowDown with nothing selected picks the second row.
// Modifier keys are not looked at.
export function listKeyAction(key, ids, selectedId) {
  if (ids.length === 0) return null;
  const position = selectedId == null ? -1 : ids.indexOf(selectedId);
  const step = stepOf(key, ids.length);
  if (step !== 0) {
    const target = Math.min(Math.max(Math.max(position, 0) + step, 0), ids.length - 1);
    return { select: ids[target] };
  }
  if (position < 0) return null;
  if (key === ' ' || key === 'Spacebar' || key === 'Enter') return { toggle: ids[position] };
  if (key === 'Delete') return { remove: ids[position] };
  return null;
}
