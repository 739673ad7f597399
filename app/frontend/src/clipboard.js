// Writing text to the system clipboard from a click. The asynchronous clipboard needs a secure
// context; where the page's origin is not one, a selected hidden field is copied instead.
export function copyText(text) {
  if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
    return navigator.clipboard.writeText(text).catch(() => copyBySelection(text));
  }
  return copyBySelection(text);
}

function copyBySelection(text) {
  const field = document.createElement('textarea');
  field.value = text;
  field.setAttribute('readonly', '');
  field.style.position = 'fixed';
  field.style.opacity = '0';
  document.body.append(field);
  const focused = document.activeElement;
  field.select();
  let copied = false;
  try {
    copied = document.execCommand('copy');
  } catch {
    copied = false;
  }
  field.remove();
  if (focused && typeof focused.focus === 'function') focused.focus();
  return copied ? Promise.resolve() : Promise.reject(new Error('copy refused'));
}
