// Element lookup by id and element making, for every module of the page.

export const $ = (id) => document.getElementById(id);

// A new element with its class and its text (set as text, never as markup).
export function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text != null) e.textContent = text;
  return e;
}
